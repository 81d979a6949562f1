// Sweeps, enforcement and deletions against a real Dovecot (and a scripted
// server for a connection that drops mid-move).
#include <gmock/gmock.h>

#include "../fetch/fetch_fixture.h"
#include "fakes/imap/fake_imap_server.h"
#include "hygiene/sweep.h"
#include "peers/dovecot.h"

namespace {
using namespace fetchtest;
using namespace ostrel;
using ::testing::HasSubstr;
using ::testing::Not;

// A message with a chosen Date header and subject, used to test date and sender matching.
std::string dated(const std::string& id, const std::string& from, const std::string& date,
                  const std::string& subject = "hello") {
    return "Message-ID: <" + id + "@x>\r\nFrom: " + from + "\r\nTo: me@example.test\r\nSubject: " + subject +
           "\r\nDate: " + date + "\r\n\r\nbody\r\n";
}

// Adds config writers, decision rows and Dovecot inspection to the sync fixture.
class Hygiene : public SyncTest {
  protected:
    // Resets connect settings, so a connector installed by one test does not reach the next.
    void TearDown() override { fetch::set_connect_settings({}); }

    // Overwrites settings.yaml whole. Settings left out take their defaults.
    void settings(const std::string& yaml) { testsupport::write_file(tmp.path() / "root/config/settings.yaml", yaml); }
    // Accounts on the Dovecot's plain port, each user's password "pw".
    void accounts(testpeers::Dovecot& dc, const std::vector<std::pair<std::string, bool>>& users) {
        // Each call rewrites accounts.yaml completely, so the list given is the full set of
        // accounts.
        std::string yaml = "accounts:\n";
        for (const auto& [user, enabled] : users) {
            yaml += "  - name: " + user + "\n    email: " + user + "@example.test\n    host: 127.0.0.1\n    port: " +
                    std::to_string(dc.plain_port()) + "\n    username: " + user + "\n    enabled: " +
                    (enabled ? "true" : "false") + "\n";
            // Each call adds another password guard. All of them are released with the fixture.
            passwords.push_back(std::make_unique<testsupport::EnvGuard>(core::password_var(user), "pw"));
        }
        testsupport::write_file(tmp.path() / "root/config/accounts.yaml", yaml);
    }
    // A decision row with no executed_at. The default decided_at lies well in the past.
    void decide(const std::string& account, const std::string& sender, const std::string& decision,
                const std::string& decided_at = "2024-01-01T00:00:00Z") {
        conn.run("INSERT INTO unsub_decisions(account, sender_addr, decision, decided_at) VALUES (?, ?, ?, ?)", account,
                 sender, decision, decided_at);
    }
    long long messages(testpeers::Dovecot& dc, const std::string& user, const std::string& folder) {
        auto out = dc.doveadm({"mailbox", "status", "-u", user, "messages", folder});
        // Takes the number after the '=' in the doveadm output.
        return std::stoll(out.substr(out.find('=') + 1));
    }
    std::string senders_in(testpeers::Dovecot& dc, const std::string& user, const std::string& folder) {
        // Raw doveadm output of each message's From header and flags, for substring checks.
        return dc.doveadm({"fetch", "-u", user, "hdr.from flags", "mailbox", folder, "all"});
    }
};

// Everything a sweep must leave alone sits beside the queued sender's mail:
// look-alike addresses that a server's FROM search also matches, other
// folders, a disabled account's queue.
TEST_F(Hygiene, SweepMovesOnlyTheQueuedSendersInboxMailInChunks) {
    testpeers::DovecotOptions o;
    o.users = {{"ann", "pw"}, {"idle", "pw"}};
    testpeers::Dovecot dc(o);
    // The 1234 matching messages alternate between a display-name form in mixed case and the bare
    // lowercase address. Both must match the queued sender.
    std::vector<testpeers::SeedMessage> inbox;
    for (int i = 0; i < 1234; ++i)
        inbox.push_back({dated("n" + std::to_string(i), i % 2 ? "News <News@Shop.Example>" : "news@shop.example",
                               "Mon, 1 Jan 2024 10:00:00 +0000")});
    // A server FROM search also matches these substrings. The sweep must still leave them in
    // place.
    inbox.push_back({dated("look1", "jimnews@shop.example", "Mon, 1 Jan 2024 10:00:00 +0000")});
    inbox.push_back({dated("look2", "news@shop.example.evil", "Mon, 1 Jan 2024 10:00:00 +0000")});
    // The queued address appears only in the subject, not in From.
    inbox.push_back({dated("friend", "Friend <friend@example.test>", "Mon, 1 Jan 2024 10:00:00 +0000",
                           "news@shop.example wrote")});
    dc.seed("ann", "INBOX", inbox);
    // Mail in another folder stays put: only INBOX is swept.
    dc.seed("ann", "Sent", {{dated("sent", "news@shop.example", "Mon, 1 Jan 2024 10:00:00 +0000")}});
    // idle's account is disabled, so its decision must wait.
    dc.seed("idle", "INBOX", {{dated("o1", "news@shop.example", "Mon, 1 Jan 2024 10:00:00 +0000")}});
    accounts(dc, {{"ann", true}, {"idle", false}});
    // Fetching first fills the store, so the sweep can move the stored rows to the new folder.
    fetch::fetch_account(conn, *core::find_account("ann"));
    decide("ann", "news@shop.example", "sweep");
    decide("idle", "news@shop.example", "sweep");
    // A "keep" decision is not a sweep and moves nothing.
    decide("ann", "friend@example.test", "keep");

    EXPECT_EQ(sweep::main({"ostrel"}), 0);

    // Of 1237 INBOX messages, 1234 move and the 3 look-alikes stay.
    EXPECT_EQ(messages(dc, "ann", "Ostrel-swept"), 1234);
    EXPECT_EQ(messages(dc, "ann", "INBOX"), 3);
    EXPECT_EQ(messages(dc, "ann", "Sent"), 1);
    EXPECT_EQ(messages(dc, "idle", "INBOX"), 1);
    EXPECT_THAT(senders_in(dc, "ann", "INBOX"),
                AllOf(HasSubstr("jimnews@shop.example"), HasSubstr("news@shop.example.evil"),
                      HasSubstr("friend@example.test")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder = 'Ostrel-swept'"), 1234);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account = 'ann' AND folder = 'INBOX'"), 3);
    // Only ann's decision gets executed_at. idle's stays open.
    EXPECT_EQ(count("SELECT COUNT(*) FROM unsub_decisions WHERE executed_at IS NOT NULL"), 1);
    auto lines = log_lines();
    EXPECT_THAT(lines, ::testing::IsSupersetOf({"[ann] connecting to sweep 1 sender(s)...",
                                                "[ann] created folder 'Ostrel-swept'",
                                                "[ann] swept 1234 message(s) from news@shop.example",
                                                "[idle] account not found/disabled — skipping 1 sender(s)",
                                                "sweep done"}));

    // Queued again after it ran: the decision keeps its executed_at, nothing moves.
    conn.run("UPDATE unsub_decisions SET decision = 'sweep' WHERE sender_addr = 'news@shop.example'");
    std::size_t from = log_text().size();
    // New mail from the swept sender arrives. Because the decision already has executed_at, it
    // stays in INBOX.
    dc.seed("ann", "INBOX", {{dated("later", "news@shop.example", "Tue, 2 Jan 2024 10:00:00 +0000")}});
    sweep::main({"ostrel"});
    EXPECT_EQ(messages(dc, "ann", "INBOX"), 4);
    EXPECT_THAT(log_lines(from), Not(::testing::Contains(HasSubstr("[ann]"))));

    // The disabled account's decision waits for the account and runs once it is enabled.
    accounts(dc, {{"ann", true}, {"idle", true}});
    // With idle enabled, only idle's waiting decision runs, and ann's is not run again.
    from = log_text().size();
    sweep::main({"ostrel"});
    EXPECT_EQ(messages(dc, "idle", "Ostrel-swept"), 1);
    EXPECT_THAT(log_lines(from), Not(::testing::Contains(HasSubstr("[ann]"))));
    EXPECT_THAT(log_lines(from), ::testing::Contains("[idle] swept 1 message(s) from news@shop.example"));

    // With every decision executed, the run logs one line and nothing else.
    from = log_text().size();
    sweep::main({"ostrel"});
    EXPECT_EQ(log_lines(from), std::vector<std::string>{
                                   "sweep: nothing queued — mark senders 'Sweep' in the Unsubscribe center first"});
}

// Without MOVE each chunk is copied, flagged and expunged by UID: mail that
// was already marked \Deleted by another program stays where it is.
TEST_F(Hygiene, SweepWithoutMoveExpungesOnlyTheMovedMail) {
    testpeers::DovecotOptions o;
    o.users = {{"old", "pw"}};
    // The server does not offer MOVE, so the sweep copies, flags and expunges.
    o.move = false;
    testpeers::Dovecot dc(o);
    dc.seed("old", "INBOX",
            {{dated("a", "promo@deals.example", "Mon, 1 Jan 2024 10:00:00 +0000")},
             {dated("b", "keeper@example.test", "Mon, 1 Jan 2024 10:00:00 +0000")},
             {dated("c", "promo@deals.example", "Mon, 1 Jan 2024 10:00:00 +0000")}});
    // UID 2 is b, the keeper's message, flagged \Deleted before the sweep.
    dc.doveadm({"flags", "add", "-u", "old", "\\Deleted", "mailbox", "INBOX", "uid", "2"});
    // The sweep folder already exists, so no "created folder" line may appear.
    dc.doveadm({"mailbox", "create", "-u", "old", "Ostrel-swept"});  // exists already: not created again
    accounts(dc, {{"old", true}});
    decide("old", "promo@deals.example", "sweep");

    sweep::main({"ostrel"});

    // a and c are moved. b is still in INBOX with its \Deleted flag, because the expunge named
    // only UIDs 1 and 3.
    EXPECT_EQ(messages(dc, "old", "Ostrel-swept"), 2);
    EXPECT_THAT(dc.fetch_flags("old", "INBOX"), HasSubstr("uid: 2\nflags: \\Deleted"));
    EXPECT_THAT(log_lines(), Not(::testing::Contains(HasSubstr("created folder"))));
    EXPECT_THAT(log_lines(), ::testing::Contains("[old] swept 2 message(s) from promo@deals.example"));
}

// Enforcement: only mail dated after decided_at + 3 days, marked read, in the
// server and in the store; switched off it does nothing.
TEST_F(Hygiene, EnforcementMovesOnlyGraceExpiredMailOfUnsubscribedSenders) {
    // The decision was made 2024-03-01T15:00Z, so the grace period ends 2024-03-04T15:00Z.
    testpeers::DovecotOptions o;
    o.users = {{"eve", "pw"}};
    testpeers::Dovecot dc(o);
    // "before" and "grace" (09:00 on 4 March) fall inside the grace period. "late" (16:00) is past
    // it and is sent from a mixed-case address of the same sender.
    dc.seed("eve", "INBOX",
            {{dated("before", "list@promo.example", "Tue, 27 Feb 2024 10:00:00 +0000")},
             {dated("grace", "list@promo.example", "Mon, 4 Mar 2024 09:00:00 +0000")},
             {dated("late", "List <LIST@promo.example>", "Mon, 4 Mar 2024 16:00:00 +0000")},
             {dated("other", "friend@example.test", "Tue, 5 Mar 2024 10:00:00 +0000")},
             {dated("kept", "kept@promo.example", "Tue, 5 Mar 2024 10:00:00 +0000")}});
    accounts(dc, {{"eve", true}});
    fetch::fetch_account(conn, *core::find_account("eve"));
    decide("eve", "list@promo.example", "unsubscribe_opened", "2024-03-01T15:00:00Z");
    decide("eve", "kept@promo.example", "keep", "2024-03-01T15:00:00Z");
    // A decided_at that is not a timestamp must not stop the others from running.
    decide("eve", "broken@promo.example", "unsubscribe_opened", "yesterday");

    settings("organize:\n  enforce_unsubscribes: false\n");
    // Switched off, nothing is moved and the count is 0.
    EXPECT_EQ(sweep::enforce_unsubscribes(conn), 0);
    EXPECT_EQ(messages(dc, "eve", "INBOX"), 5);

    settings("organize:\n  enforce_unsubscribes: true\n");
    // Only "late" is moved. "other" and "kept" stay, since their senders are not unsubscribed.
    EXPECT_EQ(sweep::enforce_unsubscribes(conn), 1);
    EXPECT_EQ(messages(dc, "eve", "INBOX"), 4);
    // The moved mail is marked \Seen on the server, and its stored row is updated to match.
    EXPECT_THAT(dc.fetch_flags("eve", "Ostrel-swept"), HasSubstr("flags: \\Seen"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder = 'Ostrel-swept' AND seen = 1 AND "
                    "message_id = '<late@x>'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder = 'INBOX'"), 4);
    EXPECT_THAT(log_lines(), ::testing::Contains("[eve] unsub-enforce: swept 1 new msg(s) from list@promo.example — "
                                                 "they ignored your unsubscribe"));
    // The store already shows "late" in the sweep folder, so a second call finds nothing.
    EXPECT_EQ(sweep::enforce_unsubscribes(conn), 0);  // the store knows it moved
}

// Delete: INBOX and the sweep folder to the Trash (by special use, or by
// name), rows and duplicate links gone, the decision "deleted"; a second
// delete job finds nothing to do.
TEST_F(Hygiene, DeleteMovesEverythingOfTheSenderToTheTrash) {
    struct Case {
        std::vector<testpeers::SpecialFolder> folders;
        std::string trash;
    };
    // The first case finds Trash by its \Trash special use under another name. The second has no
    // special use and finds it by the name "Deleted Items".
    for (const auto& c : std::vector<Case>{{{{"Sent", "\\Sent"}, {"Papierkorb", "\\Trash"}}, "Papierkorb"},
                                           {{{"Sent", "\\Sent"}, {"Deleted Items", ""}}, "Deleted Items"}}) {
        SCOPED_TRACE(c.trash);
        // The fixture's store outlives each loop round, while each round starts a new Dovecot. The
        // tables are cleared so the rounds do not mix.
        conn.exec("DELETE FROM messages; DELETE FROM unsub_decisions; DELETE FROM sender_stats;");
        testpeers::DovecotOptions o;
        o.users = {{"dan", "pw"}};
        o.folders = c.folders;
        testpeers::Dovecot dc(o);
        // d1 and d3 match without regard to case, and d4 sits in the sweep folder. That makes 3
        // messages to move.
        dc.seed("dan", "INBOX",
                {{dated("d1", "spam@junk.example", "Mon, 1 Jan 2024 10:00:00 +0000")},
                 {dated("d2", "friend@example.test", "Mon, 1 Jan 2024 10:00:00 +0000")},
                 {dated("d3", "Spam@Junk.Example", "Mon, 1 Jan 2024 10:00:00 +0000")}});
        dc.seed("dan", "Ostrel-swept", {{dated("d4", "spam@junk.example", "Mon, 1 Jan 2024 10:00:00 +0000")}});
        accounts(dc, {{"dan", true}});
        fetch::fetch_account(conn, *core::find_account("dan"));
        // Another account's copy points at one of the rows that go.
        auto canonical = conn.query_int("SELECT id FROM messages WHERE message_id = '<d1@x>'");
        // A row in another account marked as a duplicate of a row that will be deleted.
        conn.run("INSERT INTO messages(account, uid, message_id, dup_of, from_addr) VALUES ('other', 1, '<d1@x>', ?, "
                 "'spam@junk.example')",
                 canonical);
        decide("dan", "spam@junk.example", "unsubscribe_opened");
        settings("organize:\n  enable_delete: true\n");

        // Delete is enabled by the settings line just above.
        EXPECT_EQ(sweep::main({"ostrel", "--delete-unsubscribed"}), 0);

        EXPECT_EQ(messages(dc, "dan", c.trash), 3);
        EXPECT_EQ(messages(dc, "dan", "INBOX"), 1);
        EXPECT_EQ(messages(dc, "dan", "Ostrel-swept"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account = 'dan' AND from_addr = 'spam@junk.example'"), 0);
        // The duplicate link to the deleted row is cleared to NULL, and the row itself stays.
        EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account = 'other' AND dup_of IS NULL"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM sender_stats WHERE sender_addr = 'spam@junk.example'"), 0);
        // The decision becomes "deleted", so it is no longer counted as unsubscribed.
        EXPECT_EQ(conn.query_text("SELECT decision FROM unsub_decisions WHERE account = 'dan'"), "deleted");
        EXPECT_THAT(log_lines(), ::testing::IsSupersetOf(std::vector<std::string>{
                                     "delete: 1 unsubscribed sender(s) to clear out",
                                     "[dan] moved 3 message(s) from spam@junk.example to '" + c.trash + "'",
                                     "delete done: 3 message(s) from 1 unsubscribed sender(s) moved to Trash"}));
        std::size_t from = log_text().size();
        // A second run finds no unsubscribed senders and writes only that line.
        sweep::main({"ostrel", "--delete-unsubscribed"});
        EXPECT_EQ(log_lines(from),
                  std::vector<std::string>{"delete: no unsubscribed senders on record — unsubscribe some first"});
    }
}

TEST_F(Hygiene, DeleteAnswersWhenThereIsNoTrashOrDeletingIsOff) {
    testpeers::DovecotOptions o;
    o.users = {{"nt", "pw"}};
    // The only special folder is Sent, and nothing is named like a Trash.
    o.folders = {{"Sent", "\\Sent"}};
    testpeers::Dovecot dc(o);
    dc.seed("nt", "INBOX", {{dated("x", "spam@junk.example", "Mon, 1 Jan 2024 10:00:00 +0000")}});
    accounts(dc, {{"nt", true}});
    auto r = sweep::delete_sender(conn, *core::find_account("nt"), "spam@junk.example");
    // delete_sender reports the missing Trash as a result, not as an exception, and INBOX is
    // untouched.
    EXPECT_EQ(r.to_json().dump(), R"({"ok":false,"error":"no Trash folder found in this account"})");
    EXPECT_EQ(messages(dc, "nt", "INBOX"), 1);

    decide("nt", "spam@junk.example", "unsubscribe_opened");
    sweep::main({"ostrel", "--delete-unsubscribed"});  // enable_delete is off by default
    // The disabled message is the last log line, so deletion was refused.
    EXPECT_EQ(log_lines().back(), "delete: disabled — enable 'Delete all from sender' in Settings first");

    auto gone = *core::find_account("nt");
    gone.port = 1;  // nothing listens: the caller learns of it as an exception
    // A connection that fails is thrown as ConnectError, unlike the missing Trash.
    EXPECT_THROW(sweep::delete_sender(conn, gone, "spam@junk.example"), sweep::ConnectError);
}

// A server that drops the connection in the middle of a move: nothing is
// marked done, and the next run finishes the work; the stored row follows the
// mail by the server's COPYUID.
TEST_F(Hygiene, DroppedConnectionMidMoveIsFinishedByTheNextRun) {
    // A scripted IMAP server, one session per add_session call.
    testfakes::FakeImapServer server;
    testsupport::write_file(tmp.path() / "root/config/accounts.yaml",
                            "accounts:\n  - name: drop\n    email: d@example.test\n    host: imap.example.test\n");
    testsupport::EnvGuard pw("QUENBY_PW_DROP", "pw");
    fetch::ConnectSettings cs;
    // Every connection goes to the scripted server, whatever host the account names.
    cs.connector = [&](const core::Account&) {
        imap::ConnectOptions opts;
        opts.host = "127.0.0.1";
        opts.port = server.port();
        return imap::Session::connect(opts);
    };
    fetch::set_connect_settings(cs);
    // The stored row for UID 7, with no folder given. The checks below count it as INBOX.
    conn.run("INSERT INTO messages(account, uid, from_addr) VALUES ('drop', 7, 'spam@junk.example')");
    decide("drop", "spam@junk.example", "sweep");
    const std::string envelope =
        R"((UID 7 ENVELOPE (NIL "s" (("Spam" NIL "spam" "junk.example")) NIL NIL NIL NIL NIL NIL NIL)))";
    // The LOGIN reply advertises MOVE and UIDPLUS, and LIST shows the sweep folder already exists.
    // The default reply carries COPYUID with UID validity 9, source UID 7 and new UID 1.
    auto session = [&](bool drop, const std::string& moved = "* OK [COPYUID 9 7 1] moved") {
        testfakes::ImapScript s;
        s.send("* OK [CAPABILITY IMAP4rev1] ready")
            .exchange("{tag} LOGIN \"d@example.test\" \"pw\"", {"{tag} OK [CAPABILITY IMAP4rev1 MOVE UIDPLUS] in"})
            .exchange("{tag} SELECT INBOX", {"* 1 EXISTS", "* OK [UIDVALIDITY 5] ok", "{tag} OK [READ-WRITE] done"})
            .exchange("{tag} LIST \"\" \"*\"", {"* LIST () \"/\" INBOX", "* LIST () \"/\" Ostrel-swept", "{tag} OK"})
            .exchange("{tag} UID SEARCH FROM \"spam@junk.example\"", {"* SEARCH 7", "{tag} OK"})
            .exchange("{tag} UID FETCH 7 (UID ENVELOPE)", {"* 1 FETCH " + envelope, "{tag} OK"})
            .expect("{tag} UID MOVE 7 \"Ostrel-swept\"");
        // With `drop`, the connection ends right after UID MOVE is sent, before any answer comes
        // back.
        if (drop)
            s.drop();
        else
            s.send(moved).send("* 1 EXPUNGE").send("{tag} OK done")
                .exchange("{tag} LOGOUT", {"* BYE", "{tag} OK"});
        return s;
    };
    server.add_session(session(true));
    sweep::main({"ostrel"});
    // After the drop, the decision stays open and the row is still in INBOX.
    EXPECT_EQ(count("SELECT COUNT(*) FROM unsub_decisions WHERE executed_at IS NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder = 'INBOX'"), 1);
    EXPECT_THAT(log_lines(), ::testing::Contains(HasSubstr("[drop] sweep FAILED: ")));

    server.add_session(session(false));
    sweep::main({"ostrel"});
    // The second run follows the complete script, and the server reports no deviation.
    ASSERT_TRUE(server.wait());
    EXPECT_THAT(server.failures(), ::testing::IsEmpty()) << ::testing::PrintToString(server.received());
    // The decision is now executed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM unsub_decisions WHERE executed_at IS NULL"), 0);
    // The row names the copy in the sweep folder by the UID the server gave it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder = 'Ostrel-swept' AND uid = 1"), 1);

    // A server that does not say where the mail went: the row keeps no UID that
    // could name another message there.
    conn.exec("UPDATE messages SET folder = 'INBOX', uid = 7; UPDATE unsub_decisions SET executed_at = NULL;");
    // This time the move reply has no COPYUID.
    server.add_session(session(false, "* OK moved"));
    sweep::main({"ostrel"});
    ASSERT_TRUE(server.wait());
    EXPECT_THAT(server.failures(), ::testing::IsEmpty()) << ::testing::PrintToString(server.received());
    // The row gets the negative of its own id as its UID. A row with id 5 would hold uid -5, which
    // cannot equal a server UID, since those are positive.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder = 'Ostrel-swept' AND uid = -id"), 1);
}

}  // namespace
