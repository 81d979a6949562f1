// RS256 signing and certificate thumbprints with OpenSSL (RAII handles).
#include "jwt.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <fernet.h>
#include <fmt/format.h>

namespace lantrove::jwt {
namespace {

// Upper bound on key and certificate files read by read_file.
constexpr std::uintmax_t MAX_KEY_FILE = 1024 * 1024;

// Deleters for unique_ptr, so each OpenSSL object is freed on every throw path.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// BIO_new_mem_buf reads from the caller's buffer, so data must outlive the returned BIO.
std::unique_ptr<BIO, BioFree> memory_bio(std::string_view data) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) throw KeyError("out of memory");
    return bio;
}

}  // namespace

// The encoder's output is kept with its trailing '=' removed; a 32-byte digest gives 44 characters
// with one '=' and ends as 43.
std::string b64url_nopad(std::string_view bytes) {
    std::string out = fernet::b64url_encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// Fills the string from OpenSSL's random generator and throws rather than return bytes that were
// not generated.
std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("random number generation failed");
    return out;
}

// Sets the version nibble to 4 (byte 6) and the top bits of byte 8 to binary 10. Hyphens before
// bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex layout.
std::string uuid4() {
    auto b = random_bytes(16);
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
    std::string hex;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
        hex += fmt::format("{:02x}", static_cast<unsigned char>(b[i]));
    }
    return hex;
}

// Returns the raw 32-byte digest, not hex.
std::string sha256(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// A missing file also ends up here, because file_size then reports an error.
std::string read_file(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > MAX_KEY_FILE) throw KeyError(fmt::format("unable to read file {}", path));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw KeyError(fmt::format("unable to read file {}", path));
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Only RSA keys are accepted. Both JSON objects are dumped compactly, and ordered_json keeps their
// fields in insertion order.
std::string sign_rs256(const nlohmann::ordered_json& header, const nlohmann::ordered_json& claims,
                       std::string_view private_key_pem) {
    auto bio = memory_bio(private_key_pem);
    // An empty passphrase callback: encrypted keys are refused, never prompted for.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(
        bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        throw KeyError("unable to load the RSA private key");
    const std::string signing_input = b64url_nopad(header.dump()) + "." + b64url_nopad(claims.dump());
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // EVP_DigestSign is called twice: first with a null buffer to learn the maximum signature
    // size, then to sign. resize trims to the length actually written.
    size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length,
                       reinterpret_cast<const unsigned char*>(signing_input.data()),
                       signing_input.size()) != 1)
        throw KeyError("unable to sign with the RSA private key");
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(signing_input.data()),
                       signing_input.size()) != 1)
        throw KeyError("unable to sign with the RSA private key");
    signature.resize(length);
    return signing_input + "." + b64url_nopad(signature);
}

// Reads the first PEM certificate, hashes its DER encoding with X509_digest, and returns the raw
// digest bytes.
std::string certificate_sha256(std::string_view certificate_pem) {
    auto bio = memory_bio(certificate_pem);
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) throw KeyError("unable to load the certificate");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1)
        throw KeyError("unable to hash the certificate");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace lantrove::jwt
