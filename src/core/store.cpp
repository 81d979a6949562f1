/*
 * Defines the store's layout and opens it ready for use. db() makes the folders, loads the body
 * key and opens the database. Unless up_to_date finds every expected object, migration column and
 * the encryption marker, it runs the schema script and then migrate, and finally switches to WAL.
 * migrate adds later columns and the attention index, rebuilds an older full-text layout, and
 * encrypts stored text once, noting that in meta. The schema's triggers keep messages_fts in step
 * with inserts, deletes, and updates of subject or summary.
 */
#include "core/store.h"

#include <filesystem>
#include <vector>

#include "core/body_crypto.h"
#include "core/log.h"
#include "core/paths.h"

namespace ostrel::core {

// Every statement uses IF NOT EXISTS, so the script adds only missing objects and never changes an
// existing table; new columns belong in MIGRATIONS. messages_fts is an external-content index that
// keeps no copy of the text, which is why the update and delete triggers must pass the old values
// in a 'delete' row.
const std::string_view SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY,
    account TEXT NOT NULL,
    folder TEXT NOT NULL DEFAULT 'INBOX',
    uid INTEGER NOT NULL,
    message_id TEXT,
    thread_id TEXT,
    dup_of INTEGER,
    from_addr TEXT,
    from_name TEXT,
    to_addr TEXT,
    subject TEXT,
    date_utc TEXT,
    size INTEGER,
    seen INTEGER DEFAULT 0,
    list_unsubscribe TEXT,
    snippet TEXT,
    category TEXT,
    importance INTEGER,
    needs_reply INTEGER,
    summary TEXT,
    alerted_at TEXT,
    replied INTEGER DEFAULT 0,
    fetched_at TEXT,
    summarized_at TEXT,
    digested_at TEXT,
    UNIQUE (account, folder, uid)
);
CREATE INDEX IF NOT EXISTS idx_messages_msgid ON messages(message_id);
CREATE INDEX IF NOT EXISTS idx_messages_thread ON messages(thread_id);
CREATE INDEX IF NOT EXISTS idx_messages_new ON messages(summarized_at) WHERE summarized_at IS NULL;
-- Copies of a message in other accounts, counted for every row of the attention queue.
CREATE INDEX IF NOT EXISTS idx_messages_dup ON messages(dup_of) WHERE dup_of IS NOT NULL;
-- Recent mail by date (the attention queue, the overview's last 30 days, the digest).
CREATE INDEX IF NOT EXISTS idx_messages_date ON messages(date_utc);
-- The overview's counters per account, read from the index alone.
CREATE INDEX IF NOT EXISTS idx_messages_account ON messages(account, seen, needs_reply) WHERE dup_of IS NULL;

CREATE TABLE IF NOT EXISTS state (
    account TEXT NOT NULL,
    folder TEXT NOT NULL,
    uidvalidity INTEGER,
    last_uid INTEGER DEFAULT 0,
    PRIMARY KEY (account, folder)
);

CREATE TABLE IF NOT EXISTS sender_stats (
    account TEXT NOT NULL,
    sender_addr TEXT NOT NULL,
    sender_domain TEXT,
    cnt INTEGER DEFAULT 0,
    unread INTEGER DEFAULT 0,
    first_date TEXT,
    last_date TEXT,
    total_size INTEGER DEFAULT 0,
    classification TEXT,
    list_unsubscribe TEXT,
    PRIMARY KEY (account, sender_addr)
);

CREATE TABLE IF NOT EXISTS unsub_decisions (
    id INTEGER PRIMARY KEY,
    account TEXT NOT NULL,
    sender_addr TEXT NOT NULL,
    decision TEXT NOT NULL,
    decided_at TEXT,
    executed_at TEXT,
    UNIQUE (account, sender_addr)
);

CREATE TABLE IF NOT EXISTS backlog_state (
    account TEXT PRIMARY KEY,
    pass_a_done INTEGER DEFAULT 0,
    pass_b_done INTEGER DEFAULT 0,
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT
);

CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY,
    account TEXT NOT NULL,
    ics_uid TEXT,
    summary TEXT,
    dtstart TEXT,
    dtend TEXT,
    location TEXT,
    organizer TEXT,
    msg_id INTEGER,
    created_at TEXT,
    UNIQUE (account, ics_uid)
);

CREATE TABLE IF NOT EXISTS sender_prefs (
    sender_addr TEXT PRIMARY KEY,
    pref TEXT NOT NULL,
    created_at TEXT
);

CREATE TABLE IF NOT EXISTS account_health (
    account TEXT PRIMARY KEY,
    last_ok TEXT,
    last_error TEXT,
    error_msg TEXT,
    fail_streak INTEGER NOT NULL DEFAULT 0,
    warned INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS saved_views (
    id INTEGER PRIMARY KEY,
    name TEXT UNIQUE NOT NULL,
    query TEXT,
    account TEXT,
    category TEXT,
    created_at TEXT
);

-- What left this machine: counts per day, service and host, never content.
CREATE TABLE IF NOT EXISTS ledger (
    day TEXT NOT NULL,
    service TEXT NOT NULL,
    host TEXT NOT NULL,
    local INTEGER NOT NULL DEFAULT 0,
    requests INTEGER NOT NULL DEFAULT 0,
    bytes_sent INTEGER NOT NULL DEFAULT 0,
    bytes_received INTEGER NOT NULL DEFAULT 0,
    prompt_tokens INTEGER NOT NULL DEFAULT 0,
    completion_tokens INTEGER NOT NULL DEFAULT 0,
    messages INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (day, service, host)
);

CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
    subject, summary, from_addr, from_name,
    content='messages', content_rowid='id'
);

CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN
    INSERT INTO messages_fts(rowid, subject, summary, from_addr, from_name)
    VALUES (new.id, new.subject, new.summary, new.from_addr, new.from_name);
END;

CREATE TRIGGER IF NOT EXISTS messages_au AFTER UPDATE OF subject, summary ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, subject, summary, from_addr, from_name)
    VALUES ('delete', old.id, old.subject, old.summary, old.from_addr, old.from_name);
    INSERT INTO messages_fts(rowid, subject, summary, from_addr, from_name)
    VALUES (new.id, new.subject, new.summary, new.from_addr, new.from_name);
END;

CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, subject, summary, from_addr, from_name)
    VALUES ('delete', old.id, old.subject, old.summary, old.from_addr, old.from_name);
END;
)SQL";

// Both readers reload a table's column list only when the table differs from the previous entry's,
// so keeping a table's entries together saves queries. A new entry makes up_to_date report every
// older store as stale, so the next db() adds the column.
const Migration MIGRATIONS[11] = {
    {"sender_stats", "sample_subjects", "TEXT"}, {"messages", "handled_at", "TEXT"},
    {"messages", "draft", "TEXT"},               {"messages", "labeled_at", "TEXT"},
    {"messages", "body_full", "TEXT"},           {"messages", "attachments", "TEXT"},
    {"events", "source", "TEXT"},                {"messages", "replied_at", "TEXT"},
    {"messages", "snoozed_until", "TEXT"},
    // The triage decision record (JSON) and the non-local model host that saw the text.
    {"messages", "decision", "TEXT"},            {"messages", "text_sent_to", "TEXT"},
};

namespace {

// Views count too; the answer is only whether a row came back.
bool table_exists(sql::Db& conn, std::string_view table) {
    return conn.query_int("SELECT 1 FROM sqlite_master WHERE type IN ('table','view') AND name = ?", table)
        .has_value();
}

std::vector<std::string> columns_of(sql::Db& conn, std::string_view table) {
    std::vector<std::string> cols;
    auto st = conn.prepare("SELECT name FROM pragma_table_info(?)");
    st.bind(1, table);
    while (st.step()) cols.push_back(st.text(0));
    return cols;
}

bool has_column(const std::vector<std::string>& cols, std::string_view name) {
    for (const auto& c : cols)
        if (c == name) return true;
    return false;
}

// NULL and text without the prefix both give false.
bool is_encrypted(const std::optional<std::string>& v) { return v && v->rfind(kEncPrefix, 0) == 0; }

}  // namespace

void apply_schema(sql::Db& conn) { conn.exec(SCHEMA); }

namespace {

// Names of everything the schema script creates.
constexpr std::string_view kSchemaObjects[] = {
    "messages", "idx_messages_msgid", "idx_messages_thread", "idx_messages_new", "idx_messages_dup", "idx_messages_date", "idx_messages_account", "idx_messages_attention", "state", "sender_stats",
    "unsub_decisions", "backlog_state", "meta", "events", "sender_prefs", "account_health", "saved_views",
    "ledger", "messages_fts", "messages_ai", "messages_au", "messages_ad"};

// True when the store already has every object, column and flag: then an
// open is a handful of reads and never waits for the write lock.
bool up_to_date(sql::Db& conn) {
    // found reaches the list's length only when every listed name turns up; extra objects, such as
    // the full-text index's backing tables, match nothing. The list includes
    // idx_messages_attention, which only migrate creates, so a store that never ran migrate is
    // stale.
    auto st = conn.prepare("SELECT name FROM sqlite_master");
    std::size_t found = 0;
    while (st.step()) {
        auto name = st.text(0);
        for (auto obj : kSchemaObjects)
            if (name == obj) ++found;
    }
    if (found != std::size(kSchemaObjects)) return false;
    std::string table;
    std::vector<std::string> cols;
    for (const auto& m : MIGRATIONS) {
        if (m.table != table) {
            table = std::string(m.table);
            cols = columns_of(conn, m.table);
        }
        if (!has_column(cols, m.column)) return false;
    }
    // A snippet column marks the older full-text layout that migrate rebuilds, so its presence
    // forces a migration.
    if (has_column(columns_of(conn, "messages_fts"), "snippet")) return false;
    // The marker exists only after migrate's encryption step has committed.
    return conn.query_int("SELECT 1 FROM meta WHERE key = 'bodies_encrypted'").has_value();
}

}  // namespace

