// RS256 JSON Web Tokens on OpenSSL: certificate client assertions and
// service-account grants. Key files are only read, never executed.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lantrove::jwt {

class KeyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// URL-safe Base64 without "=" padding (JWT segments, PKCE, state).
std::string b64url_nopad(std::string_view bytes);
std::string random_bytes(std::size_t count);
std::string uuid4();
std::string sha256(std::string_view data);

// header.payload.signature, signed RS256 with an unencrypted PEM private key.
std::string sign_rs256(const nlohmann::ordered_json& header, const nlohmann::ordered_json& claims,
                       std::string_view private_key_pem);
// SHA-256 of the certificate's DER form (the "x5t#S256" thumbprint before encoding).
std::string certificate_sha256(std::string_view certificate_pem);
std::string read_file(const std::string& path);  // throws KeyError

}  // namespace lantrove::jwt
