// Thin RAII layer over SQLite: a connection, prepared statements with bound
// values (SQL is never pasted together from values), rows read by column
// name, and a transaction guard.
#pragma once

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ostrel::sql {

class Error : public std::runtime_error {
  public:
    Error(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }
    bool busy() const { return (code_ & 0xff) == SQLITE_BUSY || (code_ & 0xff) == SQLITE_LOCKED; }

  private:
    int code_;
};

struct Null {};
inline constexpr Null null{};

class Stmt {
  public:
    Stmt(sqlite3* db, std::string_view sql);
    ~Stmt();
    Stmt(Stmt&& o) noexcept;
    Stmt& operator=(Stmt&&) = delete;
    Stmt(const Stmt&) = delete;

    // Binds by 1-based position.
    template <std::integral T>
    Stmt& bind(int idx, T v) {
        return bind_int64(idx, static_cast<std::int64_t>(v));
    }
    Stmt& bind_int64(int idx, std::int64_t v);
    Stmt& bind(int idx, double v);
    Stmt& bind(int idx, std::string_view v);
    Stmt& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
    Stmt& bind(int idx, const char* v) { return v ? bind(idx, std::string_view(v)) : bind(idx, null); }
    Stmt& bind(int idx, Null);
    template <typename T>
    Stmt& bind(int idx, const std::optional<T>& v) {
        return v ? bind(idx, *v) : bind(idx, null);
    }
    Stmt& bind_blob(int idx, std::string_view bytes);

    template <typename... Args>
    Stmt& bind_all(Args&&... args) {
        int idx = 0;
        (bind(++idx, std::forward<Args>(args)), ...);
        return *this;
    }

    // True when a row is ready; false when done. Throws Error.
    bool step();
    void reset();
    // Runs to completion, ignoring rows.
    void run();

    int column_count() const;
    int column_index(std::string_view name) const;  // throws when absent
    bool has_column(std::string_view name) const;
    bool is_null(int col) const;
    int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL
    bool is_null(std::string_view name) const { return is_null(column_index(name)); }
    std::int64_t integer(int col) const;
    std::int64_t integer(std::string_view name) const { return integer(column_index(name)); }
    double real(int col) const;
    std::string text(int col) const;  // "" for NULL
    std::string text(std::string_view name) const { return text(column_index(name)); }
    std::optional<std::string> opt_text(int col) const;
    std::optional<std::string> opt_text(std::string_view name) const { return opt_text(column_index(name)); }
    std::optional<std::int64_t> opt_integer(int col) const;
    std::optional<std::int64_t> opt_integer(std::string_view name) const { return opt_integer(column_index(name)); }
    std::string column_name(int col) const;

  private:
    void check_bind(int rc, int idx);
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    mutable std::unordered_map<std::string, int> names_;
};

class Db {
  public:
    Db() = default;
    explicit Db(const std::filesystem::path& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ~Db();
    Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}
    Db& operator=(Db&& o) noexcept;
    Db(const Db&) = delete;

    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

    void exec(std::string_view sql);  // one or more statements, no values
    Stmt prepare(std::string_view sql) const { return Stmt(db_, sql); }

    // A prepared statement kept for the life of the connection and reset for
    // each use: the same SQL run per message is parsed once.
    Stmt& cached(std::string_view sql);

    // Runs one statement with bound values.
    template <typename... Args>
    void run(std::string_view sql, Args&&... args) {
        Reset st(cached(sql));
        st->bind_all(std::forward<Args>(args)...);
        st->run();
    }
    // First column of the first row, or nullopt.
    template <typename... Args>
    std::optional<std::int64_t> query_int(std::string_view sql, Args&&... args) {
        Reset st(cached(sql));
        st->bind_all(std::forward<Args>(args)...);
        if (!st->step()) return std::nullopt;
        return st->opt_integer(0);
    }
    template <typename... Args>
    std::optional<std::string> query_text(std::string_view sql, Args&&... args) {
        Reset st(cached(sql));
        st->bind_all(std::forward<Args>(args)...);
        if (!st->step()) return std::nullopt;
        return st->opt_text(0);
    }

    std::int64_t last_insert_rowid() const;
    int changes() const;
    void busy_timeout(int ms);
    void close();

  private:
    // Resets a cached statement when its use ends, so it holds no lock.
    struct Reset {
        Stmt& st;
        explicit Reset(Stmt& s) : st(s) {}
        ~Reset() { st.reset(); }
        Stmt* operator->() { return &st; }
    };
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Stmt>> cache_;
};

// BEGIN IMMEDIATE on construction, ROLLBACK unless commit() was called.
class Transaction {
  public:
    explicit Transaction(Db& db, bool immediate = true);
    ~Transaction();
    void commit();
    Transaction(const Transaction&) = delete;

  private:
    Db& db_;
    bool done_ = false;
};

}  // namespace ostrel::sql
