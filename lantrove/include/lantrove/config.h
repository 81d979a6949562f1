// Process-wide configuration cache and the pluggable credential cache.
//
// AppConfig owns the one parser every thread shares. Cached token state lives
// either in the configuration file itself or in a separate cache store: an INI
// file holding only account sections with cached keys, or an external store
// chosen by a prefix ("aws:" for AWS Secrets Manager).
//
// Locks: _PARSER_LOCK (here: parser_lock) guards loading, unloading and
// saving; each parser operation takes the parser's own lock inside it. Nothing
// takes them in the other order.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lantrove/ini.h"

namespace lantrove {

// Writes `content` so that a kill or crash never leaves a half-written file:
// a uniquely named temporary file in the same folder, synced to disk, then
// renamed over `path`; the file is private to its owner (0600). Throws
// std::system_error naming what failed.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// An exclusive lock on "<config file>.lock" in the same folder, held for its
// lifetime. The proxy and the proxy manager both write the configuration file
// and take it around each read-modify-write, so neither overwrites what the
// other has just saved.
class ConfigFileLock {
  public:
    explicit ConfigFileLock(const std::filesystem::path& config_path);
    ~ConfigFileLock();
    ConfigFileLock(const ConfigFileLock&) = delete;
    ConfigFileLock& operator=(const ConfigFileLock&) = delete;

  private:
    int fd_ = -1;
};

// Under the lock: reads the file as it is now (missing reads as empty), hands
// it to `change` and, when that returns true, writes the result atomically.
// Returns what `change` returned. Throws ParseError when the file cannot be
// read or parsed, std::system_error when it cannot be written.
bool update_config_file(const std::filesystem::path& path, const std::function<bool(IniParser&)>& change);

// Section "lantrove" holds the global switches.
inline constexpr std::string_view GLOBAL_SECTION = "lantrove";

// "IMAP-<port>", "POP-<port>" or "SMTP-<port>" (upper case, one or more digits).
bool is_server_section(std::string_view name);
// Any name containing "@" (catch-all forms "@domain" and "@" included).
bool is_account_section(std::string_view name);

// Account name -> {cached key -> text}, in insertion order.
using CacheMapping = nlohmann::ordered_json;

// An external credential cache kind. Operations are static: load never throws
// and yields an empty object on any failure.
struct CacheStoreKind {
    std::string_view prefix;
    CacheMapping (*load)(const std::string& store_id);
    void (*save)(const std::string& store_id, const CacheMapping& config_dict);
};

class AWSSecretsManagerCacheStore {
  public:
    static CacheMapping load(const std::string& store_id);
    static void save(const std::string& store_id, const CacheMapping& config_dict, bool create_secret = true);

  private:
    static bool create_secret(const std::string& store_id);
};

class AppConfig {
  public:
    static const std::vector<std::string> CACHED_OPTION_KEYS;
    static const std::vector<CacheStoreKind> EXTERNAL_CACHE_STORES;

    // CONFIG_FILE_PATH and CACHE_STORE; equal unless a separate cache store is given.
    static void set_paths(std::filesystem::path config_file_path,
                          std::optional<std::string> cache_store = std::nullopt);
    static std::filesystem::path config_file_path();
    static std::string cache_store();
    static bool separate_cache_store();

    // Loads on first use; throws ParseError for an unparsable file.
    static std::shared_ptr<ConcurrentConfigParser> get();
    static void unload();
    // Saving to the configuration file itself re-reads it under the file lock
    // and applies only what this process changed since it loaded it, so keys
    // and sections another writer added meanwhile survive.
    static void save();

    static bool get_global(std::string_view name, bool fallback);
    static std::vector<std::string> servers();
    static std::vector<std::string> accounts();

    static std::optional<std::string> get_option_with_catch_all_fallback(
        const ConcurrentConfigParser& config, std::string_view account, std::string_view option,
        std::optional<std::string> fallback = std::nullopt);

    static bool is_cached_key(std::string_view key);
};

}  // namespace lantrove
