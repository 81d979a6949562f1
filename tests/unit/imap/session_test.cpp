// The command layer against the scripted fake server: the exact lines sent,
// what is taken from the answers, and how failures surface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/imap/fake_imap_server.h"
#include "mail/imap/session.h"

using namespace ostrel::imap;
using ostrel::net::ErrorKind;
using testfakes::FakeImapServer;
using testfakes::ImapScript;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The greeting carries a CAPABILITY response code, so connect learns LITERAL+ and STARTTLS without
// sending CAPABILITY. In the script lines, "{tag}" stands for the tag of the command being
// answered.
constexpr const char* kGreeting = "* OK [CAPABILITY IMAP4rev1 LITERAL+ STARTTLS AUTH=PLAIN] ready";
// The tagged LOGIN answer brings its own list, with MOVE and UIDPLUS but without STARTTLS or
// AUTH=PLAIN. This lets tests tell which list the session holds after login.
constexpr const char* kLoginOk =
    "{tag} OK [CAPABILITY IMAP4rev1 LITERAL+ MOVE UIDPLUS SPECIAL-USE] Logged in";

// Every session test connects to the fake server on loopback. The 3000 ms read time-out makes a
// client that waits for a line the script never sends fail, rather than hang the test.
ConnectOptions options_for(const FakeImapServer& server) {
    ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.stream.read_timeout = std::chrono::milliseconds(3000);
    return o;
}

// Shared script prefix: the greeting, then the LOGIN line that connect_and_login produces.
// Credentials without special characters go out as quoted strings, and tests append their own
// exchanges after this.
ImapScript logged_in() {
    ImapScript s;
    s.send(kGreeting).exchange("{tag} LOGIN \"alice\" \"secret\"", {kLoginOk});
    return s;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
// void. The failure message is the error text the session reported.
Session connect_and_login(const FakeImapServer& server) {
    auto s = Session::connect(options_for(server));
    EXPECT_TRUE(s.ok()) << s.error().text;
    auto l = s->login("alice", "secret");
    EXPECT_TRUE(l.ok()) << l.error().text;
    return std::move(s.value());
}

TEST(ImapSession, CapabilitiesComeFromGreetingAndLoginOk) {
    FakeImapServer server;
    ImapScript s = logged_in();
    // LOGOUT is answered with the untagged BYE before the tagged OK, and the session must end up
    // closed after it.
    s.exchange("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"});
    server.add_session(s);
    auto session = Session::connect(options_for(server));
    ASSERT_TRUE(session.ok()) << session.error().text;
    // Capability lookup ignores case: "literal+" matches LITERAL+ from the greeting, while MOVE is
    // unknown until login.
    EXPECT_TRUE(session->has_capability("literal+"));
    EXPECT_FALSE(session->has_capability("MOVE"));
    ASSERT_TRUE(session->login("alice", "secret").ok());
    // After login the list comes from the tagged OK's code, so MOVE is now present.
    EXPECT_TRUE(session->has_capability("MOVE"));
    EXPECT_FALSE(session->has_capability("STARTTLS"));  // replaced, not merged
    EXPECT_TRUE(session->logout().ok());
    EXPECT_FALSE(session->is_open());
    // wait lets the fake server finish its script. An empty failures list means every line the
    // script expected matched what the client sent.
    server.wait();
    EXPECT_THAT(server.failures(), IsEmpty());
}

// With no CAPABILITY code in the greeting, connect sends CAPABILITY itself. The login OK carries
// none either, so login asks again, and UIDPLUS can only come from that second answer.
TEST(ImapSession, AsksForCapabilitiesWhenNotToldAndUsesSynchronisingLiterals) {
    FakeImapServer server;
    ImapScript s;
    s.send("* OK ready")
        .exchange("{tag} CAPABILITY", {"* CAPABILITY IMAP4rev1", "{tag} OK done"})
        // No LITERAL+: the server's "+" comes before each literal's bytes.
        .exchange("{tag} LOGIN {5}\r\nj\xc3\xb6rg {10}\r\npw\"\\\r\nxy z", {"{tag} OK in"})
        .exchange("{tag} CAPABILITY", {"* CAPABILITY IMAP4rev1 UIDPLUS", "{tag} OK done"});
    server.add_session(s);
    auto session = Session::connect(options_for(server));
    ASSERT_TRUE(session.ok()) << session.error().text;
    // Both values go out as literals, not quoted strings, and the lengths are byte counts. The
    // user is 5 bytes: j, two for the escaped character, r, g. The password is 10 bytes: p, w,
    // quote, backslash, CR, LF, x, y, space, z.
    auto l = session->login("j\xc3\xb6rg", "pw\"\\\r\nxy z");
    EXPECT_TRUE(l.ok()) << l.error().text;
    EXPECT_TRUE(session->has_capability("UIDPLUS"));
    server.wait();
    EXPECT_THAT(server.failures(), IsEmpty());
}

