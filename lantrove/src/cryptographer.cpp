// Key derivation and multi-key Fernet for the token cache.
#include "lantrove/cryptographer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <future>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "lantrove/config.h"
#include "lantrove/log.h"

namespace lantrove {
namespace {

// Guards process_strength. default_strength and set_default_strength read and write it from any
// thread, and the constructor without an explicit strength copies it once, so a later change does
// not affect an existing Cryptographer.
std::mutex strength_mutex;
Cryptographer::Strength process_strength;

}  // namespace

Cryptographer::Strength Cryptographer::default_strength() {
    std::lock_guard lock(strength_mutex);
    return process_strength;
}

void Cryptographer::set_default_strength(Strength strength) {
    std::lock_guard lock(strength_mutex);
    process_strength = strength;
}

// Runs PBKDF2-HMAC-SHA256 with a 32-byte output and returns it as URL-safe base64 text, the form a
// Fernet key takes. A count below 1 is refused before OpenSSL is called, and any OpenSSL failure
// throws.
std::string Cryptographer::derive_key(std::string_view password, std::string_view salt, int iterations) {
    unsigned char out[32];
    if (iterations < 1 ||
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), sizeof out, out) != 1)
        throw std::runtime_error("PBKDF2 key derivation failed");
    return fernet::b64url_encode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

Cryptographer::Cryptographer(const ConcurrentConfigParser& config, std::string_view username,
                             std::string_view password)
    : Cryptographer(config, username, password, default_strength()) {}

Cryptographer::Cryptographer(const ConcurrentConfigParser& config, std::string_view username,
                             std::string_view password, Strength strength) {
    // A stored salt that does not decode is only logged and replaced. The replacement is not
    // written anywhere here; callers read it through salt().
    if (auto stored = AppConfig::get_option_with_catch_all_fallback(config, username, "token_salt")) {
        if (auto decoded = fernet::b64_decode(*stored)) {
            salt_ = std::move(*decoded);
        } else {
            Log::info(
                fmt::format("{}: Invalid `token_salt` value found in config file entry for account {} - this "
                            "value is not intended to be manually created; generating new `token_salt`",
                            APP_NAME, Log::escape_user_name(username)));
        }
    }
    // Reached both when no salt is stored and when the stored one failed to decode. A failure of
    // the random generator throws rather than leaving salt_ empty.
    if (salt_.empty()) {
        salt_.resize(SALT_BYTES);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(salt_.data()), static_cast<int>(SALT_BYTES)) != 1)
            throw std::runtime_error("random salt generation failed");
    }

    // Without a stored count, stored_iterations equals the legacy count, so deduplication below
    // leaves at most two entries.
    std::int64_t stored_iterations = strength.legacy_iterations;
    if (auto text = AppConfig::get_option_with_catch_all_fallback(config, username, "token_iterations")) {
        const auto value = IniParser::parse_integer(*text);
        // PBKDF2 takes an int count; anything outside 1..INT_MAX cannot have produced a key.
        if (!value || *value < 1 || *value > std::numeric_limits<int>::max())
            throw ValueError(fmt::format("invalid `token_iterations` value: '{}'", *text));
        stored_iterations = *value;
    }
    // Sorted descending and deduplicated, e.g. counts 1,200,000, 1,200,000 and 100,000 become
    // {1,200,000, 100,000}. The largest count yields keys_.front(), the key every encrypt uses.
    iteration_counts_ = {strength.iterations, static_cast<int>(stored_iterations),
                         strength.legacy_iterations};
    std::sort(iteration_counts_.begin(), iteration_counts_.end(), std::greater<>());
    iteration_counts_.erase(std::unique(iteration_counts_.begin(), iteration_counts_.end()),
                            iteration_counts_.end());

    // The smaller derivations run beside the primary one; on a multi-core
    // machine a fresh account's login then costs the 1,200,000-iteration key only.
    std::vector<std::future<std::string>> others;
    // Each task gets its own copy of password and salt_ because it runs on another thread. Every
    // future is joined by get() before the constructor returns, so keys_ stays in the order of
    // iteration_counts_; a derivation that threw rethrows here.
    for (std::size_t i = 1; i < iteration_counts_.size(); ++i)
        others.push_back(std::async(std::launch::async, &Cryptographer::derive_key, std::string(password),
                                    salt_, iteration_counts_[i]));
    keys_.emplace_back(derive_key(password, salt_, iteration_counts_.front()));
    for (auto& other : others) keys_.emplace_back(other.get());
}

std::string Cryptographer::salt() const {
    return fernet::b64_encode(salt_);
}

std::string Cryptographer::encrypt(std::string_view value) const {
    return keys_.front().encrypt(value);
}

// Tries keys strongest first; the first that authenticates wins, and InvalidToken is thrown when
// none does.
std::string Cryptographer::decrypt(std::string_view value) const {
    for (const auto& key : keys_)
        if (auto plain = key.decrypt(value)) return std::move(*plain);
    throw InvalidToken();
}

// True only when the value is readable solely by a weaker key. A value the primary key reads, or
// one no key reads, reports false; the latter would throw in rotate.
bool Cryptographer::requires_rotation(std::string_view value) const {
    if (keys_.front().decrypt(value)) return false;
    for (std::size_t i = 1; i < keys_.size(); ++i)
        if (keys_[i].decrypt(value)) return true;
    return false;
}

// Decrypts with whichever key works and re-encrypts under the primary key, throwing InvalidToken
// if no key works.
std::string Cryptographer::rotate(std::string_view value) const {
    return encrypt(decrypt(value));
}

}  // namespace lantrove
