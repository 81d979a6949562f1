// The mail store: one SQLite file shared by every process. This module owns
// the schema, its migrations, opening a connection, and the release number.
//
// Concurrency: every process (and every dashboard request) opens its own
// connection with db() and closes it when done. WAL lets readers run beside
// one writer; a writer waits up to 30 s for another (then SQLITE_BUSY).
#pragma once

#include <string_view>

#include "core/sqlite.h"

namespace ostrel::core {

// The release number ("1.4.0"), defined alone in version.cpp so that a test
// build can link the same code under another number.
extern const std::string_view VERSION;

// Every table, index, the FTS table and its three triggers, each created only
// when missing.
extern const std::string_view SCHEMA;

struct Migration {
    std::string_view table;
    std::string_view column;
    std::string_view type;
};
// Columns added to older stores, in order (a new store gets them this way too).
extern const Migration MIGRATIONS[11];

// Opens the store at DB_PATH: creates DATA_DIR, loads (or creates) the body
// key, opens with a 30 s busy time-out, runs the schema script and the
// migrations, switches to WAL. Throws platform::ProtectError ("DPAPI operation
// failed") when body.key exists but cannot be unprotected — before the store
// file is created or touched — and sql::Error for SQLite failures.
sql::Db db();

// The same steps on an already open connection (used by db() and tests).
void apply_schema(sql::Db& conn);
void migrate(sql::Db& conn);

}  // namespace ostrel::core
