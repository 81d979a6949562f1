// Encryption of stored message text, full bodies and drafts: "enc1:" followed
// by a Fernet token under the key in DATA_DIR/body.key. That file holds the
// per-user protected blob of the 44-character key text, nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

inline constexpr std::string_view kEncPrefix = "enc1:";
inline constexpr std::string_view kUndecryptable = "(body cannot be decrypted on this user account)";

// Loads body.key once per process (per data folder), creating it on the first
// open of a new installation. Throws platform::ProtectError when it exists
// but cannot be unprotected.
void load_body_key();

// "" stays ""; anything else becomes "enc1:<token>".
std::string enc_body(std::string_view text);
std::optional<std::string> enc_body_opt(const std::optional<std::string>& text);

// Text without the prefix is returned unchanged; a token that does not open
// gives kUndecryptable.
std::string dec_body(std::string_view value);
std::optional<std::string> dec_body_opt(const std::optional<std::string>& value);

}  // namespace ostrel::core
