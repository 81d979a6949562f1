// The sync against a real Dovecot.
#include "fetch_fixture.h"
#include "core/body_crypto.h"
#include "peers/dovecot.h"

namespace {
using namespace fetchtest;
using ostrel::fetch::fetch_account;
using testpeers::Dovecot;
using testpeers::SeedMessage;

Dovecot& dovecot() {
    static Dovecot d([] {
        testpeers::DovecotOptions o;
        o.users.clear();
        for (const char* u : {"big", "uv", "dupa", "dupb", "longm", "att", "inv", "flags", "nopw"})
            o.users.push_back({u, std::string("pw-") + u});
        return o;
    }());
    return d;
}

class FetchDovecot : public SyncTest {
  protected:
    ostrel::core::Account user(const std::string& name) {
        return account(name, Dovecot::host(), dovecot().plain_port(), "pw-" + name);
    }
};

// Seeds 450 messages with every third one flagged seen, so i = 3, 6, … 450 gives 150 seen rows.
// The second call must find nothing new, and the server's flags must be unchanged afterwards.
TEST_F(FetchDovecot, FirstSyncInChunksThenNothingNewAndNothingChangedOnTheServer) {
    std::vector<SeedMessage> seed;
    for (int i = 1; i <= 450; ++i)
        seed.push_back({make_message("<big" + std::to_string(i) + "@x>", "Message " + std::to_string(i), "body"),
                        i % 3 == 0});
    dovecot().seed("big", "INBOX", seed);
    auto flags_before = dovecot().fetch_flags("big", "INBOX");

    auto acct = user("big");
    EXPECT_EQ(fetch_account(conn, acct), 450);
    // Progress is logged after each chunk of 200 UIDs: 200, then 400, then the remaining 50 reach
    // 450/450.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "[big] checking mail...", "[big] downloading 450 new message(s)...",
                               "[big] downloaded 200/450", "[big] downloaded 400/450", "[big] downloaded 450/450",
                               "[big] fetched 450 new message(s)"}));
    // UIDs run 1..450 in a freshly seeded INBOX, so the stored high-water mark is the last UID,
    // 450.
    EXPECT_EQ(count("SELECT last_uid FROM state WHERE account = 'big' AND folder = 'INBOX'"), 450);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account = 'big'"), 450);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account = 'big' AND seen = 1"), 150);
    // Sent exists but is empty, and an empty folder is expected to leave no state row at all.
    EXPECT_EQ(count("SELECT COUNT(*) FROM state WHERE account = 'big' AND folder = 'Sent'"), 0);  // empty Sent
    EXPECT_EQ(conn.query_text("SELECT subject FROM messages WHERE account = 'big' AND uid = 450"), "Message 450");
    EXPECT_EQ(count("SELECT fail_streak FROM account_health WHERE account = 'big'"), 0);

    // The mark is a byte offset into the log, so log_lines(mark) returns only the lines written by
    // the second sync.
    auto mark = log_text().size();
    EXPECT_EQ(fetch_account(conn, acct), 0);
    EXPECT_EQ(log_lines(mark), std::vector<std::string>{"[big] checking mail..."});
    // The flags are compared with the snapshot taken before any sync, so the fetch must not have
    // set \Seen on the server.
    EXPECT_EQ(dovecot().fetch_flags("big", "INBOX"), flags_before);  // read-only: no \Seen set by the sync
}

// After UIDVALIDITY changes to 4242, every UID counts as new, so the call returns 3. The table
// must still hold exactly three rows, which means the first two messages are replaced rather than
// stored twice.
TEST_F(FetchDovecot, UidValidityChangeRefetchesWithoutDuplicates) {
    dovecot().seed("uv", "INBOX", {{make_message("<uv1@x>", "one", "b")}, {make_message("<uv2@x>", "two", "b")}});
    auto acct = user("uv");
    EXPECT_EQ(fetch_account(conn, acct), 2);
    dovecot().set_uidvalidity("uv", "INBOX", 4242);
    dovecot().seed("uv", "INBOX", {{make_message("<uv3@x>", "three", "b")}});
    auto mark = log_text().size();
    EXPECT_EQ(fetch_account(conn, acct), 3);  // every UID handed over again
    auto lines = log_lines(mark);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[uv] UIDVALIDITY changed — refetching folder state"), lines.end());
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account = 'uv'"), 3);
    EXPECT_EQ(count("SELECT uidvalidity FROM state WHERE account = 'uv' AND folder = 'INBOX'"), 4242);
}

