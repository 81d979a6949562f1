/*
 * Decides where the program's files live and keeps that choice in one process-wide Paths value
 * behind a mutex. paths() builds it lazily from the running executable on first use, and each
 * init_paths* call replaces it. QUENBY_DB is read from the environment only at those moments.
 */
#include "core/paths.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

#include "platform/process.h"

namespace ostrel::core {
namespace {

std::mutex g_mutex;
std::optional<Paths> g_paths;

// Returns the folder from the first cache line that has the key and names an existing folder; an
// unreadable or keyless file gives nullopt.
std::optional<fs::path> source_dir_from_cache(const fs::path& cache) {
    std::ifstream in(cache);
    std::string line;
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            fs::path dir = line.substr(key.size());
            std::error_code ec;
            if (fs::is_directory(dir, ec)) return dir;
        }
    }
    return std::nullopt;
}

Paths make_paths(const fs::path& root, bool frozen) {
    Paths p;
    p.root = root;
    p.frozen = frozen;
    p.config_dir = root / "config";
    p.data_dir = root / "data";
    p.log_dir = p.data_dir / "logs";
    p.env_file = root / ".env";
    const char* db = std::getenv("QUENBY_DB");
    if (db && *db) {
        // A relative QUENBY_DB is resolved against the current working directory, not against
        // ROOT.
        p.db_path = fs::absolute(db).lexically_normal();
        p.report_dir = p.db_path.parent_path() / "reports";
    } else {
        p.db_path = p.data_dir / "mail.db";
        p.report_dir = p.data_dir / "reports";
    }
    return p;
}

}  // namespace

RootInfo root_for_executable(const fs::path& exe) {
    fs::path dir = exe.parent_path();
    fs::path probe = dir;
    // Checks the executable's folder and at most two parents, stopping early at the filesystem
    // root, where parent_path returns the path itself.
    for (int up = 0; up < 3 && !probe.empty(); ++up) {
        std::error_code ec;
        if (fs::exists(probe / "CMakeCache.txt", ec)) {
            if (auto src = source_dir_from_cache(probe / "CMakeCache.txt")) return {*src, false};
        }
        if (probe == probe.parent_path()) break;
        probe = probe.parent_path();
    }
    return {dir, true};
}

const Paths& init_paths() {
    auto info = root_for_executable(platform::self_exe());
    return init_paths_at(info.root, info.frozen);
}

const Paths& init_paths_at(const fs::path& root, bool frozen) {
    std::lock_guard lock(g_mutex);
    g_paths = make_paths(fs::absolute(root).lexically_normal(), frozen);
    return *g_paths;
}

const Paths& paths() {
    {
        std::lock_guard lock(g_mutex);
        // The lock is released before init_paths, which takes the same non-recursive mutex itself.
        if (g_paths) return *g_paths;
    }
    return init_paths();
}

bool is_frozen() { return paths().frozen; }

}  // namespace ostrel::core
