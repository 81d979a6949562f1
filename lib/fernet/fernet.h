// Fernet symmetric tokens, as published in the Fernet specification:
//   token = base64url( 0x80 | ts(8, big-endian) | IV(16) | AES-128-CBC(PKCS7) | HMAC-SHA256(32) )
//   key   = base64url( signing key(16) | encryption key(16) )   -> 44 characters
// Only the primitives come from OpenSSL; the framing is ours and is checked
// against the published test vectors and against python3-cryptography.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fernet {

// Thrown for a key that is not 32 bytes of URL-safe Base64.
class InvalidKey : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// URL-safe Base64 with "=" padding (what Fernet keys and tokens use).
std::string b64url_encode(std::span<const std::uint8_t> bytes);
std::string b64url_encode(std::string_view bytes);
// Accepts padded or unpadded input; nullopt on any character outside the alphabet.
std::optional<std::string> b64url_decode(std::string_view text);

// Standard Base64 (RFC 4648 alphabet, padded), used by the ".env" protection form.
std::string b64_encode(std::string_view bytes);
std::optional<std::string> b64_decode(std::string_view text);

// 32 random bytes as a 44-character key.
std::string generate_key();

class Fernet {
  public:
    explicit Fernet(std::string_view key_b64);  // throws InvalidKey

    // Token for the given bytes, with the current time and a random IV.
    std::string encrypt(std::string_view plain) const;
    // Deterministic form for test vectors.
    std::string encrypt_at(std::string_view plain, std::uint64_t timestamp,
                           std::span<const std::uint8_t, 16> iv) const;

    // Plain bytes, or nullopt when the token is malformed, signed with another
    // key, or (when ttl_seconds is given) older than ttl / from the future
    // beyond the 60 s clock-skew allowance.
    std::optional<std::string> decrypt(std::string_view token,
                                       std::optional<std::int64_t> ttl_seconds = std::nullopt,
                                       std::optional<std::int64_t> now = std::nullopt) const;

    // Timestamp inside a correctly signed token.
    std::optional<std::uint64_t> extract_timestamp(std::string_view token) const;

  private:
    std::optional<std::string> verified_payload(std::string_view token) const;
    std::uint8_t signing_key_[16];
    std::uint8_t encryption_key_[16];
};

// Several keys: encrypts with the first, decrypts with whichever verifies.
class MultiFernet {
  public:
    explicit MultiFernet(std::vector<Fernet> keys);  // throws InvalidKey when empty
    std::string encrypt(std::string_view plain) const;
    std::optional<std::string> decrypt(std::string_view token,
                                       std::optional<std::int64_t> ttl_seconds = std::nullopt) const;
    // Re-encrypts under the first key, keeping the original timestamp.
    std::optional<std::string> rotate(std::string_view token) const;

  private:
    std::vector<Fernet> keys_;
};

}  // namespace fernet