// One session survives three kinds of tagged failure. Each error text is the command name, then "
// failed: ", then the server's text with any response code kept.
TEST(ImapSession, FailuresCarryKindAndServerText) {
    FakeImapServer server;
    ImapScript s;
    s.send(kGreeting)
        .exchange("{tag} LOGIN \"alice\" \"wrong\"",
                  {"{tag} NO [AUTHENTICATIONFAILED] Authentication failed."})
        .exchange("{tag} LOGIN \"alice\" \"secret\"", {kLoginOk})
        .exchange("{tag} EXAMINE \"Nope\"", {"{tag} NO Mailbox doesn't exist: Nope"})
        .exchange("{tag} CREATE \"X\"", {"{tag} BAD Error in IMAP command"});
    server.add_session(s);
    ConnectOptions o = options_for(server);
    auto session = Session::connect(o);
    ASSERT_TRUE(session.ok());
    auto bad_login = session->login("alice", "wrong");
    ASSERT_FALSE(bad_login.ok());
    // A NO carrying the AUTHENTICATIONFAILED code becomes ErrorKind::Auth rather than the plain
    // ErrorKind::No used for EXAMINE below.
    EXPECT_EQ(bad_login.error().kind, ErrorKind::Auth);
    EXPECT_EQ(bad_login.error().text, "LOGIN failed: [AUTHENTICATIONFAILED] Authentication failed.");
    // A failed LOGIN leaves the connection usable, so a second attempt on the same session goes
    // through.
    ASSERT_TRUE(session->login("alice", "secret").ok());
    auto ex = session->examine("Nope");
    EXPECT_EQ(ex.error().kind, ErrorKind::No);
    EXPECT_EQ(ex.error().text, "EXAMINE failed: Mailbox doesn't exist: Nope");
    // A refused EXAMINE leaves no mailbox selected.
    EXPECT_FALSE(session->selected().has_value());
    auto cr = session->create("X");
    // A tagged BAD maps to ErrorKind::Bad and, like NO, does not close the connection.
    EXPECT_EQ(cr.error().kind, ErrorKind::Bad);
    EXPECT_TRUE(session->is_open());
    server.wait();
    EXPECT_THAT(server.failures(), IsEmpty());
}

// The greeting lacks LITERAL+, so APPEND ends its line with a synchronising {3} literal and waits
// for "+". The script answers with a tagged NO instead. The three message bytes must then never be
// written, so the next thing the server reads is the NOOP line.
TEST(ImapSession, RefusedLiteralIsANoError) {
    FakeImapServer server;
    ImapScript s;
    s.send("* OK [CAPABILITY IMAP4rev1] ready")
        .refuse_literal("{tag} NO [OVERQUOTA] Quota exceeded")
        .expect("{tag} APPEND \"Sent\" (\\Seen) {3}")
        .exchange("{tag} NOOP", {"{tag} OK fine"});
    server.add_session(s);
    auto session = Session::connect(options_for(server));
    ASSERT_TRUE(session.ok());
    // "abc" is 3 bytes, hence {3}. The flag list goes in parentheses after the quoted mailbox
    // name.
    auto a = session->append("Sent", "abc", {"\\Seen"});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().kind, ErrorKind::No);
    // The refused literal surfaces as an APPEND failure of kind No, with the server's code and
    // text kept.
    EXPECT_EQ(a.error().text, "APPEND failed: [OVERQUOTA] Quota exceeded");
    EXPECT_TRUE(session->noop().ok());  // the session is still in step
    server.wait();
    EXPECT_THAT(server.failures(), IsEmpty());
}

