/*
 * Builds a backup archive in three stages. First the store is copied through SQLite's online
 * backup into a snapshot file. That snapshot, the configuration files, .env, the body key and the
 * calendar tokens are then zipped into a .partial file, which is renamed to the timestamped name.
 * A scope guard deletes the snapshot on every exit path, and ZipWriter discards an unfinished
 * archive when an exception leaves its scope. Archives older than the newest kBackupsKept are
 * pruned last.
 */
#include "core/backup.h"

#include <zip.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/time.h"
#include "core/store.h"

namespace ostrel::core {
namespace fs = std::filesystem;
namespace {

// Any earlier snapshot is cleared first, so the backup writes into a fresh file. Pages are copied
// 256 at a time, sleeping 50 ms and retrying while the source is busy or locked, until SQLITE_DONE
// or another code ends the loop.
void snapshot_store(const fs::path& dest) {
    sql::Db src = db();
    std::error_code ec;
    fs::remove(dest, ec);
    sql::Db out(dest);
    sqlite3_backup* b = sqlite3_backup_init(out.handle(), "main", src.handle(), "main");
    if (!b) throw std::runtime_error(std::string("backup: ") + sqlite3_errmsg(out.handle()));
    int rc;
    // Copy in steps so writers in other processes are held up only briefly.
    do {
        rc = sqlite3_backup_step(b, 256);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    // Finish runs before the result check, so the backup handle is released even when an error is
    // thrown.
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("backup: ") + sqlite3_errstr(rc));
}

// Owns one libzip handle. Nothing reaches disk until close(), and a writer destroyed before a
// successful close discards everything.
struct ZipWriter {
    zip_t* z = nullptr;
    explicit ZipWriter(const fs::path& path) {
        int err = 0;
        z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        if (!z) {
            zip_error_t ze;
            zip_error_init_with_code(&ze, err);
            std::string msg = "Could not create archive \"" + path.string() + "\": " + zip_error_strerror(&ze);
            zip_error_fini(&ze);
            throw std::runtime_error(msg);
        }
    }
    ~ZipWriter() {
        if (z) zip_discard(z);
    }
    void add(const fs::path& source, const std::string& entry) {
        zip_source_t* s = zip_source_file(z, source.c_str(), 0, -1);
        if (!s) throw std::runtime_error("Could not read \"" + source.string() + "\": " + zip_strerror(z));
        // On failure libzip leaves the source with the caller, hence the free. ZIP_FL_OVERWRITE
        // replaces an entry of the same name.
        zip_int64_t idx = zip_file_add(z, entry.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) {
            zip_source_free(s);
            throw std::runtime_error("Could not add \"" + entry + "\": " + zip_strerror(z));
        }
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    }
    void close() {
        if (zip_close(z) != 0) throw std::runtime_error(std::string("Could not write archive: ") + zip_strerror(z));
        // The handle is cleared only after success, so a failed close still lets the destructor
        // discard the archive.
        z = nullptr;
    }
};

}  // namespace

fs::path make_backup() {
    const auto& p = paths();
    fs::path dir = p.data_dir / "backups";
    fs::create_directories(dir);
    fs::path archive = dir / ("ostrel-backup-" + local_now("%Y%m%d-%H%M") + ".zip");
    fs::path snapshot = dir / "mail.db.snapshot";

    // Removes the snapshot whether make_backup returns or throws; removal errors are ignored.
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } cleanup{snapshot};
    snapshot_store(snapshot);

    std::vector<std::pair<fs::path, std::string>> entries = {
        {snapshot, "data/mail.db"},
        {p.config_dir / "settings.yaml", "config/settings.yaml"},
        {p.config_dir / "alerts.yaml", "config/alerts.yaml"},
        {p.config_dir / "accounts.yaml", "config/accounts.yaml"},
        {p.env_file, ".env"},
        {p.data_dir / "body.key", "data/body.key"},
    };
    fs::path caltokens = p.data_dir / "caltokens";
    std::error_code ec;
    if (fs::is_directory(caltokens, ec)) {
        std::vector<fs::path> toks;
        for (const auto& e : fs::directory_iterator(caltokens, ec))
            if (e.is_regular_file() && e.path().extension() == ".tok") toks.push_back(e.path());
        // Sorted so token entries appear in a stable order.
        std::sort(toks.begin(), toks.end());
        for (const auto& t : toks) entries.emplace_back(t, "data/caltokens/" + t.filename().string());
    }

    // Written beside the final name first: a failed backup never replaces a good one.
    fs::path partial = archive;
    partial += ".partial";
    {
        ZipWriter zw(partial);
        // Missing sources, such as an absent .env, are skipped rather than failing the backup.
        for (const auto& [src, entry] : entries)
            if (fs::is_regular_file(src, ec)) zw.add(src, entry);
        zw.close();
    }
    fs::rename(partial, archive);

    std::vector<fs::path> archives;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        auto name = e.path().filename().string();
        if (name.rfind("ostrel-backup-", 0) == 0 && e.path().extension() == ".zip") archives.push_back(e.path());
    }
    // Names embed YYYYMMDD-HHMM, so name order is age order. With seven archives and five kept, i
    // runs over 0 and 1, and the two oldest are removed.
    std::sort(archives.begin(), archives.end());
    for (std::size_t i = 0; i + kBackupsKept < archives.size(); ++i) fs::remove(archives[i], ec);
    return archive;
}

}  // namespace ostrel::core