void migrate(sql::Db& conn) {
    // One immediate transaction covers all three steps, so a failure anywhere rolls back
    // everything, the marker included, and the next open tries again. Taking the write lock up
    // front waits under the connection's busy timeout.
    sql::Transaction tx(conn);

    // 1. Columns added by later releases. Names come from the table above, never from outside.
    std::string current_table;
    std::vector<std::string> cols;
    for (const auto& m : MIGRATIONS) {
        if (m.table != current_table) {
            current_table = std::string(m.table);
            // A missing table gives an empty list, and the empty check below then skips that
            // table's entries rather than altering it.
            cols = table_exists(conn, m.table) ? columns_of(conn, m.table) : std::vector<std::string>{};
        }
        if (cols.empty() || has_column(cols, m.column)) continue;
        conn.exec("ALTER TABLE " + std::string(m.table) + " ADD COLUMN " + std::string(m.column) + " " +
                  std::string(m.type));
        cols.emplace_back(m.column);
    }

    // The attention queue's candidates by date: the queue walks only mail that can be in it.
    // Here rather than in the schema script, since handled_at is a later column.
    conn.exec(
        "CREATE INDEX IF NOT EXISTS idx_messages_attention ON messages(date_utc) WHERE dup_of IS NULL "
        "AND handled_at IS NULL AND (importance >= 3 OR needs_reply = 1) AND category IS NOT NULL "
        "AND category NOT IN ('newsletter', 'spam')");

    // 2. An older release indexed the stored text; its FTS layout has a snippet column.
    if (has_column(columns_of(conn, "messages_fts"), "snippet")) {
        // The triggers that write to messages_fts are dropped along with it. apply_schema then
        // recreates the table and triggers in the current layout, and 'rebuild' refills the index
        // from messages.
        conn.exec(
            "DROP TRIGGER IF EXISTS messages_ai; DROP TRIGGER IF EXISTS messages_au;"
            "DROP TRIGGER IF EXISTS messages_ad; DROP TABLE IF EXISTS messages_fts;");
        apply_schema(conn);
        conn.exec("INSERT INTO messages_fts(messages_fts) VALUES ('rebuild')");
    }

    // 3. One-time encryption of stored text written by releases before encryption.
    if (!conn.query_int("SELECT 1 FROM meta WHERE key = 'bodies_encrypted'")) {
        struct Row {
            std::int64_t id;
            std::optional<std::string> snippet, draft;
        };
        // All rows are read before any update, so the scan never walks rows that this loop is
        // changing.
        std::vector<Row> rows;
        // Selects rows with a stored value not starting with 'enc1:'; is_encrypted then checks
        // each field again, so already-encrypted fields are left as they are.
        auto st = conn.prepare(
            "SELECT id, snippet, draft FROM messages WHERE "
            "(snippet IS NOT NULL AND substr(snippet, 1, 5) <> 'enc1:') OR "
            "(draft IS NOT NULL AND substr(draft, 1, 5) <> 'enc1:')");
        while (st.step()) rows.push_back({st.integer("id"), st.opt_text("snippet"), st.opt_text("draft")});
        auto upd = conn.prepare("UPDATE messages SET snippet = ?, draft = ? WHERE id = ?");
        for (auto& r : rows) {
            if (r.snippet && !is_encrypted(r.snippet)) r.snippet = enc_body(*r.snippet);
            if (r.draft && !is_encrypted(r.draft)) r.draft = enc_body(*r.draft);
            // Reset before each row; an empty optional binds as NULL, so a NULL field stays NULL.
            upd.reset();
            upd.bind_all(r.snippet, r.draft, r.id);
            upd.run();
        }
        conn.run("INSERT OR REPLACE INTO meta(key, value) VALUES ('bodies_encrypted', ?)", utcnow());
    }

    tx.commit();
}

sql::Db db() {
    const auto& p = paths();
    std::error_code ec;
    // Errors from creating folders are ignored; a folder that cannot be made shows up as the open
    // failing below.
    std::filesystem::create_directories(p.data_dir, ec);
    load_body_key();  // before the store is touched: a foreign key must change nothing
    // A QUENBY_DB store may lie outside the data folder, so its own folder is made too.
    if (p.db_path.has_parent_path()) std::filesystem::create_directories(p.db_path.parent_path(), ec);
    sql::Db conn(p.db_path);
    // Set before the schema check, so a migration waits up to 30 seconds for other processes'
    // locks instead of failing at once.
    conn.busy_timeout(30'000);
    // Lets a current store open with reads only; otherwise both steps run, each skipping what is
    // already present.
    if (!up_to_date(conn)) {
        apply_schema(conn);
        migrate(conn);
    }
    // WAL lets readers go on while one process writes. The mode is stored in the database file, so
    // setting it on later opens changes nothing.
    conn.exec("PRAGMA journal_mode=WAL");
    // With WAL this keeps the store consistent on a crash or power loss and
    // saves an fsync per commit (the fetch and the triage commit often); at
    // worst the last commits before a power cut are lost, and the next poll
    // fetches or classifies those messages again.
    conn.exec("PRAGMA synchronous=NORMAL");
    return conn;
}

}  // namespace ostrel::core
