// AppConfig: loading, merging the separate credential cache, saving.
#include "lantrove/config.h"

#include <algorithm>
#include <fstream>
#include <mutex>

#include "lantrove/log.h"

namespace lantrove {
namespace {

struct ConfigState {
    std::mutex parser_lock;  // _PARSER_LOCK
    std::shared_ptr<ConcurrentConfigParser> parser;
    std::mutex paths_mutex;
    std::filesystem::path config_file_path = "lantrove.config";
    std::string cache_store = "lantrove.config";
};

ConfigState& state() {
    static ConfigState s;
    return s;
}

const CacheStoreKind* external_store_for(std::string_view store_id) {
    for (const auto& kind : AppConfig::EXTERNAL_CACHE_STORES)
        if (store_id.starts_with(kind.prefix)) return &kind;
    return nullptr;
}

bool write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << content;
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

const std::vector<std::string> AppConfig::CACHED_OPTION_KEYS = {
    "access_token",     "access_token_expiry",     "refresh_token", "token_salt",
    "token_iterations", "client_secret_encrypted", "last_activity"};

const std::vector<CacheStoreKind> AppConfig::EXTERNAL_CACHE_STORES = {
    {"aws:", &AWSSecretsManagerCacheStore::load,
     [](const std::string& id, const CacheMapping& m) { AWSSecretsManagerCacheStore::save(id, m); }}};

bool is_server_section(std::string_view name) {
    std::string_view rest;
    for (std::string_view kind : {"IMAP-", "POP-", "SMTP-"})
        if (name.starts_with(kind)) rest = name.substr(kind.size());
    return !rest.empty() &&
           std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_account_section(std::string_view name) {
    return name.find('@') != std::string_view::npos;
}

bool AppConfig::is_cached_key(std::string_view key) {
    return std::find(CACHED_OPTION_KEYS.begin(), CACHED_OPTION_KEYS.end(), key) != CACHED_OPTION_KEYS.end();
}

void AppConfig::set_paths(std::filesystem::path config_file_path, std::optional<std::string> cache_store) {
    auto& s = state();
    std::lock_guard lock(s.paths_mutex);
    s.cache_store = cache_store ? *cache_store : config_file_path.string();
    s.config_file_path = std::move(config_file_path);
}

std::filesystem::path AppConfig::config_file_path() {
    auto& s = state();
    std::lock_guard lock(s.paths_mutex);
    return s.config_file_path;
}

std::string AppConfig::cache_store() {
    auto& s = state();
    std::lock_guard lock(s.paths_mutex);
    return s.cache_store;
}

bool AppConfig::separate_cache_store() {
    return cache_store() != config_file_path().string();
}

std::shared_ptr<ConcurrentConfigParser> AppConfig::get() {
    auto& s = state();
    std::lock_guard lock(s.parser_lock);
    if (s.parser) return s.parser;
    auto parser = std::make_shared<ConcurrentConfigParser>();
    parser->read(config_file_path());

    const std::string store = cache_store();
    if (store != config_file_path().string()) {
        const bool allow_catch_all =
            parser->getboolean(GLOBAL_SECTION, "allow_catch_all_accounts", false).value_or(false);
        std::vector<std::pair<std::string, IniItems>> cached;
        if (const auto* kind = external_store_for(store)) {
            const CacheMapping mapping = kind->load(store.substr(kind->prefix.size()));
            if (mapping.is_object()) {
                for (const auto& [account, values] : mapping.items()) {
                    if (!values.is_object()) continue;
                    IniItems items;
                    for (const auto& [key, value] : values.items())
                        if (value.is_string())
                            items.emplace_back(IniParser::lower(key), value.get<std::string>());
                    cached.emplace_back(account, std::move(items));
                }
            }
        } else {
            // An unreadable cache yields no cached values; the accounts then authorise afresh.
            try {
                ConcurrentConfigParser cache;
                cache.read(store);
                for (auto& [name, items] : cache.items()) cached.emplace_back(name, std::move(items));
            } catch (const IniError& e) {
                Log::debug("Unable to read cache store file at", store, "-", e.what());
            }
        }
        for (const auto& [account, items] : cached) {
            if (!is_account_section(account)) continue;
            if (!parser->has_section(account)) {
                // Without catch-all these values have nowhere to go.
                if (!allow_catch_all) continue;
                parser->add_section(account);
            }
            for (const auto& [key, value] : items)
                if (is_cached_key(key)) parser->set(account, key, value);
        }
    }
    s.parser = parser;
    return parser;
}

void AppConfig::unload() {
    auto& s = state();
    std::lock_guard lock(s.parser_lock);
    s.parser.reset();
}

void AppConfig::save() {
    auto& s = state();
    std::lock_guard lock(s.parser_lock);
    if (!s.parser) return;
    const auto config_path = config_file_path();
    const std::string store = cache_store();
    if (store == config_path.string()) {
        if (!write_file(config_path, s.parser->to_string()))
            Log::error("Error saving state to config file at", config_path.string(),
                       "- is the file writable?");
        return;
    }
    // Only the cached keys of account sections go to a separate store.
    IniParser remainder;
    const IniParser snapshot = s.parser->snapshot();
    for (const auto& name : snapshot.sections()) {
        if (!is_account_section(name)) continue;
        bool any = false;
        for (const auto& [key, value] : snapshot.own_items(name)) {
            if (!is_cached_key(key)) continue;
            if (!any) remainder.add_section(name);
            any = true;
            remainder.set(name, key, value);
        }
    }
    if (const auto* kind = external_store_for(store)) {
        CacheMapping mapping = CacheMapping::object();
        for (const auto& name : remainder.sections()) {
            CacheMapping values = CacheMapping::object();
            for (const auto& [key, value] : remainder.own_items(name)) values[key] = value;
            mapping[name] = std::move(values);
        }
        kind->save(store.substr(kind->prefix.size()), mapping);
        return;
    }
    if (!write_file(store, remainder.to_string()))
        Log::error("Error saving state to cache store file at", store, "- is the file writable?");
}

bool AppConfig::get_global(std::string_view name, bool fallback) {
    return get()->getboolean(GLOBAL_SECTION, name, fallback).value_or(fallback);
}

std::vector<std::string> AppConfig::servers() {
    std::vector<std::string> out;
    for (auto& name : get()->sections())
        if (is_server_section(name)) out.push_back(std::move(name));
    return out;
}

std::vector<std::string> AppConfig::accounts() {
    std::vector<std::string> out;
    for (auto& name : get()->sections())
        if (is_account_section(name)) out.push_back(std::move(name));
    return out;
}

std::optional<std::string> AppConfig::get_option_with_catch_all_fallback(
    const ConcurrentConfigParser& config, std::string_view account, std::string_view option,
    std::optional<std::string> fallback) {
    if (config.getboolean(GLOBAL_SECTION, "allow_catch_all_accounts", false).value_or(false)) {
        const auto at = account.rfind('@');
        const std::string domain_section =
            "@" + std::string(at == std::string_view::npos ? account : account.substr(at + 1));
        if (auto v = config.get(domain_section, option)) {
            fallback = std::move(v);
        } else if (auto any = config.get("@", option)) {
            fallback = std::move(any);
        }
    }
    return config.get(account, option, std::move(fallback));
}

}  // namespace lantrove