TEST(ImapSession, ExamineCapturesMailboxState) {
    FakeImapServer server;
    ImapScript s = logged_in();
    // The EXAMINE answer spreads mailbox state over the untagged FLAGS and EXISTS lines and OK
    // response codes. READ-ONLY appears only in the tagged OK, and the session gathers all of it
    // into one result.
    s.exchange("{tag} EXAMINE INBOX",
               {"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)",
                "* OK [PERMANENTFLAGS ()] Read-only mailbox.", "* 450 EXISTS", "* 0 RECENT",
                "* OK [UIDVALIDITY 1700000001] UIDs valid", "* OK [UIDNEXT 451] Predicted next UID",
                "{tag} OK [READ-ONLY] Examine completed (0.001 + 0.000 secs)."})
        .exchange("{tag} SELECT \"Archive/2024\"",
                  {"* 3 EXISTS", "* OK [UIDVALIDITY 7] x", "{tag} OK [READ-WRITE] Select completed."})
        .exchange("{tag} NOOP", {"* 4 EXISTS", "{tag} OK"});
    server.add_session(s);
    Session session = connect_and_login(server);
    // INBOX goes out bare, while "Archive/2024" below is quoted.
    auto info = session.examine("INBOX");
    ASSERT_TRUE(info.ok()) << info.error().text;
    EXPECT_EQ(info->exists, 450u);
    EXPECT_EQ(info->uidvalidity, 1700000001u);
    EXPECT_EQ(info->uidnext, 451u);
    EXPECT_TRUE(info->read_only);
    // flags holds the five names from the FLAGS line, not the empty PERMANENTFLAGS list.
    EXPECT_EQ(info->flags.size(), 5u);
    auto sel = session.select("Archive/2024");
    ASSERT_TRUE(sel.ok());
    // READ-WRITE in the tagged OK clears read_only. This answer has no UIDNEXT code, so uidnext
    // stays empty; the 451 from the earlier EXAMINE is not carried over.
    EXPECT_FALSE(sel->read_only);
    EXPECT_EQ(sel->uidvalidity, 7u);
    EXPECT_FALSE(sel->uidnext.has_value());
    // NOOP's untagged answer updates the kept state of the selected mailbox: EXISTS goes from 3 to
    // 4.
    ASSERT_TRUE(session.noop().ok());
    EXPECT_EQ(session.selected()->exists, 4u);  // new mail seen on the way
    server.wait();
    EXPECT_THAT(server.failures(), IsEmpty());
}

TEST(ImapSession, SearchSendsValuesQuotedAndCollectsUids) {
    FakeImapServer server;
    ImapScript s = logged_in();
    // Each search key has a fixed form. An open range becomes "451:*". A value becomes a quoted
    // string with its inner quote escaped, and a date becomes dd-Mon-yyyy. Non-ASCII text becomes
    // CHARSET UTF-8 plus a {5+} literal, since LITERAL+ came in the login OK. A UID set is
    // compressed, here to "5:9,12".
    s.exchange("{tag} UID SEARCH UID 451:*", {"* SEARCH 450", "{tag} OK"})
        .exchange("{tag} UID SEARCH FROM \"evil\\\" OR ALL\" SINCE 01-Mar-2024",
                  {"* SEARCH 3 1", "* SEARCH 2", "{tag} OK"})
        .exchange("{tag} UID SEARCH CHARSET UTF-8 FROM {5+}\r\nj\xc3\xb6rg", {"* SEARCH", "{tag} OK"})
        .exchange("{tag} UID SEARCH UID 5:9,12 UNSEEN", {"* SEARCH 12 4 7 13", "{tag} OK"});
    server.add_session(s);
    Session session = connect_and_login(server);
    // UidSet::range with no upper end is written as "451:*".
    auto r = session.uid_search(SearchQuery().uids(UidSet::range(451, std::nullopt)));
    ASSERT_TRUE(r.ok());
    // The server answers "n:*" with its highest UID even below n; the caller filters.
    EXPECT_THAT(r.value(), ElementsAre(450u));
    // The quote inside the value is escaped, so "OR ALL" stays part of the FROM string and is not
    // read as further search keys.
    r = session.uid_search(SearchQuery().from("evil\" OR ALL").since(Date{2024, 3, 1}));
    ASSERT_TRUE(r.ok());
    // UIDs from several untagged SEARCH lines are joined in arrival order: 3, 1, then 2.
    EXPECT_THAT(r.value(), ElementsAre(3u, 1u, 2u));
    r = session.uid_search(SearchQuery().from("j\xc3\xb6rg"));
    ASSERT_TRUE(r.ok());
    // A SEARCH line with no numbers gives an empty result, not an error.
    EXPECT_THAT(r.value(), IsEmpty());
    // The six UIDs collapse to "5:9,12", and UNSEEN follows as its own key.
    r = session.uid_search(SearchQuery().uids(UidSet::of({5, 6, 7, 8, 9, 12})).unseen());
    ASSERT_TRUE(r.ok());
    EXPECT_THAT(r.value(), ElementsAre(12u, 7u));  // 4 and 13 were not asked for
    server.wait();
    EXPECT_THAT(server.failures(), IsEmpty());
}

