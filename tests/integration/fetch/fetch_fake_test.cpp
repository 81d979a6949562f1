// What a real server will not do on demand, played by a scripted server.
#include <gmock/gmock.h>

#include "fakes/imap/fake_imap_server.h"
#include "fetch_fixture.h"

namespace {
using namespace fetchtest;
using ostrel::fetch::fetch_account;
using testfakes::FakeImapServer;
using testfakes::ImapScript;
using ::testing::IsEmpty;

// The client must send this item list verbatim. BODY.PEEK with <0.20480> fetches at most 20480
// bytes without setting \Seen.
constexpr const char* kFetchItems = "(UID FLAGS RFC822.SIZE BODY.PEEK[]<0.20480> BODYSTRUCTURE)";

// Builds one untagged FETCH reply whose RFC822.SIZE equals the raw length, and sends the body as a
// {n} literal. With literal_everything, the BODYSTRUCTURE strings are sent as literals too:
// {4}text, {5}plain and {4}7bit.
std::string fetch_line(std::uint32_t uid, const std::string& raw, bool literal_everything = false) {
    std::string bs = literal_everything ? "({4}\r\ntext {5}\r\nplain NIL NIL NIL {4}\r\n7bit 10 1)"
                                        : "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1)";
    return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS (\\Seen) RFC822.SIZE " +
           std::to_string(raw.size()) + " BODYSTRUCTURE " + bs + " BODY[]<0> {" + std::to_string(raw.size()) + "}\r\n" +
           raw + ")";
}

// Each message is derived from its UID alone, so tests can check fields such as "Subject 3"
// afterwards.
std::string msg(std::uint32_t uid) {
    return make_message("<m" + std::to_string(uid) + "@x>", "Subject " + std::to_string(uid), "body");
}

// Greeting, login and EXAMINE INBOX with UIDVALIDITY 7.
ImapScript opening(const std::string& user) {
    // The capabilities are announced in the greeting, so no CAPABILITY command is expected.
    // EXAMINE reports 250 messages and UIDVALIDITY 7, and {tag} stands for whatever tag the client
    // sends.
    ImapScript s;
    s.send("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready")
        .expect("{tag} LOGIN \"" + user + "\" \"pw\"")
        .send("{tag} OK [CAPABILITY IMAP4rev1 LITERAL+ UIDPLUS MOVE SPECIAL-USE] logged in")
        .exchange("{tag} EXAMINE INBOX",
                  {"* 250 EXISTS", "* OK [UIDVALIDITY 7] ok", "* OK [UIDNEXT 251] ok", "{tag} OK [READ-ONLY] done"});
    return s;
}


class FetchFake : public SyncTest {
  protected:
    FakeImapServer server;
    ostrel::core::Account acct(const std::string& name) { return account(name, "127.0.0.1", server.port(), "pw"); }
    // Waits for the script to run out, then lists any mismatches together with every line the
    // client sent.
    void finish() {
        ASSERT_TRUE(server.wait());
        EXPECT_THAT(server.failures(), IsEmpty()) << ::testing::PrintToString(server.received());
    }
};

// The first session drops the connection after 10 of the 50 UIDs in the second chunk. Only the
// first 200 are committed, and last_uid stays 200. The second session resumes with UID SEARCH UID
// 201:* and fetches exactly 50 more.
TEST_F(FetchFake, DroppedMidChunkResumesAfterTheLastCommittedChunk) {
    ImapScript first = opening("drop");
    std::string search = "* SEARCH";
    for (int u = 1; u <= 250; ++u) search += " " + std::to_string(u);
    first.exchange("{tag} UID SEARCH ALL", {search, "{tag} OK done"});
    first.expect(std::string("{tag} UID FETCH 1:200 ") + kFetchItems);
    for (std::uint32_t u = 1; u <= 200; ++u) first.send(fetch_line(u, msg(u)));
    first.send("{tag} OK done");
    first.expect(std::string("{tag} UID FETCH 201:250 ") + kFetchItems);
    for (std::uint32_t u = 201; u <= 210; ++u) first.send(fetch_line(u, msg(u)));
    first.drop();
    server.add_session(first);

    auto a = acct("drop");
    EXPECT_EQ(fetch_account(conn, a), 0);
    finish();
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 200);
    EXPECT_EQ(count("SELECT last_uid FROM state WHERE folder = 'INBOX'"), 200);
    auto lines = log_lines();
    EXPECT_EQ(lines[2], "[drop] downloaded 200/250");
    EXPECT_EQ(lines[3].rfind("[drop] fetch INBOX FAILED: ", 0), 0u) << lines[3];

