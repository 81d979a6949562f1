// Where everything lives. All of it sits beside the executable (ROOT); a run
// from a CMake build tree uses the source tree's top folder instead.
#pragma once

#include <filesystem>
#include <string>

namespace ostrel::core {

namespace fs = std::filesystem;

struct Paths {
    fs::path root;        // ROOT
    fs::path config_dir;  // ROOT/config
    fs::path data_dir;    // ROOT/data
    fs::path db_path;     // QUENBY_DB, else DATA_DIR/mail.db
    fs::path log_dir;     // DATA_DIR/logs
    fs::path report_dir;  // beside QUENBY_DB when set, else DATA_DIR/reports
    fs::path env_file;    // ROOT/.env
    bool frozen = false;  // true for an installed executable, false for a build-tree run
};

// Fixes the paths from the running executable and the QUENBY_DB found in the
// environment now (call before .env is loaded, so .env cannot move the store).
const Paths& init_paths();
// Same, for an explicit ROOT (tests, tools).
const Paths& init_paths_at(const fs::path& root, bool frozen = true);

// The paths fixed by the last init_paths*(); initialises from the executable
// on first use.
const Paths& paths();
bool is_frozen();

// The ROOT rule on its own: the executable's folder, or the source tree's top
// folder when the executable sits in a CMake build tree (a CMakeCache.txt in
// its folder or up to two folders above it).
struct RootInfo {
    fs::path root;
    bool frozen;
};
RootInfo root_for_executable(const fs::path& exe);

}  // namespace ostrel::core