TEST(ImapSession, FetchStreamsMessagesOneByOne) {
    FakeImapServer server;
    ImapScript s = logged_in();
    // The first answer's {5} literal is split across send and send_raw. The reader must take
    // exactly five bytes, "hello", then go on parsing the same response up to its closing
    // parenthesis and BODYSTRUCTURE.
    s.expect("{tag} UID FETCH 1:3 (UID FLAGS RFC822.SIZE BODY.PEEK[]<0.20480> BODYSTRUCTURE)")
        .send("* 1 FETCH (UID 1 FLAGS (\\Seen) RFC822.SIZE 5 BODY[]<0> {5}")
        .send_raw("hello BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1))\r\n")
        .send("* 9 FETCH (FLAGS (\\Deleted))")  // unsolicited: no UID
        .send("* 8 FETCH (UID 80 FLAGS (\\Deleted))")  // a UID not asked for
        .send("* 2 FETCH (UID 2 FLAGS () RFC822.SIZE 0 BODY[]<0> NIL)")
        .send("* 3 FETCH (UID 3 FLAGS () BODY[] {2}\r\nhi)")
        .send("{tag} OK Fetch completed.");
    server.add_session(s);
    Session session = connect_and_login(server);
    FetchRequest req;
    // The chained assignment turns on all three items.
    req.flags = req.size = req.bodystructure = true;
    // Section "" with peek set and the pair (0, 20480) renders as BODY.PEEK[]<0.20480>. The answer
    // names the item BODY[]<0>, which is the key body() looks it up by.
    req.bodies.push_back({"", true, std::make_pair(0ull, 20480ull)});
    std::vector<std::uint32_t> uids;
    // The callback runs once per message, in arrival order, and only for answers with a UID inside
    // the requested set. Sequence 9 has no UID and UID 80 was not asked for, so neither reaches
    // it.
    auto r =
        session.uid_fetch(UidSet::range(1, 3), req, [&](FetchedMessage&& m) -> ostrel::net::Result<void> {
            uids.push_back(m.uid);
            if (m.uid == 1) {
                EXPECT_EQ(m.body("BODY[]<0>"), "hello");
                // Flag lookup ignores case.
                EXPECT_TRUE(m.has_flag("\\seen"));
                EXPECT_EQ(m.size(), 5u);
                EXPECT_NE(m.bodystructure(), nullptr);
            }
            if (m.uid == 2) {
                // A NIL body leaves body() empty rather than holding an empty string.
                EXPECT_FALSE(m.body("BODY[]<0>").has_value());
            }
            if (m.uid == 3) {
                // This answer names plain BODY[] without the <0> origin, so it is found by prefix.
                // With no RFC822.SIZE item, size() is empty.
                EXPECT_EQ(m.item_with_prefix("BODY[]")->text, "hi");
                EXPECT_FALSE(m.size().has_value());
            }
            return {};
        });
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_THAT(uids, ElementsAre(1u, 2u, 3u));
    server.wait();
    EXPECT_THAT(server.failures(), IsEmpty());
}

TEST(ImapSession, CallbackErrorStopsCallbacksButKeepsTheSessionInStep) {
    FakeImapServer server;
    ImapScript s = logged_in();
    // The callback returns an error on the first message. calls stays at 1, and the error comes
    // back unchanged, without a "FETCH failed:" prefix. The two remaining FETCH lines and the
    // tagged OK are still read, which is why the NOOP that follows matches.
    s.exchange("{tag} UID FETCH 1:3 (UID FLAGS)", {"* 1 FETCH (UID 1 FLAGS ())", "* 2 FETCH (UID 2 FLAGS ())",
                                                   "* 3 FETCH (UID 3 FLAGS ())", "{tag} OK"})
        .exchange("{tag} NOOP", {"{tag} OK"});
    server.add_session(s);
    Session session = connect_and_login(server);
    FetchRequest req;
    req.flags = true;
    int calls = 0;
    auto r = session.uid_fetch(UidSet::range(1, 3), req, [&](FetchedMessage&&) -> ostrel::net::Result<void> {
        ++calls;
        return ostrel::net::Error{ErrorKind::Protocol, "store failed"};
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "store failed");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(session.noop().ok());
    server.wait();
    EXPECT_THAT(server.failures(), IsEmpty());
}

// uid_fetch_all keeps what a request asked for, one entry per message, and no
// more than its bound however long the server goes on.
TEST(ImapSession, FetchAllKeepsOneEntryPerRequestedUidWithinItsBound) {
    // UID 1 is answered twice: first with a flag change alone, then with FLAGS () and the body.
    // The answer for UID 500 falls outside 1:2 and is dropped, leaving exactly two entries.
    FakeImapServer server;
    ImapScript s = logged_in();
    s.expect("{tag} UID FETCH 1:2 (UID FLAGS BODY.PEEK[]<0.20480>)")
        .send("* 1 FETCH (UID 1 FLAGS (\\Seen))")  // a pushed flag change first
        .send("* 1 FETCH (UID 1 FLAGS () BODY[]<0> {5}")
        .send_raw("hello)\r\n")
        .send("* 5 FETCH (UID 500 FLAGS () BODY[]<0> {5}")  // not asked for
        .send_raw("spoof)\r\n")
        .send("* 2 FETCH (UID 2 FLAGS () BODY[]<0> NIL)")
        .send("{tag} OK");
    // UidSet::of({1}) renders as the single UID "1".
    s.expect("{tag} UID FETCH 1 (UID FLAGS BODY.PEEK[]<0.20480>)");
    // Twenty answers, each carrying a 1000-byte literal, add up to 20000 body bytes, above the
    // 16384-byte bound set below.
    for (int i = 0; i < 20; ++i) s.send("* 1 FETCH (UID 1 BODY[]<0> {1000}").send_raw(std::string(1000, 'x') + ")\r\n");
    s.send("{tag} OK").exchange("{tag} NOOP", {"{tag} OK"});
    server.add_session(s);
    ConnectOptions o = options_for(server);
    // 16 * 1024 = 16384, the number the error text quotes.
    o.limits.max_fetch_kept = 16 * 1024;
    auto session = Session::connect(o);
    ASSERT_TRUE(session.ok()) << session.error().text;
    ASSERT_TRUE(session->login("alice", "secret").ok());
    FetchRequest req;
    req.flags = true;
    req.bodies.push_back({"", true, std::make_pair(0ull, 20480ull)});

    auto r = session->uid_fetch_all(UidSet::range(1, 2), req);
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].uid, 1u);
    EXPECT_FALSE((*r)[0].has_flag("\\Seen"));  // the later answer wins
    EXPECT_EQ((*r)[0].body("BODY[]<0>"), "hello");
    EXPECT_EQ((*r)[1].uid, 2u);

    r = session->uid_fetch_all(UidSet::of({1}), req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
    // Going over the bound is a Protocol error whose text names the bound.
    EXPECT_EQ(r.error().text, "FETCH answer larger than 16384 bytes");
    EXPECT_TRUE(session->noop().ok());  // the rest of the answer was read and dropped
    server.wait();
    EXPECT_THAT(server.failures(), IsEmpty());
}

