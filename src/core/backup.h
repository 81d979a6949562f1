// Backup archives: DATA_DIR/backups/ostrel-backup-YYYYMMDD-HHMM.zip (local
// time), holding a consistent snapshot of the store, the configuration, the
// protected .env, the body key and calendar tokens. The five newest are kept.
#pragma once

#include <filesystem>

namespace ostrel::core {

inline constexpr int kBackupsKept = 5;

// Writes a new archive and returns its path. Throws on any failure (the
// caller logs or reports it); a failed archive is not left behind.
std::filesystem::path make_backup();

}  // namespace ostrel::core
