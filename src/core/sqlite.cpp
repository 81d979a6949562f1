/*
 * Turns every failing SQLite call into an Error carrying a result code and SQLite's message,
 * placed after the name of the step that failed. Db owns one connection and a cache of prepared
 * statements keyed by their SQL. Stmt owns one prepared statement and maps column names to indexes
 * on the first lookup. Transaction runs BEGIN, COMMIT and ROLLBACK through Db::exec.
 */
#include "core/sqlite.h"

namespace ostrel::sql {
namespace {
// With a connection, the message and extended code come from it; without one, the bare result code
// is turned into text instead.
[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
    std::string msg(what);
    msg += ": ";
    msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw Error(db ? sqlite3_extended_errcode(db) : rc, msg);
}
}  // namespace

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    // The explicit length means the SQL need not end in a null; only the first statement is
    // compiled, since the tail pointer is dropped.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(db, rc, "prepare");
}

Stmt::~Stmt() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), names_(std::move(o.names_)) {}

void Stmt::check_bind(int rc, int idx) {
    if (rc != SQLITE_OK) fail(db_, rc, "bind parameter " + std::to_string(idx));
}

Stmt& Stmt::bind_int64(int idx, std::int64_t v) {
    check_bind(sqlite3_bind_int64(stmt_, idx, v), idx);
    return *this;
}
Stmt& Stmt::bind(int idx, double v) {
    check_bind(sqlite3_bind_double(stmt_, idx, v), idx);
    return *this;
}
Stmt& Stmt::bind(int idx, std::string_view v) {
    check_bind(sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8), idx);
    return *this;
}
Stmt& Stmt::bind(int idx, Null) {
    check_bind(sqlite3_bind_null(stmt_, idx), idx);
    return *this;
}
Stmt& Stmt::bind_blob(int idx, std::string_view bytes) {
    check_bind(sqlite3_bind_blob64(stmt_, idx, bytes.data(), bytes.size(), SQLITE_TRANSIENT), idx);
    return *this;
}

bool Stmt::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any other code, such as busy or a constraint error, throws; fail never returns.
    fail(db_, rc, "step");
}

void Stmt::reset() {
    // Clearing the bindings too means a later use that binds fewer values sees NULL, not stale
    // ones.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

void Stmt::run() {
    while (step()) {
    }
}

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }

bool Stmt::has_column(std::string_view name) const {
    // The map is built on the first lookup; with duplicate column names, emplace keeps the first
    // index.
    if (names_.empty())
        for (int i = 0; i < column_count(); ++i) names_.emplace(sqlite3_column_name(stmt_, i), i);
    return names_.count(std::string(name)) > 0;
}

int Stmt::column_index(std::string_view name) const {
    if (!has_column(name)) throw Error(SQLITE_RANGE, "no column named " + std::string(name));
    return names_.find(std::string(name))->second;
}

std::string Stmt::column_name(int col) const { return sqlite3_column_name(stmt_, col); }
bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int Stmt::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
std::int64_t Stmt::integer(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Stmt::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

std::optional<std::int64_t> Stmt::opt_integer(int col) const {
    if (is_null(col)) return std::nullopt;
    return integer(col);
}

Db::Db(const std::filesystem::path& path, int flags) {
    // NOMUTEX drops SQLite's per-connection locking, so one Db must never be used by two threads
    // at once.
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = "Could not open database \"" + path.string() + "\": " +
                          (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        // SQLite may return a handle even when opening fails, so it is closed here before
        // throwing.
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
        throw Error(rc, msg);
    }
    sqlite3_extended_result_codes(db_, 1);
}

Db::~Db() { close(); }

Db& Db::operator=(Db&& o) noexcept {
    if (this != &o) {
        close();
        db_ = std::exchange(o.db_, nullptr);
        cache_ = std::move(o.cache_);
    }
    return *this;
}

void Db::close() {
    cache_.clear();  // statements first: the connection closes only without them
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

// The key is the exact SQL text, so SQL that differs only in whitespace is prepared separately.
// The reference stays valid until close, because each Stmt sits behind a unique_ptr that rehashing
// does not move.
Stmt& Db::cached(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it != cache_.end()) return *it->second;
    auto st = std::make_unique<Stmt>(db_, sql);
    auto& ref = *st;
    cache_.emplace(std::string(sql), std::move(st));
    return ref;
}

void Db::exec(std::string_view sql) {
    std::string s(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw Error(sqlite3_extended_errcode(db_), "exec: " + msg);
    }
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Db::changes() const { return sqlite3_changes(db_); }
void Db::busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

Transaction::Transaction(Db& db, bool immediate) : db_(db) { db_.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); }

Transaction::~Transaction() {
    if (!done_) {
        try {
            // A failed rollback is swallowed because a destructor must not throw, often while
            // unwinding from the error that skipped commit.
            db_.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    // done_ is set only after COMMIT succeeds, so a failed commit is still rolled back by the
    // destructor.
    done_ = true;
}

}  // namespace ostrel::sql