// dupb's copy of <shared@x> must point dup_of at dupa's row. dupa's own <mine@x> in INBOX and in
// Sent both keep dup_of NULL, because duplicates are linked only across accounts.
TEST_F(FetchDovecot, DuplicatesLinkAcrossAccountsButNotWithinOne) {
    dovecot().seed("dupa", "INBOX", {{make_message("<shared@x>", "to both", "b")}, {make_message("<mine@x>", "self", "b")}});
    dovecot().seed("dupa", "Sent", {{make_message("<mine@x>", "self", "b")}});
    dovecot().seed("dupb", "INBOX", {{make_message("<shared@x>", "to both", "b")}});
    fetch_account(conn, user("dupa"));
    fetch_account(conn, user("dupb"));
    // count() returns the integer the query yields; here that integer is a row id, not a count.
    auto a_row = count("SELECT id FROM messages WHERE account = 'dupa' AND message_id = '<shared@x>'");
    EXPECT_EQ(count("SELECT dup_of FROM messages WHERE account = 'dupb' AND message_id = '<shared@x>'"), a_row);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account = 'dupa' AND message_id = '<mine@x>' AND dup_of IS NULL"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account = 'dupa' AND folder = 'Sent'"), 1);
}

// The HTML is built so that the partial fetch of 20480 bytes ends inside the anchor tag. The 30000
// 'z' bytes push the full size past 50000, while the stored snippet must keep no '<' and hold at
// most 4000 UTF-8 characters.
TEST_F(FetchDovecot, LongHtmlMessageIsCutInsideATag) {
    std::string html = "<html><body><p>Opening paragraph</p>";
    while (html.size() < 20400) html += "<p>filler words here</p>";
    html += "<a href=\"https://example.test/a-very-long-link-that-is-cut-by-the-partial-fetch\">link</a>";
    html += std::string(30000, 'z') + "</body></html>";
    dovecot().seed("longm", "INBOX", {{make_message("<long@x>", "long", html, "Sender <s@example.test>",
                                                    "Content-Type: text/html; charset=utf-8\r\n")}});
    fetch_account(conn, user("longm"));
    auto st = conn.prepare("SELECT size, snippet FROM messages WHERE account = 'longm'");
    ASSERT_TRUE(st.step());
    // The size column must come from the server's reported size, not from the truncated body.
    EXPECT_GT(st.integer("size"), 50000);  // the server's size, not the fetched part
    auto text = ostrel::core::dec_body(st.text("snippet"));
    EXPECT_EQ(text.rfind("Opening paragraph\nfiller words here", 0), 0u) << text.substr(0, 80);
    EXPECT_EQ(text.find('<'), std::string::npos);
    EXPECT_LE(ostrel::core::utf8_length(text), 4000u);
}

// s is the part number, n the name, t the type, e the transfer encoding and z the encoded size.
// For example, the 12, 8 and 4 are the lengths of the three base64 bodies. Part 1, the
// multipart/alternative, is not an attachment. Its plain and HTML halves both feed the snippet
// "hello\nhello".
TEST_F(FetchDovecot, AttachmentsFromTheServersStructure) {
    std::string body =
        "--outer\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n"
        "--alt\r\nContent-Type: text/plain\r\n\r\nhello\r\n--alt\r\nContent-Type: text/html\r\n\r\n<p>hello</p>\r\n--alt--\r\n"
        "--outer\r\nContent-Type: application/pdf; name=\"type-name.pdf\"\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n"
        "--outer\r\nContent-Type: image/png; name=\"=?utf-8?B?R3LDvMOfZS5wbmc=?=\"\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0K\r\n"
        "--outer\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment;\r\n"
        " filename*0*=utf-8''%E2%82%AC%20rates;\r\n filename*1=\".csv\"\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD\r\n"
        "--outer--\r\n";
    // For part 2, the Content-Disposition filename wins over the Content-Type name. Part 3 has
    // only an encoded-word name. Part 4 uses an RFC 2231 filename split across filename*0* and
    // filename*1.
    dovecot().seed("att", "INBOX", {{make_message("<att@x>", "files", body, "S <s@example.test>",
                                                  "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=outer\r\n")}});
    fetch_account(conn, user("att"));
    EXPECT_EQ(conn.query_text("SELECT attachments FROM messages WHERE account = 'att'"),
              R"([{"s":"2","n":"report.pdf","t":"application/pdf","e":"base64","z":12},)"
              R"({"s":"3","n":"Grüße.png","t":"image/png","e":"base64","z":8},)"
              R"({"s":"4","n":"€ rates.csv","t":"application/octet-stream","e":"base64","z":4}])");
    EXPECT_EQ(ostrel::core::dec_body(conn.query_text("SELECT snippet FROM messages WHERE account = 'att'").value()),
              "hello\nhello");
}

