// Every stored row of a first sync, in a stable order, with encrypted columns
// decrypted: two dumps of the same mailbox compare byte for byte whatever the
// sync's internals. Left out, as they hold the time of the run: messages.fetched_at,
// events.created_at, account_health.last_ok and last_error, and state.uidvalidity
// (a fresh Dovecot takes it from the clock). The FTS index is
// checked against its content table (integrity-check) rather than printed.
//
//   bench_store_dump sync CORPUS COUNT OUT   seed a private Dovecot, sync it, dump to OUT
//   bench_store_dump dump ROOT               dump the store of an install folder
// CORPUS: tests (the sync test's 450-message shape), bench, mixed, realworld.
// Run as root (Dovecot's mail processes switch users).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>

#include <sqlite3.h>

#include "bench_account.h"
#include "core/body_crypto.h"
#include "core/paths.h"
#include "core/store.h"
#include "corpus.h"
#include "mail/fetch/fetch.h"
#include "peers/dovecot.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

// Bytes outside printable ASCII and UTF-8 stay as they are; only what would
// break the line format is escaped.
std::string escaped(const std::string& v) {
    std::string out;
    for (unsigned char c : v) {
        if (c == '\\' || c == '|' || c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void dump_table(ostrel::sql::Db& conn, std::ostream& out, const std::string& table, const std::string& order,
                const std::set<std::string>& skip) {
    static const std::set<std::string> encrypted = {"snippet", "draft", "body_full"};
    auto st = conn.prepare("SELECT * FROM " + table + " ORDER BY " + order);
    std::size_t rows = 0;
    while (st.step()) {
        out << table;
        for (int col = 0; col < st.column_count(); ++col) {
            std::string name = st.column_name(col);
            if (skip.count(name)) continue;
            out << '|' << name << '=';
            switch (st.column_type(col)) {
                case SQLITE_NULL: out << "NULL"; break;
                case SQLITE_INTEGER: out << st.integer(col); break;
                default: {
                    std::string v = st.text(col);
                    if (encrypted.count(name)) v = "dec:" + ostrel::core::dec_body(v);
                    out << '"' << escaped(v) << '"';
                }
            }
        }
        out << '\n';
        ++rows;
    }
    out << "# " << table << ": " << rows << " rows\n";
}

void dump(ostrel::sql::Db& conn, std::ostream& out) {
    dump_table(conn, out, "messages", "account, folder, uid", {"fetched_at"});
    dump_table(conn, out, "state", "account, folder", {"uidvalidity"});  // Dovecot picks it from the clock
    dump_table(conn, out, "sender_stats", "account, sender_addr", {});
    dump_table(conn, out, "events", "account, ics_uid", {"created_at"});
    dump_table(conn, out, "account_health", "account", {"last_ok", "last_error"});
    conn.run("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)");  // throws when off
    out << "# messages_fts: integrity-check ok\n";
}

std::string corpus_message(const std::string& corpus, int i) {
    if (corpus == "tests")  // the sync test's mailbox, UIDs from 1
        return "Message-ID: <big" + std::to_string(i + 1) +
               "@x>\r\nFrom: Sender <sender@example.test>\r\nTo: someone@example.test\r\nSubject: Message " +
               std::to_string(i + 1) + "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nbody\r\n";
    if (corpus == "bench") return benchcorpus::message(i);
    if (corpus == "mixed") return benchcorpus::mixed_message(i);
    if (corpus == "realworld") return benchcorpus::realworld_message(i);
    throw std::runtime_error("unknown corpus " + corpus);
}

int sync_and_dump(const std::string& corpus, int count, const fs::path& out_file) {
    testsupport::TempDir work("ostrel-store-dump");
    setenv("XDG_DATA_HOME", (work.path() / "xdg").c_str(), 1);
    unsetenv("QUENBY_DB");
    testpeers::DovecotOptions opts;
    opts.users = {{"dump", "pw-dump"}};
    testpeers::Dovecot dovecot(opts);
    std::vector<testpeers::SeedMessage> seed;
    for (int i = 0; i < count; ++i)
        seed.push_back({corpus_message(corpus, i), corpus == "tests" ? (i + 1) % 3 == 0 : i % 2 == 0});
    dovecot.seed("dump", "INBOX", seed);

    ostrel::core::init_paths_at(work.path() / "root");
    setenv("QUENBY_PW_DUMP", "pw-dump", 1);
    auto conn = ostrel::core::db();
    auto a = benchcorpus::loopback_account("dump", dovecot.plain_port());
    double secs = 0;
    int n = 0;
    {
        benchcorpus::QuietStdout quiet;
        auto start = std::chrono::steady_clock::now();
        n = ostrel::fetch::fetch_account(conn, a);
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::ofstream out(out_file, std::ios::binary);
    dump(conn, out);
    std::printf("%s %d: %d new in %.2f s, dump in %s\n", corpus.c_str(), count, n, secs, out_file.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "sync" && argc == 5) return sync_and_dump(argv[2], std::atoi(argv[3]), argv[4]);
        if (mode == "dump" && argc == 3) {
            ostrel::core::init_paths_at(argv[2]);
            auto conn = ostrel::core::db();
            dump(conn, std::cout);
            return 0;
        }
        std::fprintf(stderr, "usage: %s sync CORPUS COUNT OUT | dump ROOT\n", argv[0]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
    }
    return 1;
}