TEST(ImapSession, SearchAnswerIsBounded) {
    FakeImapServer server;
    ImapScript s = logged_in();
    // Three SEARCH lines of three UIDs each make nine, one over the bound of 8. The repeated UIDs
    // are counted each time, since three distinct values would have fitted. After the error the
    // tagged OK is still consumed, so NOOP matches.
    s.exchange("{tag} UID SEARCH ALL", {"* SEARCH 1 2 3", "* SEARCH 1 2 3", "* SEARCH 1 2 3", "{tag} OK"})
        .exchange("{tag} NOOP", {"{tag} OK"});
    server.add_session(s);
    ConnectOptions o = options_for(server);
    o.limits.max_search_results = 8;
    auto session = Session::connect(o);
    ASSERT_TRUE(session.ok()) << session.error().text;
    ASSERT_TRUE(session->login("alice", "secret").ok());
    auto r = session->uid_search(SearchQuery().all());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
    EXPECT_EQ(r.error().text, "SEARCH answer holds more than 8 UIDs");
    EXPECT_TRUE(session->noop().ok());
    server.wait();
    EXPECT_THAT(server.failures(), IsEmpty());
}

TEST(ImapSession, ConnectionDroppedMidFetchIsANetworkError) {
    FakeImapServer server;
    ImapScript s = logged_in();
    // Neither flags nor size is requested, so the item list holds only UID and the body part; UID
    // is added without the request asking for it.
    s.expect("{tag} UID FETCH 1:200 (UID BODY.PEEK[]<0.20480>)")
        .send("* 1 FETCH (UID 1 BODY[]<0> {3}\r\nabc)")
        .send_raw("* 2 FETCH (UID 2 BODY[]<0> {100}\r\nonly part")
        .drop();
    server.add_session(s);
    Session session = connect_and_login(server);
    FetchRequest req;
    req.bodies.push_back({"", true, std::make_pair(0ull, 20480ull)});
    std::vector<std::uint32_t> got;
    auto r =
        session.uid_fetch(UidSet::range(1, 200), req, [&](FetchedMessage&& m) -> ostrel::net::Result<void> {
            got.push_back(m.uid);
            return {};
        });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Network);
    EXPECT_THAT(got, ElementsAre(1u));
    EXPECT_FALSE(session.is_open());
    // A closed session reports Network for later commands as well.
    EXPECT_EQ(session.noop().error().kind, ErrorKind::Network);
    server.wait();
    EXPECT_THAT(server.failures(), IsEmpty());
}

