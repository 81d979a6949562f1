#include "dashboard/read_cache.h"

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "core/paths.h"
#include "core/store.h"

namespace ostrel::dashboard {

namespace {

using Clock = std::chrono::steady_clock;

// Device, inode, size and mtime in nanoseconds. A file replaced by rename changes its inode, and a
// missing file gives "-", which is a state of its own.
std::string stamp_of(const std::filesystem::path& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return "-";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// What the cached answers depend on besides the clock. The store's side is
// PRAGMA data_version of a connection that never writes: it moves with every
// commit of any other connection, in this process or another one.
class StoreWatch {
  public:
    // Any change to the store file's stamp, ordinary writes that alter its size or mtime included,
    // reopens the watching connection. The bump to epoch keeps the new connection's data_version
    // values from being confused with the old one's.
    std::string state() {
        const auto& p = core::paths();
        std::string files = stamp_of(p.config_dir / "settings.yaml") + "|" + stamp_of(p.config_dir / "accounts.yaml");
        const std::string store = stamp_of(p.db_path);
        std::lock_guard lock(mutex_);
        // A store replaced under its name (a restore) or another ROOT needs a new watcher.
        if (!conn_ || path_ != p.db_path || store_ != store) {
            conn_.reset();
            conn_.emplace(core::db());
            path_ = p.db_path;
            store_ = stamp_of(p.db_path);
            ++epoch_;
        }
        const auto version = conn_->query_int("PRAGMA data_version").value_or(0);
        return std::to_string(epoch_) + "/" + std::to_string(version) + "|" + store_ + "|" + files;
    }

  private:
    std::mutex mutex_;
    std::optional<sql::Db> conn_;
    std::filesystem::path path_;
    std::string store_;
    long long epoch_ = 0;
};

StoreWatch& watch() {
    static StoreWatch w;
    return w;
}

struct Entry {
    std::string state;
    Clock::time_point made;
    std::shared_future<Reply> reply;
    unsigned long long id = 0;
};

}  // namespace

// Each wrapped handler gets its own Shared, so keys never collide across handlers.
Handler cached_read(Handler read) {
    struct Shared {
        std::mutex mutex;
        std::map<std::string, Entry> entries;  // by query
        unsigned long long next_id = 0;
    };
    auto shared = std::make_shared<Shared>();
    return [read = std::move(read), shared](Request& req) -> Reply {
        std::string state;
        try {
            state = watch().state();
        } catch (const std::exception&) {
            // Without a state, the answer cannot be validated, so it is computed uncached.
            return read(req);  // the handler reports the store's fault itself
        }
        const std::string key = req.query.dump();
        std::optional<std::shared_future<Reply>> hit;
        std::promise<Reply> mine;
        unsigned long long id = 0;
        {
            std::lock_guard lock(shared->mutex);
            auto it = shared->entries.find(key);
            if (it != shared->entries.end() && it->second.state == state &&
                Clock::now() - it->second.made < std::chrono::seconds(kReadCacheSeconds)) {
                hit = it->second.reply;
            } else {
                // Past 32 keys the whole map is cleared. Callers already holding a shared future
                // still receive their answer.
                if (shared->entries.size() > 32) shared->entries.clear();
                id = ++shared->next_id;
                shared->entries[key] = Entry{state, Clock::now(), mine.get_future().share(), id};
            }
        }
        // Blocks until the computation in flight finishes, and rethrows its exception if it
        // failed.
        if (hit) return hit->get();
        // Erases the entry only if its id is still ours, so a newer entry installed for the same
        // key in the meantime survives.
        const auto forget = [&] {
            std::lock_guard lock(shared->mutex);
            auto it = shared->entries.find(key);
            if (it != shared->entries.end() && it->second.id == id) shared->entries.erase(it);
        };
        try {
            Reply r = read(req);
            mine.set_value(r);
            // Callers already waiting still get the non-200 reply, but it is not kept for later
            // ones.
            if (r.status != 200) forget();
            return r;
        } catch (...) {
            mine.set_exception(std::current_exception());
            forget();
            throw;
        }
    };
}

}  // namespace ostrel::dashboard
