/*
 * Tests the mail store opened through the CoreTest fixture's db(), which creates or migrates
 * data/mail.db and the data/body.key body key under root(). The fixture helpers insert rows, run
 * full-text queries and read column lists and the schema, so the layout can be compared by name
 * and order. The tests check the current layout, the triggers that keep messages_fts in step with
 * messages, a one-time migration of an older store, encryption of body columns with an "enc1:"
 * prefix, refusal of a body key sealed for another data home, and concurrent writers in separate
 * processes.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/body_crypto.h"
#include "core/store.h"
#include "core_fixture.h"
#include "platform/protect.h"

namespace {
using namespace ostrel::core;
using ostrel::sql::Db;

class Store : public coretest::CoreTest {
  protected:
    // Every row gets the same account, folder and sender, so a search for the sender matches all
    // inserted rows; the returned rowid is also the row's messages_fts rowid.
    std::int64_t insert(Db& c, int uid, const std::string& subject, const std::string& summary = "") {
        c.run("INSERT INTO messages(account, folder, uid, subject, summary, from_addr, from_name) "
              "VALUES ('acct', 'INBOX', ?, ?, ?, 'sender@example.com', 'Sender')",
              uid, subject, summary);
        return c.last_insert_rowid();
    }
    std::vector<std::int64_t> fts(Db& c, const std::string& query) {
        std::vector<std::int64_t> ids;
        // Ordering by rowid makes the result directly comparable with an expected vector.
        auto st = c.prepare("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ? ORDER BY rowid");
        st.bind(1, query);
        while (st.step()) ids.push_back(st.integer(0));
        return ids;
    }
    std::vector<std::string> columns(Db& c, const std::string& table) {
        std::vector<std::string> cols;
        auto st = c.prepare("SELECT name FROM pragma_table_info(?)");
        st.bind(1, table);
        while (st.step()) cols.push_back(st.text(0));
        return cols;
    }
    // Includes each object's SQL text, ordered by name, so any change to a table, index or trigger
    // shows up as a difference in the dump.
    std::string schema_dump(Db& c) {
        std::string out;
        auto st = c.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY name");
        while (st.step()) out += st.text(0) + " " + st.text(1) + " " + st.text(2) + "\n";
        return out;
    }
};

TEST_F(Store, NewStoreHasTheCurrentLayout) {
    auto c = db();
    auto cols = columns(c, "messages");
    // Takes the last nine columns, which assumes the table has at least nine.
    std::vector<std::string> tail(cols.end() - 9, cols.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"handled_at", "draft", "labeled_at", "body_full", "attachments",
                                              "replied_at", "snoozed_until", "decision", "text_sent_to"}));
    EXPECT_EQ(columns(c, "messages_fts"), (std::vector<std::string>{"subject", "summary", "from_addr", "from_name"}));
    EXPECT_EQ(columns(c, "sender_stats").back(), "sample_subjects");
    EXPECT_EQ(columns(c, "events").back(), "source");
    // Checks that the store uses write-ahead logging, which the concurrent writer test depends on.
    EXPECT_EQ(c.query_text("PRAGMA journal_mode"), "wal");
    EXPECT_TRUE(c.query_text("SELECT value FROM meta WHERE key='bodies_encrypted'"));
    EXPECT_TRUE(std::filesystem::exists(root() / "data/body.key"));
    EXPECT_EQ(VERSION, "1.4.0");
}

TEST_F(Store, FtsFollowsSubjectAndSummaryOnly) {
    auto c = db();
    auto id = insert(c, 1, "quarterly invoice", "pay it");
    insert(c, 2, "lunch", "");
    EXPECT_EQ(fts(c, "invoice"), std::vector<std::int64_t>{id});
    // "sender" appears in from_addr and from_name of both rows, and the two ids are consecutive.
    EXPECT_EQ(fts(c, "sender"), (std::vector<std::int64_t>{id, id + 1}));

    // Counts row changes since the connection opened; the difference around an update shows
    // whether an FTS trigger ran.
    auto fts_changes = [&] { return c.query_int("SELECT total_changes()").value(); };
    auto before = fts_changes();
    // seen and category are outside the index, so updating them must not touch messages_fts.
    c.run("UPDATE messages SET seen = 1, category = 'money' WHERE id = ?", id);
    EXPECT_EQ(fts_changes() - before, 1);  // only the row itself: no trigger fired

    c.run("UPDATE messages SET summary = 'refund pending' WHERE id = ?", id);
    EXPECT_EQ(fts(c, "refund"), std::vector<std::int64_t>{id});
    EXPECT_TRUE(fts(c, "pay").empty());
    c.run("DELETE FROM messages WHERE id = ?", id);
    EXPECT_TRUE(fts(c, "invoice").empty());
    // The integrity-check command raises an error if the index disagrees with messages, which
    // makes exec throw and the test fail.
    c.exec("INSERT INTO messages_fts(messages_fts) VALUES ('integrity-check')");
}

// A store as an older release left it: no late columns, plain text, the FTS
// table over the stored text.
void build_old_store(const std::filesystem::path& path) {
    // This old schema indexes snippet instead of summary and from_name. uid 1 has plain text in
    // snippet and a word only in summary, uid 2 has a NULL snippet, and uid 3 has an empty one.
    Db c(path);
    c.exec(R"SQL(
CREATE TABLE messages (id INTEGER PRIMARY KEY, account TEXT NOT NULL, folder TEXT NOT NULL DEFAULT 'INBOX',
  uid INTEGER NOT NULL, message_id TEXT, thread_id TEXT, dup_of INTEGER, from_addr TEXT, from_name TEXT,
  to_addr TEXT, subject TEXT, date_utc TEXT, size INTEGER, seen INTEGER DEFAULT 0, list_unsubscribe TEXT,
  snippet TEXT, category TEXT, importance INTEGER, needs_reply INTEGER, summary TEXT, alerted_at TEXT,
  replied INTEGER DEFAULT 0, fetched_at TEXT, summarized_at TEXT, digested_at TEXT, UNIQUE (account, folder, uid));
CREATE TABLE sender_stats (account TEXT NOT NULL, sender_addr TEXT NOT NULL, sender_domain TEXT, cnt INTEGER DEFAULT 0,
  unread INTEGER DEFAULT 0, first_date TEXT, last_date TEXT, total_size INTEGER DEFAULT 0, classification TEXT,
  list_unsubscribe TEXT, PRIMARY KEY (account, sender_addr));
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE events (id INTEGER PRIMARY KEY, account TEXT NOT NULL, ics_uid TEXT, summary TEXT, dtstart TEXT,
  dtend TEXT, location TEXT, organizer TEXT, msg_id INTEGER, created_at TEXT, UNIQUE (account, ics_uid));
CREATE VIRTUAL TABLE messages_fts USING fts5(subject, snippet, from_addr, content='messages', content_rowid='id');
CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, subject, snippet, from_addr) VALUES (new.id, new.subject, new.snippet, new.from_addr);
END;
CREATE TRIGGER messages_au AFTER UPDATE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, subject, snippet, from_addr) VALUES ('delete', old.id, old.subject, old.snippet, old.from_addr);
  INSERT INTO messages_fts(rowid, subject, snippet, from_addr) VALUES (new.id, new.subject, new.snippet, new.from_addr);
END;
CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, subject, snippet, from_addr) VALUES ('delete', old.id, old.subject, old.snippet, old.from_addr);
END;
INSERT INTO messages(account, uid, subject, summary, from_addr, snippet) VALUES ('a', 1, 'budget', 'numbers inside', 'x@y.example', 'plain body one');
INSERT INTO messages(account, uid, subject, summary, from_addr, snippet) VALUES ('a', 2, 'hello', NULL, 'z@y.example', NULL);
INSERT INTO messages(account, uid, subject, from_addr, snippet) VALUES ('a', 3, 'empty', 'e@y.example', '');
)SQL");
}

TEST_F(Store, MigratesAnOlderReleaseExactlyOnce) {
    // Places the old database at the path db() opens, so the first db() call migrates it.
    std::filesystem::create_directories(root() / "data");
    build_old_store(root() / "data/mail.db");
    std::string dump_after_first;
    {
        auto c = db();
        for (const char* col : {"handled_at", "draft", "body_full", "snoozed_until", "decision", "text_sent_to"}) {
            auto cols = columns(c, "messages");
            EXPECT_NE(std::find(cols.begin(), cols.end(), col), cols.end()) << col;
        }
        EXPECT_EQ(columns(c, "sender_stats").back(), "sample_subjects");
        EXPECT_EQ(columns(c, "messages_fts"), (std::vector<std::string>{"subject", "summary", "from_addr", "from_name"}));
        // "numbers" appears only in summary, which the old index lacked, so a hit shows the index
        // was rebuilt; rowid 1 is uid 1, the first insert.
        EXPECT_EQ(fts(c, "numbers"), std::vector<std::int64_t>{1});  // rebuilt from messages
        EXPECT_TRUE(fts(c, "plain").empty());                        // stored text no longer indexed

        auto snippet = c.query_text("SELECT snippet FROM messages WHERE uid = 1").value();
        // rfind with position 0 is a starts-with test for the encryption prefix.
        EXPECT_EQ(snippet.rfind("enc1:", 0), 0u);
        EXPECT_EQ(dec_body(snippet), "plain body one");
        // NULL and empty snippets keep their values and do not become encrypted text.
        EXPECT_FALSE(c.query_text("SELECT snippet FROM messages WHERE uid = 2"));
        EXPECT_EQ(c.query_text("SELECT snippet FROM messages WHERE uid = 3"), "");
        EXPECT_TRUE(c.query_text("SELECT value FROM meta WHERE key = 'bodies_encrypted'"));
        EXPECT_TRUE(c.query_int("SELECT 1 FROM sqlite_master WHERE name = 'saved_views'"));
        // Mail classified before the upgrade has no decision record and never left for a model as far as we know.
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM messages WHERE decision IS NOT NULL OR text_sent_to IS NOT NULL"), 0);
        EXPECT_EQ(columns(c, "ledger"),
                  (std::vector<std::string>{"day", "service", "host", "local", "requests", "bytes_sent", "bytes_received",
                                            "prompt_tokens", "completion_tokens", "messages"}));
        // The second db() below must leave this dump unchanged, which shows migration steps do not
        // run again.
        dump_after_first = schema_dump(c);
        c.exec("INSERT INTO messages_fts(messages_fts) VALUES ('integrity-check')");
    }
    auto c = db();
    EXPECT_EQ(schema_dump(c), dump_after_first);
    auto snippet = c.query_text("SELECT snippet FROM messages WHERE uid = 1").value();
    EXPECT_EQ(dec_body(snippet), "plain body one");
    // Searching from position 1 finds no second prefix, so the first value was not wrapped again.
    EXPECT_EQ(snippet.find("enc1:", 1), std::string::npos);  // not encrypted twice
}

TEST_F(Store, EncryptionPassTouchesOnlyPlainValues) {
    std::string already;
    {
        auto c = db();
        already = enc_body("secret snippet");
        // The snippet is already encrypted and the draft is plain; deleting the marker makes the
        // next open run the encryption pass over this row.
        c.run("INSERT INTO messages(account, uid, snippet, draft) VALUES ('a', 1, ?, 'plain draft')", already);
        c.exec("DELETE FROM meta WHERE key = 'bodies_encrypted'");  // as if written before the pass
    }
    auto c = db();
    auto st = c.prepare("SELECT snippet, draft FROM messages WHERE uid = 1");
    ASSERT_TRUE(st.step());
    // The value that was already encrypted must come back unchanged byte for byte.
    EXPECT_EQ(st.text("snippet"), already);
    EXPECT_EQ(dec_body(st.text("draft")), "plain draft");
}

TEST_F(Store, BodyValues) {
    auto c = db();
    // Empty strings and nullopt pass through unchanged, text without the prefix decodes to itself,
    // and a prefixed value that cannot be decrypted maps to kUndecryptable instead of throwing.
    EXPECT_EQ(enc_body(""), "");
    EXPECT_FALSE(enc_body_opt(std::nullopt));
    EXPECT_FALSE(dec_body_opt(std::nullopt));
    EXPECT_EQ(dec_body("hello"), "hello");
    EXPECT_EQ(dec_body("enc1:"), kUndecryptable);
    EXPECT_EQ(dec_body("enc1:gAAAAAdamaged"), kUndecryptable);
    const std::string text = "Grüße 日本語\r\nline two";
    EXPECT_EQ(dec_body(enc_body(text)), text);
}

TEST_F(Store, ForeignBodyKeyFailsWithoutTouchingAnything) {
    {
        testsupport::TempDir other;
        // The body key is sealed while XDG_DATA_HOME points at another directory, so it is sealed
        // with that directory's user key and not the one db() uses afterwards.
        testsupport::EnvGuard xdg("XDG_DATA_HOME", other.path().string());
        std::filesystem::create_directories(root() / "data");
        testsupport::write_file(root() / "data/body.key", ostrel::platform::protect("not for this user"));
    }
    try {
        db();
        FAIL() << "opened with a foreign key";
    } catch (const ostrel::platform::ProtectError& e) {
        EXPECT_STREQ(e.what(), "DPAPI operation failed");
    }
    // Opening fails before the database file is created.
    EXPECT_FALSE(std::filesystem::exists(root() / "data/mail.db"));
}

TEST_F(Store, ConcurrentWriterProcessesLoseNothing) {
    // The parent creates the store and key before forking, so the children only open them and do
    // not race to create them.
    db();  // create the store and key first, as any earlier run would have
    constexpr int kProcs = 6, kRows = 150;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        // Each child opens a new connection for every row and commits an insert and a counter
        // increment together. On an exception it reports and exits with 1, and _exit leaves
        // without running atexit handlers in the forked copy.
        if (pid == 0) {
            int rc = 0;
            try {
                // Short transactions, like the fetch's per-chunk commits.
                for (int i = 0; i < kRows; ++i) {
                    auto c = db();
                    ostrel::sql::Transaction tx(c);
                    c.run("INSERT INTO messages(account, uid, subject, snippet) VALUES (?, ?, ?, ?)",
                          "proc" + std::to_string(p), i, "s" + std::to_string(i), enc_body("body"));
                    // Increments the counter inside the same transaction, so the final value
                    // equals the number of commits: 6 * 150 = 900.
                    c.run("INSERT INTO meta(key, value) VALUES ('counter', 1) "
                          "ON CONFLICT(key) DO UPDATE SET value = value + 1");
                    tx.commit();
                }
            } catch (const std::exception& e) {
                fprintf(stderr, "writer %d: %s\n", p, e.what());
                rc = 1;
            }
            _exit(rc);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int status = 0;
        waitpid(k, &status, 0);
        // Every child must have exited normally with status 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto c = db();
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM messages"), kProcs * kRows);
    EXPECT_EQ(c.query_int("SELECT value FROM meta WHERE key = 'counter'"), kProcs * kRows);
    // 900 distinct account/uid pairs means no row was written twice.
    EXPECT_EQ(c.query_int("SELECT COUNT(DISTINCT account || '/' || uid) FROM messages"), kProcs * kRows);
}

}  // namespace