TEST(ImapSession, ListDecodesNamesAndFindsSpecialUse) {
    FakeImapServer server;
    ImapScript s = logged_in();
    // LIST "" "*" asks for every mailbox, and all seven LIST lines become entries, the \Noselect
    // one included.
    s.exchange("{tag} LIST \"\" \"*\"",
               {"* LIST (\\HasNoChildren) \"/\" INBOX", "* LIST (\\HasNoChildren) \"/\" \"Sent\"",
                "* LIST (\\HasChildren \\Noselect) \"/\" Archive",
                "* LIST (\\HasNoChildren \\Sent) \"/\" \"Archive/Sent\"",
                "* LIST (\\HasNoChildren \\Trash) \"/\" \"Papierkorb &- M&APw-ll\"",
                "* LIST () \"/\" {5}\r\nr\"a\\w", "* LIST () NIL \"bad&name\"", "{tag} OK List completed."});
    server.add_session(s);
    Session session = connect_and_login(server);
    auto folders = session.list();
    ASSERT_TRUE(folders.ok()) << folders.error().text;
    ASSERT_EQ(folders->size(), 7u);
    // Special use is found by attribute, not by name. The top-level "Sent" has no \Sent attribute,
    // so "Archive/Sent" is the answer.
    EXPECT_EQ(find_special_use(*folders, "\\Sent"), "Archive/Sent");
    // The attribute match ignores case. The name is decoded from modified UTF-7, where "&-" stands
    // for a plain "&".
    EXPECT_EQ(find_special_use(*folders, "\\trash"), "Papierkorb & M\xc3\xbcll");
    EXPECT_FALSE(find_special_use(*folders, "\\Junk").has_value());
    // A name sent as a {5} literal is taken byte for byte: r, quote, a, backslash, w.
    EXPECT_EQ(folders->at(5).name, "r\"a\\w");
    EXPECT_EQ(folders->at(6).name, "bad&name");  // not modified UTF-7: kept as sent
    // NIL as delimiter leaves delimiter empty, while "/" gives the character.
    EXPECT_FALSE(folders->at(6).delimiter.has_value());
    EXPECT_EQ(folders->at(0).delimiter, '/');
    server.wait();
    EXPECT_THAT(server.failures(), IsEmpty());
}

TEST(ImapSession, StoreMoveAppendLines) {
    FakeImapServer server;
    ImapScript s = logged_in();
    // SELECT comes first, since the UID STORE, MOVE and EXPUNGE lines act on a selected mailbox.
    s.exchange("{tag} SELECT INBOX", {"* OK [UIDVALIDITY 5] x", "{tag} OK [READ-WRITE] ok"})
        .exchange("{tag} UID STORE 1:3,7 +FLAGS.SILENT (\\Seen)", {"{tag} OK"})
        .exchange("{tag} UID STORE 9 -FLAGS.SILENT (\\Seen \\Flagged)", {"{tag} OK"})
        .exchange("{tag} UID STORE 1:2 +X-GM-LABELS (\"Ostrel/Client\" \"a\\\"b\")",
                  {"* 1 FETCH (UID 1 X-GM-LABELS (\"Ostrel/Client\"))", "{tag} OK"})
        .exchange("{tag} CREATE \"Ostrel-swept\"", {"{tag} OK"})
        .exchange(
            "{tag} UID MOVE 4:6 \"Ostrel-swept\"",
            {"* OK [COPYUID 9 4:6 1:3] Moved UIDs.", "* 4 EXPUNGE", "* 4 EXPUNGE", "* 4 EXPUNGE", "{tag} OK"})
        // A refused MOVE falls back to copy, flag and UID EXPUNGE (UIDPLUS).
        .exchange("{tag} UID MOVE 8 \"Trash\"", {"{tag} NO [CANNOT] not here"})
        .exchange("{tag} UID COPY 8 \"Trash\"", {"{tag} OK [COPYUID 9 8 4] Copied"})
        .exchange("{tag} UID STORE 8 +FLAGS.SILENT (\\Deleted)", {"{tag} OK"})
        .exchange("{tag} UID EXPUNGE 8", {"* 4 EXPUNGE", "{tag} OK"})
        .exchange("{tag} APPEND \"Sent\" (\\Seen) \"16-Dec-2026 09:00:00 +0100\" {9+}\r\nSubject:\n",
                  {"{tag} OK [APPENDUID 1700000002 12] Append completed."});
    server.add_session(s);
    Session session = connect_and_login(server);
    ASSERT_TRUE(session.select("INBOX").ok());
    // Four UIDs collapse to "1:3,7". Add becomes +FLAGS.SILENT and Remove becomes -FLAGS.SILENT.
    EXPECT_TRUE(session.uid_store_flags(UidSet::of({1, 2, 3, 7}), StoreOp::Add, {"\\Seen"}).ok());
    EXPECT_TRUE(session.uid_store_flags(UidSet::of({9}), StoreOp::Remove, {"\\Seen", "\\Flagged"}).ok());
    // Labels go as quoted strings with the inner quote escaped. The untagged FETCH in the answer
    // does not make the call fail.
    EXPECT_TRUE(session.uid_store_labels(UidSet::of({1, 2}), StoreOp::Add, {"Ostrel/Client", "a\"b"}).ok());
    // A flag holding ")" is refused as an Argument error before anything is sent. The script has
    // no line for it, and the next scripted line still matches.
    EXPECT_EQ(session.uid_store_flags(UidSet::of({1}), StoreOp::Add, {"\\Seen)"}).error().kind,
              ErrorKind::Argument);
    EXPECT_TRUE(session.create("Ostrel-swept").ok());
    auto m = session.uid_move(UidSet::range(4, 6), "Ostrel-swept");
    ASSERT_TRUE(m.ok()) << m.error().text;
    // The server accepted MOVE, so the map comes from the untagged COPYUID code: sources 4:6 pair
    // with targets 1:3 in order.
    EXPECT_FALSE(m->used_fallback);
    EXPECT_EQ(m->new_uids, (UidMap{{4, 1}, {5, 2}, {6, 3}}));  // from the untagged OK
    // MOVE is refused with NO, so the session copies and flags the source \Deleted. Because
    // UIDPLUS was in the login OK, it then expunges only UID 8 with UID EXPUNGE.
    m = session.uid_move(UidSet::of({8}), "Trash");
    ASSERT_TRUE(m.ok()) << m.error().text;
    EXPECT_TRUE(m->used_fallback);
    EXPECT_EQ(m->new_uids, (UidMap{{8, 4}}));  // from COPY's tagged OK
    // The message is 9 bytes, eight for "Subject:" plus the newline, and goes as a {9+} literal.
    // The last DateTime field, 60, is written as the "+0100" zone, and APPENDUID in the tagged OK
    // fills the result.
    auto a = session.append("Sent", "Subject:\n", {"\\Seen"}, DateTime{Date{2026, 12, 16}, 9, 0, 0, 60});
    ASSERT_TRUE(a.ok()) << a.error().text;
    EXPECT_EQ(a->uidvalidity, 1700000002u);
    EXPECT_EQ(a->uid, 12u);
    server.wait();
    EXPECT_THAT(server.failures(), IsEmpty());
}

