/*
 * Encrypts and decrypts stored message bodies with a Fernet key kept in DATA_DIR/body.key under
 * the per-user protection. key_for loads or creates that key once per data directory and caches it
 * under a mutex. Encrypted values carry kEncPrefix, so dec_body returns unprefixed values
 * unchanged. It yields kUndecryptable when the key cannot be loaded or a token fails to decrypt.
 */
#include "core/body_crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "core/fileio.h"
#include "core/paths.h"
#include "fernet.h"
#include "platform/protect.h"

namespace ostrel::core {
namespace {

std::mutex g_mutex;
// Parsed keys are cached by data directory. An entry is added only after its key parses, so a
// failure is retried on the next call.
std::map<std::filesystem::path, std::shared_ptr<const fernet::Fernet>> g_keys;

std::shared_ptr<const fernet::Fernet> key_for(const std::filesystem::path& data_dir) {
    std::lock_guard lock(g_mutex);
    if (auto it = g_keys.find(data_dir); it != g_keys.end()) return it->second;

    auto key_path = data_dir / "body.key";
    std::error_code ec;
    std::string key_text;
    if (std::filesystem::exists(key_path, ec)) {
        key_text = platform::unprotect(read_file_text(key_path));
    } else {
        key_text = fernet::generate_key();
        std::filesystem::create_directories(data_dir, ec);
        // Create-if-absent, so two processes opening a new store agree on one key.
        auto tmp = write_temp_beside(key_path, platform::protect(key_text), 0600);
        // link, unlike rename, fails with EEXIST when the key file already exists. The losing
        // process then reads the winner's key, and the temporary name is removed on both paths.
        if (::link(tmp.c_str(), key_path.c_str()) != 0) {
            ::unlink(tmp.c_str());
            if (errno != EEXIST) throw std::runtime_error("Could not create \"" + key_path.string() + "\"");
            key_text = platform::unprotect(read_file_text(key_path));
        } else {
            ::unlink(tmp.c_str());
        }
    }
    std::shared_ptr<const fernet::Fernet> f;
    try {
        f = std::make_shared<const fernet::Fernet>(key_text);
    } catch (const fernet::InvalidKey&) {
        throw platform::ProtectError("body.key does not hold a Fernet key");
    }
    g_keys[data_dir] = f;
    return f;
}

std::shared_ptr<const fernet::Fernet> current_key() { return key_for(paths().data_dir); }

}  // namespace

// Loads or creates the key up front, so a ProtectError surfaces here rather than at the first body
// read or write.
void load_body_key() { current_key(); }

std::string enc_body(std::string_view text) {
    // Empty text stays empty and never touches the key.
    if (text.empty()) return {};
    return std::string(kEncPrefix) + current_key()->encrypt(text);
}

std::optional<std::string> enc_body_opt(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return enc_body(std::string_view(*text));
}

std::string dec_body(std::string_view value) {
    if (value.substr(0, kEncPrefix.size()) != kEncPrefix) return std::string(value);
    std::shared_ptr<const fernet::Fernet> key;
    try {
        key = current_key();
    } catch (const std::exception&) {
        return std::string(kUndecryptable);
    }
    auto plain = key->decrypt(value.substr(kEncPrefix.size()));
    return plain ? *plain : std::string(kUndecryptable);
}

std::optional<std::string> dec_body_opt(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return dec_body(std::string_view(*value));
}

}  // namespace ostrel::core