    ImapScript second = opening("drop");
    // The lambda builds "201 202 … 250" with no leading space.
    second.exchange("{tag} UID SEARCH UID 201:*", {"* SEARCH " + [] {
                                                       std::string s;
                                                       for (int u = 201; u <= 250; ++u) s += (u > 201 ? " " : "") + std::to_string(u);
                                                       return s;
                                                   }(),
                                                   "{tag} OK done"});
    second.expect(std::string("{tag} UID FETCH 201:250 ") + kFetchItems);
    for (std::uint32_t u = 201; u <= 250; ++u) second.send(fetch_line(u, msg(u)));
    // After INBOX, the client lists folders, finds only INBOX, re-examines it and logs out; this
    // order must match the script exactly.
    second.send("{tag} OK done")
        .exchange("{tag} LIST \"\" \"*\"", {"* LIST (\\HasNoChildren) \"/\" INBOX", "{tag} OK done"})
        .exchange("{tag} EXAMINE INBOX", {"* OK [UIDVALIDITY 7] ok", "{tag} OK done"})
        .exchange("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"});
    server.add_session(second);
    EXPECT_EQ(fetch_account(conn, a), 50);
    finish();
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 250);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT uid) FROM messages"), 250);
    // sender_stats ends at 250, so the 10 messages from the dropped chunk were not counted on top
    // of their refetch.
    EXPECT_EQ(count("SELECT cnt FROM sender_stats"), 250);  // the dropped chunk counted nothing
}

// In IMAP, "6:*" may be answered with the highest UID even when it is below 6. The client must
// discard UID 5, which is at or below last_uid 5, so nothing is fetched or logged.
TEST_F(FetchFake, StarRangeAnsweredWithALowerUidFetchesNothing) {
    conn.run("INSERT INTO state(account, folder, uidvalidity, last_uid) VALUES ('low', 'INBOX', 7, 5)");
    ImapScript s = opening("low");
    s.exchange("{tag} UID SEARCH UID 6:*", {"* SEARCH 5", "{tag} OK done"})
        .exchange("{tag} LIST \"\" \"*\"", {"* LIST (\\HasNoChildren) \"/\" INBOX", "{tag} OK done"})
        .exchange("{tag} EXAMINE INBOX", {"* OK [UIDVALIDITY 7] ok", "{tag} OK done"})
        .exchange("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"});
    server.add_session(s);
    EXPECT_EQ(fetch_account(conn, acct("low")), 0);
    finish();
    EXPECT_EQ(log_lines(), std::vector<std::string>{"[low] checking mail..."});
}

// The greeting has no capabilities, so the client asks for CAPABILITY before and after LOGIN. The
// folder name arrives as the 9-byte literal "Sent Mail" and must be quoted back in EXAMINE.
TEST_F(FetchFake, LiteralsEverywhere) {
    ImapScript s;
    s.send("* OK ready")
        .expect("{tag} CAPABILITY")
        .send("* CAPABILITY IMAP4rev1")
        .send("{tag} OK done")
        .expect("{tag} LOGIN \"lit\" \"pw\"")
        .send("{tag} OK logged in")
        .expect("{tag} CAPABILITY")
        .send("* CAPABILITY IMAP4rev1")
        .send("{tag} OK done")
        .exchange("{tag} EXAMINE INBOX", {"* OK [UIDVALIDITY 9] ok", "{tag} OK done"})
        .exchange("{tag} UID SEARCH ALL", {"* SEARCH 3", "{tag} OK done"})
        .expect(std::string("{tag} UID FETCH 3 ") + kFetchItems)
        .send(fetch_line(3, msg(3), true))
        .send("{tag} OK done")
        .exchange("{tag} LIST \"\" \"*\"", {"* LIST (\\Sent) \"/\" {9}\r\nSent Mail", "{tag} OK done"})
        .exchange("{tag} EXAMINE \"Sent Mail\"", {"* OK [UIDVALIDITY 2] ok", "{tag} OK done"})
        .exchange("{tag} UID SEARCH ALL", {"* SEARCH", "{tag} OK done"})
        .exchange("{tag} EXAMINE INBOX", {"* OK [UIDVALIDITY 9] ok", "{tag} OK done"})
        .exchange("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"});
    server.add_session(s);
    EXPECT_EQ(fetch_account(conn, acct("lit")), 1);
    finish();
    EXPECT_EQ(conn.query_text("SELECT subject FROM messages WHERE uid = 3"), "Subject 3");
    // A lone text/plain part yields an empty attachment list.
    EXPECT_EQ(conn.query_text("SELECT attachments FROM messages WHERE uid = 3"), "[]");
}

}  // namespace
