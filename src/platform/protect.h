// Per-user data protection: the Linux form of "protect these bytes so only
// this user account can read them back".
//
// A 32-byte master key lives outside the install folder, at
// $XDG_DATA_HOME/ostrel/user.key (default ~/.local/share/ostrel/user.key),
// folder 0700, file 0600, created on first use. A protected blob is
//   0x01 | nonce(12) | AES-256-GCM ciphertext | tag(16)
// so a copied install folder does not unlock under another user or machine.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrel::platform {

inline constexpr const char* kProtectError = "DPAPI operation failed";

// Every failure (no key, key readable by others, damaged blob, another
// user's blob) surfaces with the one user-facing text above; the detail
// goes to detail() for logs and tests.
class ProtectError : public std::runtime_error {
  public:
    explicit ProtectError(std::string detail) : std::runtime_error(kProtectError), detail_(std::move(detail)) {}
    const std::string& detail() const { return detail_; }

  private:
    std::string detail_;
};

std::filesystem::path user_key_path();

std::string protect(std::string_view plain);  // throws ProtectError
std::string unprotect(std::string_view blob);  // throws ProtectError

}  // namespace ostrel::platform