// COPYUID names where each moved message went; an answer that does not fit
// the request is dropped whole rather than trusted in part.
TEST(ImapSession, CopyUidAnswersMapOnlyRequestedUids) {
    // Each row feeds parsed lines to copyuid_map against the request 304, 319, 320 and gives the
    // expected map. Sets pair in order: "304,319:320 3956:3958" maps 304 to 3956, 319 to 3957 and
    // 320 to 3958. A reversed range "320:319" is read as 319:320, and codes from several lines
    // merge. The empty-map rows cover a missing code, unequal counts, an unrequested UID, a range
    // far beyond the request, a repeated source or target, junk, a zero UID and a quoted string.
    struct Row {
        std::vector<const char*> lines;
        UidMap want;
    } rows[] = {
        {{"A1 OK [COPYUID 9 304,319:320 3956:3958] done"}, {{304, 3956}, {319, 3957}, {320, 3958}}},
        {{"* OK [COPYUID 9 320:319 12,11] moved", "A1 OK done"}, {{319, 12}, {320, 11}}},
        {{"* OK [COPYUID 9 304 1] a", "* OK [COPYUID 9 319 2] b"}, {{304, 1}, {319, 2}}},
        {{"A1 OK done"}, {}},
        {{"A1 OK [COPYUID 9 304,319 5] counts differ"}, {}},
        {{"A1 OK [COPYUID 9 304,999 5:6] a UID never asked for"}, {}},
        {{"A1 OK [COPYUID 9 1:4294967295 1:4294967295] huge"}, {}},
        {{"A1 OK [COPYUID 9 304,304 5:6] twice"}, {}},
        {{"A1 OK [COPYUID 9 304,319 5,5] same target"}, {}},
        {{"A1 OK [COPYUID 9 304:x 5] junk"}, {}},
        {{"A1 OK [COPYUID 9 304 0] zero"}, {}},
        {{"A1 OK [COPYUID 9 \"304\" 5] a string"}, {}},
    };
    const UidSet requested = UidSet::of({304, 319, 320});
    for (const Row& row : rows) {
        // The last line of each row labels the case it covers.
        SCOPED_TRACE(row.lines.back());
        std::vector<Response> responses;
        for (const char* line : row.lines) {
            // Each line is parsed on its own, and a line that fails to parse stops the test.
            auto r = parse_response(RawResponse{{line}, {}});
            ASSERT_TRUE(r.ok()) << r.error().text;
            responses.push_back(std::move(r.value()));
        }
        EXPECT_EQ(copyuid_map(responses, requested), row.want);
    }
}

