/*
 * Serves a fake update release over the HttpFake server and builds the pieces such a release
 * needs: a zip made with libzip and an Ed25519 signature made with OpenSSL. Each route reads one
 * optional field under mu_ and records the request. A route answers 404 while its field is unset,
 * so the setters can change what is served between requests. SigningKey owns one generated key for
 * its whole lifetime, and all three of its methods read that key.
 */
#include "fakes/update/fake_update.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace testfakes {

FakeUpdateSite::FakeUpdateSite() {
    // Makes one handler per route from a pointer-to-member, so the three routes share the locking,
    // recording and 404 logic.
    auto serve = [this](std::optional<std::string> FakeUpdateSite::*field, const char* type) {
        return [this, field, type](const httplib::Request& req, httplib::Response& res) {
            // Held across record and the read, so a setter on another thread cannot swap the field
            // during a response.
            std::lock_guard lock(mu_);
            record(req);
            if (!(this->*field)) {
                res.status = 404;
                res.set_content("Not Found", "text/plain");
                return;
            }
            res.set_content(*(this->*field), type);
        };
    };
    server().Get("/version.txt", serve(&FakeUpdateSite::version_, "text/plain"));
    server().Get("/Ostrel.zip", serve(&FakeUpdateSite::archive_, "application/zip"));
    server().Get("/Ostrel.zip.sig", serve(&FakeUpdateSite::signature_, "application/octet-stream"));
    start();
}

// Passing std::nullopt makes the route answer 404 again.
void FakeUpdateSite::set_version(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    version_ = std::move(text);
}
void FakeUpdateSite::set_archive(std::optional<std::string> bytes) {
    std::lock_guard lock(mu_);
    archive_ = std::move(bytes);
}
void FakeUpdateSite::set_signature(std::optional<std::string> bytes) {
    std::lock_guard lock(mu_);
    signature_ = std::move(bytes);
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    char path[] = "/tmp/ostrel-zip-XXXXXX";
    // mkstemp fills in the XXXXXX in place. The file is wanted only for its unique name, so it is
    // closed at once and ZIP_TRUNCATE rewrites it from empty.
    int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    ::close(fd);
    int err = 0;
    zip_t* z = zip_open(path, ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open");
    for (const auto& [name, content] : entries) {
        // With freep 0, libzip does not own the buffer, so each content string must stay alive
        // until zip_close. ZIP_FL_OVERWRITE makes a repeated name replace the earlier entry.
        zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
        if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0)
            throw std::runtime_error("zip_file_add");
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close");
    // The archive exists on disk only after zip_close. It is read back in 64 KiB chunks and then
    // the temporary file is deleted.
    std::FILE* f = std::fopen(path, "rb");
    std::string bytes;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
    std::remove(path);
    return bytes;
}

SigningKey::SigningKey() {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
        throw std::runtime_error("Ed25519 keygen");
    // Kept as void* so the header needs no OpenSSL include; every use casts it back to EVP_PKEY*.
    key_ = key;
}

SigningKey::~SigningKey() {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

std::string SigningKey::sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    // Ed25519 takes no separate digest, so the md argument is null and the one-shot EVP_DigestSign
    // signs the whole message.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1)
        throw std::runtime_error("Ed25519 sign");
    return std::string(reinterpret_cast<char*>(sig), len);
}

std::string SigningKey::public_hex() const {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw, &len);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    // Each byte becomes two lowercase digits, high nibble first: 0xA7 gives "a7", so 32 key bytes
    // give 64 characters.
    for (std::size_t i = 0; i < len; ++i) {
        hex.push_back(digits[raw[i] >> 4]);
        hex.push_back(digits[raw[i] & 15]);
    }
    return hex;
}

void SigningKey::write_private_pem(const std::string& path) const {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    // Written without a cipher or passphrase.
    PEM_write_PrivateKey(f, static_cast<EVP_PKEY*>(key_), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

}  // namespace testfakes
