// Encrypts an account's cached tokens under keys derived from the password the
// mail client gives the proxy (PBKDF2-HMAC-SHA256, one Fernet key per
// iteration count, highest first). One instance per login attempt; derived
// keys are deliberately not cached between logins.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fernet.h>

#include "lantrove/ini.h"

namespace lantrove {

// No key fits the token (wrong password, other salt, or a damaged value).
class InvalidToken : public std::runtime_error {
  public:
    InvalidToken() : std::runtime_error("InvalidToken: the value cannot be decrypted with this password") {}
};

class Cryptographer {
  public:
    static constexpr int ITERATIONS = 1200000;
    static constexpr int LEGACY_ITERATIONS = 100000;
    static constexpr std::size_t SALT_BYTES = 16;

    // The two fixed counts. Production always uses the defaults; tests may
    // lower them so that logins do not each cost half a second.
    struct Strength {
        int iterations = ITERATIONS;
        int legacy_iterations = LEGACY_ITERATIONS;
    };
    static Strength default_strength();
    static void set_default_strength(Strength strength);

    Cryptographer(const ConcurrentConfigParser& config, std::string_view username, std::string_view password);
    Cryptographer(const ConcurrentConfigParser& config, std::string_view username, std::string_view password,
                  Strength strength);

    std::string salt() const;  // standard Base64
    int iterations() const { return iteration_counts_.front(); }
    const std::vector<int>& iteration_counts() const { return iteration_counts_; }

    std::string encrypt(std::string_view value) const;
    std::string decrypt(std::string_view value) const;  // throws InvalidToken
    bool requires_rotation(std::string_view value) const;
    std::string rotate(std::string_view value) const;  // throws InvalidToken

    // PBKDF2-HMAC-SHA256, 32 bytes, as a URL-safe Base64 Fernet key.
    static std::string derive_key(std::string_view password, std::string_view salt, int iterations);

  private:
    std::string salt_;
    std::vector<int> iteration_counts_;
    std::vector<fernet::Fernet> keys_;
};

}  // namespace lantrove