TEST(ImapSession, MoveWithoutMoveOrUidplusUsesPlainExpunge) {
    FakeImapServer server;
    ImapScript s;
    // The login OK's list lacks MOVE and UIDPLUS. So uid_move goes straight to copy, \Deleted and
    // a plain EXPUNGE, with no MOVE attempt and no UID EXPUNGE, and the result still reports the
    // fallback.
    s.send("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready")
        .exchange("{tag} LOGIN \"alice\" \"secret\"", {"{tag} OK [CAPABILITY IMAP4rev1 LITERAL+] in"})
        .exchange("{tag} UID COPY 1:500 \"Ostrel-swept\"", {"{tag} OK"})
        .exchange("{tag} UID STORE 1:500 +FLAGS.SILENT (\\Deleted)", {"{tag} OK"})
        .exchange("{tag} EXPUNGE", {"{tag} OK"});
    server.add_session(s);
    Session session = connect_and_login(server);
    auto m = session.uid_move(UidSet::range(1, 500), "Ostrel-swept");
    ASSERT_TRUE(m.ok()) << m.error().text;
    EXPECT_TRUE(m->used_fallback);
    server.wait();
    EXPECT_THAT(server.failures(), IsEmpty());
}

TEST(ImapSession, StartTlsIsRequiredWhenTheTransportSaysSo) {
    FakeImapServer server;
    ImapScript s;
    s.send("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] ready");  // no STARTTLS offered
    server.add_session(s);
    ConnectOptions o = options_for(server);
    // StartTls demands the upgrade, so a greeting without STARTTLS stops connect with a Tls error.
    o.transport = ostrel::net::Transport::StartTls;
    auto session = Session::connect(o);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().kind, ErrorKind::Tls);
    EXPECT_EQ(session.error().text, "server does not offer STARTTLS");
    EXPECT_THAT(server.received(), IsEmpty());  // nothing, above all no credentials, was sent
    server.wait();
}

TEST(ImapSession, PlaintextInjectedAfterStartTlsOkIsRefused) {
    FakeImapServer server;
    ImapScript s;
    s.send(kGreeting)
        .expect("{tag} STARTTLS")
        .send("{tag} OK Begin TLS negotiation now.\r\n* OK [CAPABILITY X]");
    server.add_session(s);
    ConnectOptions o = options_for(server);
    o.transport = ostrel::net::Transport::StartTls;
    auto session = Session::connect(o);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().text, "unexpected data after STARTTLS");
    server.wait();
}

// Each row is a script that breaks the exchange at a different point, paired with the expected
// error kind. The cases are: a BYE greeting, a greeting that is not IMAP, a close before any
// greeting, no answer to LOGIN, an answer with another tag, an unasked "+" continuation, and a BYE
// in place of the LOGIN answer.
TEST(ImapSession, BrokenServersFailCleanly) {
    struct Row {
        const char* name;
        ImapScript script;
        ErrorKind kind;
    };
    std::vector<Row> rows;
    rows.push_back({"greeting BYE", ImapScript().send("* BYE too many connections"), ErrorKind::Network});
    rows.push_back({"garbage greeting", ImapScript().send("HTTP/1.1 400 Bad Request"), ErrorKind::Protocol});
    rows.push_back({"closed before greeting", ImapScript().drop(), ErrorKind::Network});
    rows.push_back({"silent server", ImapScript().send(kGreeting).expect("{tag} LOGIN \"alice\" \"secret\""),
                    ErrorKind::Network});
    rows.push_back({"wrong tag",
                    ImapScript().send(kGreeting).exchange("{tag} LOGIN \"alice\" \"secret\"", {"Z9 OK"}),
                    ErrorKind::Protocol});
    rows.push_back({"unexpected continuation",
                    ImapScript().send(kGreeting).exchange("{tag} LOGIN \"alice\" \"secret\"", {"+ more"}),
                    ErrorKind::Protocol});
    rows.push_back(
        {"BYE then close",
         ImapScript().send(kGreeting).exchange("{tag} LOGIN \"alice\" \"secret\"", {"* BYE shutting down"}),
         ErrorKind::Network});
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeImapServer server;
        server.add_session(row.script);
        ConnectOptions o = options_for(server);
        // 300 ms keeps the silent-server row short; that row only ends when the read times out, as
        // a Network error.
        o.stream.read_timeout = std::chrono::milliseconds(300);
        auto session = Session::connect(o);
        // Filled by whichever step fails.
        ostrel::net::Error err;
        // Some rows fail inside connect. The rest connect and then fail on LOGIN, which must also
        // leave the session closed.
        if (session.ok()) {
            auto l = session->login("alice", "secret");
            ASSERT_FALSE(l.ok());
            err = l.error();
            EXPECT_FALSE(session->is_open());
        } else {
            err = session.error();
        }
        EXPECT_EQ(err.kind, row.kind) << err.text;
        server.wait();
    }
}

}  // namespace
