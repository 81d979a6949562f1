// Labels, noise marked read and retention.
#include <gmock/gmock.h>

#include "../fetch/fetch_fixture.h"
#include "core/body_crypto.h"
#include "core/time.h"
#include "fakes/imap/fake_imap_server.h"
#include "mail/organize/labeler.h"
#include "mail/organize/prune.h"
#include "peers/dovecot.h"

namespace {
using namespace fetchtest;
using namespace ostrel;
using testfakes::FakeImapServer;
using testfakes::ImapScript;

// Helpers write config files under the temporary root and insert message rows straight into the
// store.
class Organize : public SyncTest {
  protected:
    void write_accounts(const std::string& yaml) { testsupport::write_file(tmp.path() / "root/config/accounts.yaml", yaml); }
    void settings(const std::string& yaml) { testsupport::write_file(tmp.path() / "root/config/settings.yaml", yaml); }
    // Inserted rows have summarized_at set and labeled_at left null; seen defaults to 0 and folder
    // to INBOX.
    void add_row(const std::string& account, std::uint32_t uid, const std::string& category, int seen = 0,
                 const std::string& folder = "INBOX") {
        conn.run("INSERT INTO messages(account, folder, uid, category, seen, summarized_at) VALUES (?, ?, ?, ?, ?, 'x')",
                 account, folder, uid, category, seen);
    }
    // Clears the connect settings so a connector installed by one test does not carry into later
    // tests.
    void TearDown() override { fetch::set_connect_settings({}); }
};

// The label is "Ostrel/" followed by the category with only its first letter in upper case, as
// both cases show.
TEST(LabelFor, CapitalisesTheCategory) {
    EXPECT_EQ(labeler::label_for("newsletter"), "Ostrel/Newsletter");
    EXPECT_EQ(labeler::label_for("CLIENT"), "Ostrel/Client");
}

// The 900 newsletter rows go out in chunks of at most 400 UIDs: 1:400, 401:800 and 801:900. Client
// rows 901 to 904 form one command, and 905 is skipped because it is already labeled. The NO reply
// leaves those four unlabeled, so gm ends with 900 plus 905 = 901 labeled. Row 950, in Sent, and
// the non-Gmail account's row are never sent.
TEST_F(Organize, GmailLabelsIn400UidCommandsGroupedByFirstSeenCategory) {
    FakeImapServer server;
    write_accounts("accounts:\n  - name: gm\n    email: me@gmail.com\n    host: imap.gmail.com\n  - name: other\n"
                   "    email: me@x.example\n    host: imap.x.example\n");
    testsupport::EnvGuard pw("QUENBY_PW_GM", "app-pw");
    fetch::ConnectSettings cs;
    // The connector ignores the account and connects in plain text to the fake server on loopback;
    // the scripted LOGIN shows the password taken from QUENBY_PW_GM.
    cs.connector = [&](const core::Account&) {
        imap::ConnectOptions o;
        o.host = "127.0.0.1";
        o.port = server.port();
        return imap::Session::connect(o);
    };
    fetch::set_connect_settings(cs);
    for (std::uint32_t uid = 1; uid <= 900; ++uid) add_row("gm", uid, "newsletter");
    for (std::uint32_t uid = 901; uid <= 905; ++uid) add_row("gm", uid, "client");
    add_row("gm", 950, "spam", 0, "Sent");   // not INBOX
    add_row("other", 1, "newsletter");       // not a Gmail host
    conn.exec("UPDATE messages SET labeled_at = 'done' WHERE uid = 905");

    ImapScript s;
    // The script fixes the exact order of commands after a greeting that advertises X-GM-EXT-1;
    // any deviation appears in server.failures().
    s.send("* OK [CAPABILITY IMAP4rev1 X-GM-EXT-1] Gimap ready")
        .expect("{tag} LOGIN \"me@gmail.com\" \"app-pw\"")
        .send("{tag} OK [CAPABILITY IMAP4rev1 X-GM-EXT-1 UIDPLUS MOVE] me authenticated")
        .exchange("{tag} SELECT INBOX", {"* OK [UIDVALIDITY 1] ok", "{tag} OK [READ-WRITE] done"})
        .exchange("{tag} UID STORE 1:400 +X-GM-LABELS (\"Ostrel/Newsletter\")", {"{tag} OK done"})
        .exchange("{tag} UID STORE 401:800 +X-GM-LABELS (\"Ostrel/Newsletter\")", {"{tag} OK done"})
        .exchange("{tag} UID STORE 801:900 +X-GM-LABELS (\"Ostrel/Newsletter\")", {"{tag} OK done"})
        .exchange("{tag} UID STORE 901:904 +X-GM-LABELS (\"Ostrel/Client\")", {"{tag} NO [LIMIT] try later"})
        .exchange("{tag} LOGOUT", {"* BYE", "{tag} OK done"});
    server.add_session(s);

    labeler::apply_labels(conn);
    ASSERT_TRUE(server.wait());
    EXPECT_THAT(server.failures(), ::testing::IsEmpty()) << ::testing::PrintToString(server.received());
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account = 'gm' AND labeled_at IS NOT NULL"), 901);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE category = 'client' AND labeled_at IS NULL"), 4);
    auto lines = log_lines();
    // One success line is logged for the 900 newsletter rows; the failure line carries the
    // server's response code and text.
    EXPECT_EQ(lines, (std::vector<std::string>{"[gm] labeled 900 message(s) as Ostrel/Newsletter",
                                               "[gm] labeling failed: UID STORE failed: [LIMIT] try later"}));
}