// Every invitation carries the same event UID, so a later one updates the same event. Only SUMMARY
// and DTSTART vary, while DTEND, LOCATION and ORGANIZER stay fixed.
std::string invitation(const std::string& msgid, const std::string& summary, const std::string& start) {
    std::string body = "--b\r\nContent-Type: text/plain\r\n\r\nInvitation\r\n--b\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\n"
                       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:meeting-1@example.test\r\nSUMMARY:" + summary +
                       "\r\nDTSTART;TZID=Europe/Berlin:" + start + "\r\nDTEND;TZID=Europe/Berlin:20240105T110000\r\n"
                       "LOCATION:Room 4\r\nORGANIZER;CN=Boss:mailto:boss@example.test\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n--b--\r\n";
    return make_message(msgid, "Invitation: " + summary, body, "Boss <boss@example.test>",
                        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n");
}

// The second invitation, with the same ics_uid, must update the one events row rather than add
// another. The DTSTART 20240105T100000 is stored as 2024-01-05T10:00.
TEST_F(FetchDovecot, InvitationHarvestedAndLaterUpdated) {
    auto acct = user("inv");
    dovecot().seed("inv", "INBOX", {{invitation("<inv1@x>", "Planning", "20240105T093000")}});
    fetch_account(conn, acct);
    EXPECT_EQ(conn.query_text("SELECT dtstart FROM events WHERE ics_uid = 'meeting-1@example.test'"), "2024-01-05T09:30");
    dovecot().seed("inv", "INBOX", {{invitation("<inv2@x>", "Planning (moved)", "20240105T100000")}});
    fetch_account(conn, acct);
    EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 1);
    auto st = conn.prepare("SELECT * FROM events WHERE ics_uid = 'meeting-1@example.test'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text("summary"), "Planning (moved)");
    EXPECT_EQ(st.text("dtstart"), "2024-01-05T10:00");
    EXPECT_EQ(st.text("organizer"), "mailto:boss@example.test");
    EXPECT_EQ(st.text("account"), "inv");
}

// The second sync must pick up \Seen, added on the server through doveadm to UID 1 only, for a
// message that was already downloaded, while leaving UID 2 unread.
TEST_F(FetchDovecot, ReadFlagsRefreshFromUnreadToRead) {
    auto acct = user("flags");
    dovecot().seed("flags", "INBOX", {{make_message("<f1@x>", "one", "b")}, {make_message("<f2@x>", "two", "b")}});
    fetch_account(conn, acct);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account = 'flags' AND seen = 0"), 2);
    dovecot().doveadm({"flags", "add", "-u", "flags", "\\Seen", "mailbox", "INBOX", "uid", "1"});
    fetch_account(conn, acct);
    EXPECT_EQ(count("SELECT seen FROM messages WHERE account = 'flags' AND uid = 1"), 1);
    EXPECT_EQ(count("SELECT seen FROM messages WHERE account = 'flags' AND uid = 2"), 0);
}

// With no password, both attempts fail and return 0, and fail_streak counts to 2. lines[1] is the
// first failure line, right after the first "checking mail...".
TEST_F(FetchDovecot, MissingPasswordIsAFailingAccount) {
    auto acct = account("nopw", Dovecot::host(), dovecot().plain_port(), std::nullopt);
    EXPECT_EQ(fetch_account(conn, acct), 0);
    EXPECT_EQ(fetch_account(conn, acct), 0);
    auto lines = log_lines();
    EXPECT_EQ(lines[1], "[nopw] connect FAILED: missing QUENBY_PW_NOPW in .env for account 'nopw'");
    auto st = conn.prepare("SELECT * FROM account_health WHERE account = 'nopw'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.integer("fail_streak"), 2);
    EXPECT_EQ(st.text("error_msg"), "missing QUENBY_PW_NOPW in .env for account 'nopw'");
    EXPECT_TRUE(st.is_null("last_ok"));

    // A later successful sync resets the streak to 0 and clears error_msg, but keeps last_error.
    auto fixed = account("nopw", Dovecot::host(), dovecot().plain_port(), "pw-nopw");
    fetch_account(conn, fixed);
    auto ok = conn.prepare("SELECT * FROM account_health WHERE account = 'nopw'");
    ASSERT_TRUE(ok.step());
    EXPECT_EQ(ok.integer("fail_streak"), 0);
    EXPECT_TRUE(ok.is_null("error_msg"));
    EXPECT_FALSE(ok.is_null("last_error"));  // the time of the last failure stays
}

// A second server in which the \Sent flag sits on "Archive/Sent", while a folder literally named
// "Sent" carries no flag. Only the flagged folder is synced, so exactly one row exists and it
// belongs to Archive/Sent.
TEST(FetchDovecotSent, ServerFlaggedSentFolderWithAnotherName) {
    testpeers::DovecotOptions o;
    o.users = {{"arch", "pw-arch"}};
    o.folders = {{"Archive/Sent", "\\Sent"}, {"Sent", ""}};
    Dovecot other(o);
    other.seed("arch", "Archive/Sent", {{make_message("<s1@x>", "sent copy", "b")}});
    other.seed("arch", "Sent", {{make_message("<s2@x>", "not the sent folder", "b")}});

    // testing::Test declares TestBody pure virtual, so a local subclass must define it before the
    // fixture can be instantiated and SetUp called by hand.
    struct Local : SyncTest {
        void TestBody() override {}
    } t;
    t.SetUp();  // a second Dovecot of its own, so a plain test with a local fixture
    auto acct = t.account("arch", Dovecot::host(), other.plain_port(), "pw-arch");
    // The return value counts only new INBOX messages, and this INBOX is empty.
    EXPECT_EQ(ostrel::fetch::fetch_account(t.conn, acct), 0);  // only INBOX counts
    EXPECT_EQ(t.conn.query_text("SELECT folder FROM messages WHERE account = 'arch'"), "Archive/Sent");
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages"), 1);
}

}  // namespace
