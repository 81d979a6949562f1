// AppConfig: loading, merging the separate credential cache, saving.
#include "lantrove/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "lantrove/log.h"

namespace lantrove {
namespace {

// Keeps one process-wide configuration parser, built lazily by get and shared until unload, and
// writes it back with save. When the credential cache lives in the configuration file, save merges
// this process's changes into the file as it is on disk, under a lock file, using a baseline taken
// when the file was last read or written. With a separate cache store, get overlays the cached
// keys of account sections from a file or an external store onto the parser, and save writes only
// those keys back there. The paths have their own mutex and the parser has parser_lock.
struct ConfigState {
    std::mutex parser_lock;  // _PARSER_LOCK
    std::shared_ptr<ConcurrentConfigParser> parser;
    // The configuration file as this process last read or wrote it: saving
    // applies only the differences between it and the parser.
    IniParser baseline;
    std::mutex paths_mutex;
    // Both default to the same name, which means no separate cache store.
    std::filesystem::path config_file_path = "lantrove.config";
    std::string cache_store = "lantrove.config";
};

// A function-local static, so the state is built on first use.
ConfigState& state() {
    static ConfigState s;
    return s;
}

// The first matching prefix wins; for example, "aws:work||cache" matches "aws:". A null result
// means the store id is a file path.
const CacheStoreKind* external_store_for(std::string_view store_id) {
    for (const auto& kind : AppConfig::EXTERNAL_CACHE_STORES)
        if (store_id.starts_with(kind.prefix)) return &kind;
    return nullptr;
}

// Reports failure as false after a debug log; only std::system_error is caught.
bool write_file(const std::filesystem::path& path, const std::string& content) {
    try {
        write_file_atomically(path, content);
        return true;
    } catch (const std::system_error& e) {
        Log::debug(Log::error_string(e));
        return false;
    }
}

// Looks only at own_items, the same view that merge_changes copies and compares, so the two agree
// on what a section holds.
std::optional<std::string> own_value(const IniParser& parser, const std::string& section,
                                     const std::string& key) {
    for (const auto& [k, v] : parser.own_items(section))
        if (k == key) return v;
    return std::nullopt;
}

// `on_disk` with what changed from `base` to `current` applied: keys set or
// removed, sections added or removed. A section that `base` had and another
// writer has since removed stays removed.
IniParser merge_changes(IniParser on_disk, const IniParser& base, const IniParser& current) {
    // For each section held in memory, a section new since the baseline is added to the disk copy,
    // but one that existed at read time and has since been deleted on disk is not brought back.
    // Keys that are new or changed since the baseline overwrite the disk value, while unchanged
    // keys keep the disk's value, so another writer's edit survives. For example, base a=1,
    // current a=1 b=2 and disk a=3 give a=3 b=2.
    for (const auto& name : current.sections()) {
        const bool in_base = base.has_section(name);
        if (!on_disk.has_section(name)) {
            if (in_base) continue;
            on_disk.add_section(name);
        }
        for (const auto& [key, value] : current.own_items(name))
            if (!in_base || own_value(base, name, key) != value) on_disk.set(name, key, value);
        if (!in_base) continue;
        // Keys present at baseline but dropped in memory are removed from the disk copy.
        for (const auto& [key, value] : base.own_items(name))
            if (!own_value(current, name, key)) on_disk.remove_option(name, key);
    }
    // Sections deleted in memory since the baseline are deleted on disk, even if another writer
    // has edited them.
    for (const auto& name : base.sections())
        if (!current.has_section(name)) on_disk.remove_section(name);
    return on_disk;
}

}  // namespace

// Writes a unique temporary file beside the target, sets mode 0600, fsyncs, closes and renames it
// over the target, so readers see either the old content or all of the new. On any failure the
// temporary file is removed and a std::system_error carries the first failing errno.
void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
    const auto fail = [&](const char* step) {
        throw std::system_error(errno, std::generic_category(), std::string(step) + " " + path.string());
    };
    std::string temporary = path.string() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) fail("Unable to create a temporary file for");
    bool ok = ::fchmod(fd, 0600) == 0;
    // Handles partial writes and retries on EINTR. A write of zero bytes counts as failure so the
    // loop cannot spin.
    for (std::size_t done = 0; ok && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // errno is captured before close can overwrite it.
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        // When no errno was captured, EIO is reported.
        errno = error ? error : EIO;
        fail("Unable to write");
    }
    // The rename itself reaches the disk with the folder.
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // Failing to open or sync the folder is ignored, since the new content is already in place.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// Locks a sibling "<path>.lock" file rather than the configuration file itself. The configuration
// file is replaced by rename, so a lock on it would stay with the old inode. The lock is held
// until destruction.
ConfigFileLock::ConfigFileLock(const std::filesystem::path& config_path) {
    const std::string lock_path = config_path.string() + ".lock";
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Without a lock file (a read-only folder) the write that follows fails and is reported.
    if (fd_ < 0) return;
    // flock blocks until other holders release it. Only an interruption is retried; any other
    // error leaves the object open but unlocked.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

ConfigFileLock::~ConfigFileLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

// A read-modify-write under the lock: `change` edits a fresh read of the file and returns false to
// skip the write. The result of read_file is not checked, and errors from write_file_atomically
// propagate.
bool update_config_file(const std::filesystem::path& path, const std::function<bool(IniParser&)>& change) {
    ConfigFileLock lock(path);
    IniParser parser;
    parser.read_file(path);
    if (!change(parser)) return false;
    write_file_atomically(path, parser.to_string());
    return true;
}

// Only these keys move to or from a separate cache store. Matching is exact, so get lowercases
// keys read from an external store before comparing them.
const std::vector<std::string> AppConfig::CACHED_OPTION_KEYS = {
    "access_token",     "access_token_expiry",     "refresh_token", "token_salt",
    "token_iterations", "client_secret_encrypted", "last_activity"};

// The save adapter passes only the id and the mapping, leaving save's `create` at its default
// argument.
const std::vector<CacheStoreKind> AppConfig::EXTERNAL_CACHE_STORES = {
    {"aws:", &AWSSecretsManagerCacheStore::load,
     [](const std::string& id, const CacheMapping& m) { AWSSecretsManagerCacheStore::save(id, m); }}};

// Matches "IMAP-", "POP-" or "SMTP-" followed by one or more digits, case-sensitively. For
// example, "IMAP-1993" matches, but "IMAP-" and "IMAP-x1" do not.
bool is_server_section(std::string_view name) {
    std::string_view rest;
    for (std::string_view kind : {"IMAP-", "POP-", "SMTP-"})
        if (name.starts_with(kind)) rest = name.substr(kind.size());
    return !rest.empty() &&
           std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Any name containing '@', which includes catch-all sections such as "@" and "@example.com".
bool is_account_section(std::string_view name) {
    return name.find('@') != std::string_view::npos;
}

bool AppConfig::is_cached_key(std::string_view key) {
    return std::find(CACHED_OPTION_KEYS.begin(), CACHED_OPTION_KEYS.end(), key) != CACHED_OPTION_KEYS.end();
}

// Without an explicit store, the cache store equals the config path text, which
// separate_cache_store reads as no separate store.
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

// Builds the parser at most once until unload; later calls return the same shared object.
// parser_lock is held through the whole build, including any call to an external store, so
// concurrent callers wait instead of building twice.
std::shared_ptr<ConcurrentConfigParser> AppConfig::get() {
    auto& s = state();
    std::lock_guard lock(s.parser_lock);
    if (s.parser) return s.parser;
    auto parser = std::make_shared<ConcurrentConfigParser>();
    parser->read(config_file_path());

    const std::string store = cache_store();
    if (store == config_file_path().string()) {
        // A baseline is taken only here, because only the single-file branch of save merges
        // against it.
        s.baseline = parser->snapshot();
    } else {
        // Catch-all decides whether cached accounts missing from the configuration file are kept.
        const bool allow_catch_all =
            parser->getboolean(GLOBAL_SECTION, "allow_catch_all_accounts", false).value_or(false);
        std::vector<std::pair<std::string, IniItems>> cached;
        if (const auto* kind = external_store_for(store)) {
            // The prefix is removed first; for example, "aws:work||cache" passes "work||cache" to
            // the store.
            const CacheMapping mapping = kind->load(store.substr(kind->prefix.size()));
            if (mapping.is_object()) {
                for (const auto& [account, values] : mapping.items()) {
                    // Account entries that are not objects, and values that are not strings, are
                    // skipped.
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
                // Every section of the cache file is taken here; the account and cached-key
                // filters below apply to both sources alike.
                for (auto& [name, items] : cache.items()) cached.emplace_back(name, std::move(items));
            } catch (const IniError& e) {
                Log::debug("Unable to read cache store file at", store, "-", e.what());
            }
        }
        for (const auto& [account, items] : cached) {
            // Non-account sections and keys outside CACHED_OPTION_KEYS are ignored, so a cache
            // store cannot change other options.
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

// The next get reads the file and the cache again; holders of the old shared_ptr keep using the
// old parser.
void AppConfig::unload() {
    auto& s = state();
    std::lock_guard lock(s.parser_lock);
    s.parser.reset();
}

void AppConfig::save() {
    auto& s = state();
    std::lock_guard lock(s.parser_lock);
    // Does nothing before the first get.
    if (!s.parser) return;
    const auto config_path = config_file_path();
    const std::string store = cache_store();
    if (store == config_path.string()) {
        // This `lock` shadows the mutex guard. Both are held until return, so this process and
        // other writers using the same lock file cannot interleave.
        const ConfigFileLock lock(config_path);
        IniParser current = s.parser->snapshot();
        // Another writer (the proxy manager, another proxy) may have saved since
        // this process read the file: keep its changes. A file that has gone or
        // cannot be parsed is written afresh from memory.
        IniParser content = current;
        try {
            IniParser on_disk;
            if (on_disk.read_file(config_path))
                content = merge_changes(std::move(on_disk), s.baseline, current);
        } catch (const IniError& e) {
            Log::debug("Unable to read", config_path.string(), "before saving -", e.what());
        }
        // The baseline advances only on success, so after a failed write the next save still
        // compares against the last version known to be on disk.
        if (write_file(config_path, content.to_string()))
            s.baseline = std::move(current);
        else
            Log::error("Error saving state to config file at", config_path.string(),
                       "- is the file writable?");
        return;
    }
    // Only the cached keys of account sections go to a separate store.
    IniParser remainder;
    // Only sections that hold at least one cached key are copied into `remainder`; each section is
    // added when its first cached key appears.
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
        // The external store receives {account: {key: value}} with string values, for example
        // {"a@b": {"refresh_token": "..."}}.
        CacheMapping mapping = CacheMapping::object();
        for (const auto& name : remainder.sections()) {
            CacheMapping values = CacheMapping::object();
            for (const auto& [key, value] : remainder.own_items(name)) values[key] = value;
            mapping[name] = std::move(values);
        }
        kind->save(store.substr(kind->prefix.size()), mapping);
        return;
    }
    // The cache file is rewritten whole, without merging and without a ConfigFileLock.
    if (!write_file(store, remainder.to_string()))
        Log::error("Error saving state to cache store file at", store, "- is the file writable?");
}

// A missing or unreadable value yields `fallback`.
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