TEST_F(Organize, GmailConnectFailureIsLoggedPerAccount) {
    write_accounts("accounts:\n  - name: gm\n    email: me@gmail.com\n    host: imap.gmail.com\n");
    add_row("gm", 1, "client");
    // Without QUENBY_PW_GM the connect fails before any server is needed, and the error is logged
    // under the account's prefix.
    labeler::apply_labels(conn);  // no password
    EXPECT_EQ(log_lines(), std::vector<std::string>{
                               "[gm] labeler connect failed: missing QUENBY_PW_GM in .env for account 'gm'"});
}

TEST_F(Organize, NoiseIsMarkedReadOnTheServerAndInTheStore) {
    testpeers::DovecotOptions o;
    o.users = {{"noisy", "pw"}};
    testpeers::Dovecot dovecot(o);
    std::vector<testpeers::SeedMessage> seed;
    for (int i = 1; i <= 4; ++i) seed.push_back({make_message("<n" + std::to_string(i) + "@x>", "m", "b")});
    dovecot.seed("noisy", "INBOX", seed);
    write_accounts("accounts:\n  - name: noisy\n    email: noisy@x.example\n    host: 127.0.0.1\n    port: " +
                   std::to_string(dovecot.plain_port()) + "\n    username: noisy\n");
    testsupport::EnvGuard pw("QUENBY_PW_NOISY", "pw");
    auto acct = *core::find_account("noisy");
    fetch::fetch_account(conn, acct);
    // After the real fetch, uid 1 becomes newsletter, 2 spam, 3 notification and 4 uncategorised.
    conn.exec("UPDATE messages SET category = CASE uid WHEN 1 THEN 'newsletter' WHEN 2 THEN 'spam' "
              "WHEN 3 THEN 'notification' ELSE NULL END");

    settings("organize:\n  auto_mark_noise_read: false\n");
    labeler::run_enabled(conn);  // toggle off: nothing
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE seen = 1"), 0);

    // Only uids 1 and 2 end up marked, both on the server and in the store; uid 3, a notification,
    // keeps empty flags.
    EXPECT_EQ(labeler::main({"ostrel", "--noise-now"}), 0);  // the "noise" job ignores the toggle
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE seen = 1"), 2);
    auto flags = dovecot.fetch_flags("noisy", "INBOX");
    EXPECT_THAT(flags, ::testing::HasSubstr("uid: 1\nflags: \\Seen"));
    EXPECT_THAT(flags, ::testing::HasSubstr("uid: 2\nflags: \\Seen"));
    EXPECT_THAT(flags, ::testing::HasSubstr("uid: 3\nflags: \n"));
    auto lines = log_lines();
    EXPECT_EQ(lines.back(), "[noisy] marked 2 noise message(s) as read");
}

TEST_F(Organize, RetentionStripsOldNoiseTextOncePerDay) {
    // Each call inserts a row with its own uid and encoded snippet and body, and returns the new
    // row id.
    auto put = [&](const std::string& category, const std::optional<std::string>& date) {
        static int uid = 0;
        conn.run("INSERT INTO messages(account, uid, category, date_utc, snippet, body_full, draft, subject) "
                 "VALUES ('a', ?, ?, ?, ?, ?, NULL, 'kept')",
                 ++uid, category, date, core::enc_body("text"), core::enc_body("full"));
        return conn.last_insert_rowid();
    };
    auto old_news = put("newsletter", core::utc_days_ago(91));
    auto old_note = put("notification", core::utc_days_ago(200));
    auto old_client = put("client", core::utc_days_ago(300));
    auto new_news = put("newsletter", core::utc_days_ago(10));
    auto undated = put("spam", std::nullopt);

    // Off, and "last_prune" untouched: 0, negative, or written but blank.
    for (const char* off : {"0", "-5", "", "\"\"", "' '"}) {
        settings(std::string("retention:\n  noise_body_days: ") + off + "\n");
        prune::run_if_due(conn);
        EXPECT_FALSE(conn.query_text("SELECT value FROM meta WHERE key = 'last_prune'")) << off;
    }

    // With 90 days, the newsletter at 91 days and the notification at 200 are stripped. The client
    // row at 300 days is not noise, the newsletter at 10 days is too recent and the undated spam
    // row has no date, so all three keep their text.
    settings("retention:\n  noise_body_days: 90\n");
    prune::run_if_due(conn);
    auto stripped = [&](std::int64_t id) {
        return !conn.query_text("SELECT snippet FROM messages WHERE id = ?", id) &&
               !conn.query_text("SELECT body_full FROM messages WHERE id = ?", id);
    };
    EXPECT_TRUE(stripped(old_news));
    EXPECT_TRUE(stripped(old_note));
    EXPECT_FALSE(stripped(old_client));
    EXPECT_FALSE(stripped(new_news));
    EXPECT_FALSE(stripped(undated));
    EXPECT_EQ(conn.query_text("SELECT subject FROM messages WHERE id = ?", old_news), "kept");
    EXPECT_EQ(log_lines().back(), "retention: stripped stored bodies from 2 noise message(s) older than 90 days");

    // Within 24 hours: not again, even with new candidates.
    conn.run("UPDATE messages SET snippet = 'x' WHERE id = ?", old_news);
    prune::run_if_due(conn);
    EXPECT_FALSE(stripped(old_news));
    // Backdating last_prune makes the next run due, so it strips the row again.
    conn.exec("UPDATE meta SET value = '2020-01-01T00:00:00Z' WHERE key = 'last_prune'");
    prune::run_if_due(conn);
    EXPECT_TRUE(stripped(old_news));
}

}  // namespace
