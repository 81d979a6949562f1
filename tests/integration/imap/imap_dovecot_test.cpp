// The IMAP client against a real Dovecot on 127.0.0.1: TLS modes with
// verification, login, mailbox state, search, partial fetch, body structure,
// folders, append, store and move — checked from the server side with doveadm.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <set>

#include "mail/imap/session.h"
#include "peers/dovecot.h"
#include "support.h"

using namespace ostrel::imap;
using ostrel::net::ErrorKind;
using ostrel::net::Transport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

testpeers::Dovecot& dc() {
    return testpeers::Dovecot::shared();
}

// Picks the port by transport: only ImplicitTls uses the TLS port, while StartTls and Plain share
// the plain port because STARTTLS upgrades a connection that starts in clear. The test CA is set
// so that verification passes by default. Callers clear it, swap it, or pass another host to
// provoke failures.
ConnectOptions options(Transport transport, const std::string& host = testpeers::Dovecot::host()) {
    ConnectOptions o;
    o.host = host;
    o.transport = transport;
    o.port = transport == Transport::ImplicitTls ? dc().tls_port() : dc().plain_port();
    o.stream.ca_file = dc().ca_file().string();
    o.stream.connect_timeout = std::chrono::milliseconds(5000);
    o.stream.read_timeout = std::chrono::milliseconds(10000);
    return o;
}

// Connects and logs in, and turns either failure into a runtime_error carrying the error text.
// Tests can then wrap a call in EXPECT_NO_THROW, or let the exception fail them. The options are
// taken by value so that a caller can hand in a modified copy.
Session login(const std::string& user = "alice", const std::string& password = "secret",
              ConnectOptions o = options(Transport::ImplicitTls)) {
    auto s = Session::connect(o);
    if (!s) throw std::runtime_error("connect: " + s.error().text);
    auto l = s->login(user, password);
    if (!l) throw std::runtime_error("login: " + l.error().text);
    return std::move(s.value());
}

std::string message(const std::string& from, const std::string& subject,
                    const std::string& body = "hello\r\n") {
    return "From: " + from + "\r\nTo: alice@example.org\r\nSubject: " + subject +
           "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0200\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\n" +
           body;
}

// Unwraps uid_search and throws on an error value, so each search result can go straight into an
// EXPECT_THAT matcher.
std::vector<std::uint32_t> search(Session& s, const SearchQuery& q) {
    auto r = s.uid_search(q);
    if (!r) throw std::runtime_error("search: " + r.error().text);
    return r.value();
}

TEST(DovecotImap, LoginOnEveryTransportWithVerification) {
    // Both encrypted transports must verify and log in; SCOPED_TRACE names the transport in any
    // failure message.
    for (Transport t : {Transport::ImplicitTls, Transport::StartTls}) {
        SCOPED_TRACE(ostrel::net::to_string(t));
        auto s = Session::connect(options(t));
        ASSERT_TRUE(s.ok()) << s.error().text;
        // True for StartTls as well, because the session is expected to upgrade before returning
        // from connect.
        EXPECT_TRUE(s->is_tls());
        ASSERT_TRUE(s->login("alice", "secret").ok());
        // The full list arrives only with the login OK.
        EXPECT_TRUE(s->has_capability("MOVE"));
        EXPECT_TRUE(s->has_capability("UIDPLUS"));
        EXPECT_TRUE(s->has_capability("SPECIAL-USE"));
        EXPECT_TRUE(s->logout().ok());
    }
    // The default for a loopback host on another port than 993: plain.
    ConnectOptions plain = options(Transport::Plain);
    // With no transport set, connect chooses from host and port. The plain port is not 993, so the
    // session must stay unencrypted.
    plain.transport.reset();
    auto p = Session::connect(plain);
    ASSERT_TRUE(p.ok()) << p.error().text;
    EXPECT_FALSE(p->is_tls());
    EXPECT_TRUE(p->login("bob", "hunter2").ok());

    // The trust store from SSL_CERT_FILE, with no CA file given.
    testsupport::EnvGuard env("SSL_CERT_FILE", dc().ca_file().string());
    ConnectOptions by_env = options(Transport::ImplicitTls);
    // With the CA file cleared, verification can only succeed through the trust store named by
    // SSL_CERT_FILE above.
    by_env.stream.ca_file.clear();
    EXPECT_NO_THROW(login("bob", "hunter2", by_env));

    // A password that needs a literal and escapes.
    EXPECT_NO_THROW(login("carol", "p\"w\\\xc3\xb6 rd"));
}

// An account on port 993 with no transport given: TLS from the first byte.
// Port 993 needs its own network namespace, so this runs in a forked child.
TEST(DovecotImap, Port993IsImplicitTlsByDefault) {
    // The child reports through its exit code only: 0 for success, 1 for any failure with the
    // reason on stderr, and 77 when no namespace can be entered. It uses _exit so that the
    // parent's test state is not torn down twice.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!testpeers::enter_private_network_namespace()) _exit(77);
        // Starts as failure, so every error branch and any exception leaves a nonzero code without
        // further work.
        int rc = 1;
        try {
            testpeers::DovecotOptions o;
            o.tls_port = 993;
            // A separate server exists only inside the child's namespace. ConnectOptions gets no
            // transport, so TLS must come from port 993 alone.
            testpeers::Dovecot server(o);
            ConnectOptions co;
            co.host = "127.0.0.1";
            co.port = 993;
            co.stream.ca_file = server.ca_file().string();
            auto s = Session::connect(co);
            if (!s)
                std::cerr << "connect: " << s.error().text << "\n";
            else if (!s->is_tls())
                std::cerr << "not TLS\n";
            else if (auto l = s->login("alice", "secret"); !l)
                std::cerr << "login: " << l.error().text << "\n";
            else
                rc = 0;
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
        }
        _exit(rc);
    }
    int status = 0;
    // WIFEXITED is false if the child died from a signal, and then the assertion fails instead of
    // reading a meaningless exit code.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private network namespace here (needs root)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DovecotImap, VerificationFailuresRefuseTheConnection) {
    // Removes SSL_CERT_FILE so that the "system trust store" row cannot pick up the test CA
    // through the environment.
    testsupport::EnvGuard env("SSL_CERT_FILE", std::nullopt);
    struct Row {
        const char* name;
        ConnectOptions o;
        const char* text;
    };
    std::vector<Row> rows;
    for (Transport t : {Transport::ImplicitTls, Transport::StartTls}) {
        ConnectOptions wrong_ca = options(t);
        wrong_ca.stream.ca_file = dc().other_ca_file().string();
        rows.push_back({"wrong CA", wrong_ca, "certificate verification failed"});
        ConnectOptions no_ca = options(t);
        no_ca.stream.ca_file.clear();  // system store: does not know the test CA
        rows.push_back({"system trust store", no_ca, "certificate verification failed"});
        rows.push_back({"name not in certificate", options(t, testpeers::Dovecot::mismatch_host()),
                        "certificate verification failed"});
    }
    // All rows, for both transports, must fail as ErrorKind::Tls with the same text. This includes
    // StartTls, whose greeting arrived before the handshake.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto s = Session::connect(row.o);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().kind, ErrorKind::Tls);
        EXPECT_THAT(s.error().text, HasSubstr(row.text));
    }
}

TEST(DovecotImap, WrongPasswordIsAnAuthErrorWithTheServerText) {
    auto s = Session::connect(options(Transport::ImplicitTls));
    ASSERT_TRUE(s.ok());
    auto l = s->login("alice", "not-the-password");
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().kind, ErrorKind::Auth);
    EXPECT_THAT(l.error().text, HasSubstr("AUTHENTICATIONFAILED"));
    // The error text carries the server's response code but must not echo the submitted password.
    EXPECT_THAT(l.error().text, ::testing::Not(HasSubstr("not-the-password")));
    EXPECT_TRUE(s->login("alice", "secret").ok());  // the session stays usable
}

TEST(DovecotImap, ExamineSearchAndFetchChangeNoFlags) {
    // The true on the second message shows up below as \Seen on uid 2, while the others stay
    // unseen. The quoted display name in the fourth From tests searching on an address inside such
    // a header.
    dc().seed("alice", "T-read",
              {{message("a@example.com", "one")},
               {message("b@example.com", "two"), true},
               {message("a@example.com", "three")},
               {message("\"Evil\" <x@example.com>", "four")}});
    Session s = login();
    auto info = s.examine("T-read");
    ASSERT_TRUE(info.ok()) << info.error().text;
    EXPECT_EQ(info->exists, 4u);
    // A freshly seeded folder numbers its UIDs 1..4, so the next UID is 5.
    EXPECT_EQ(info->uidnext, 5u);
    EXPECT_NE(info->uidvalidity, 0u);
    EXPECT_TRUE(info->read_only);

    EXPECT_THAT(search(s, SearchQuery().all()), ElementsAre(1u, 2u, 3u, 4u));
    EXPECT_THAT(search(s, SearchQuery().from("a@example.com")), ElementsAre(1u, 3u));
    // Hostile values stay one search value: they match nothing instead of everything.
    EXPECT_THAT(search(s, SearchQuery().from("a@example.com\" OR ALL")), IsEmpty());
    EXPECT_THAT(search(s, SearchQuery().from("nobody\r\nA999 LOGOUT")), IsEmpty());
    EXPECT_THAT(search(s, SearchQuery().from("a@example.com").unseen().since(Date{2020, 1, 1})),
                ElementsAre(1u, 3u));
    EXPECT_THAT(search(s, SearchQuery().before(Date{1990, 1, 1})), IsEmpty());
    EXPECT_THAT(search(s, SearchQuery().or_(SearchQuery().from("b@example.com"),
                                            SearchQuery().from("x@example.com"))),
                ElementsAre(2u, 4u));
    // "n:*" above the highest UID still answers the highest UID.
    EXPECT_THAT(search(s, SearchQuery().uids(UidSet::range(5, std::nullopt))), ElementsAre(4u));

    // The raw doveadm flag dump is compared after all the fetches. Any \Seen set by fetching
    // bodies would change it.
    std::string before = dc().fetch_flags("alice", "T-read");
    FetchRequest req;
    req.flags = req.size = req.bodystructure = true;
    // Section "" with the pair (0, 20480) asks for the first 20480 bytes of the whole message; the
    // other two request the first MIME part and the Subject header.
    req.bodies.push_back({"", true, std::make_pair(0ull, 20480ull)});
    req.bodies.push_back({"1", true, std::nullopt});
    req.bodies.push_back({"HEADER.FIELDS (SUBJECT)", true, std::nullopt});
    // range(1, nullopt) is the open set 1:*, which covers all four messages.
    auto msgs = s.uid_fetch_all(UidSet::range(1, std::nullopt), req);
    ASSERT_TRUE(msgs.ok()) << msgs.error().text;
    ASSERT_EQ(msgs->size(), 4u);
    EXPECT_EQ(msgs->at(1).uid, 2u);
    EXPECT_TRUE(msgs->at(1).has_flag("\\Seen"));
    EXPECT_FALSE(msgs->at(0).has_flag("\\Seen"));
    EXPECT_EQ(msgs->at(0).body("BODY[1]"), "hello\r\n");
    // A HEADER.FIELDS fetch includes the blank line that ends the header block, hence the doubled
    // CRLF.
    EXPECT_EQ(msgs->at(2).body("BODY[HEADER.FIELDS (SUBJECT)]"), "Subject: three\r\n\r\n");
    EXPECT_EQ(dc().fetch_flags("alice", "T-read"), before);

    auto sel = s.select("T-read");
    ASSERT_TRUE(sel.ok());
    EXPECT_FALSE(sel->read_only);
    EXPECT_TRUE(s.logout().ok());
}

TEST(DovecotImap, PartialFetchOfALongMessageAndChunkedStreaming) {
    std::string html = "<html><body>";
    while (html.size() < 60000) html += "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>\r\n";
    std::string big =
        "From: a@example.com\r\nSubject: long\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html;
    std::vector<testpeers::SeedMessage> seed = {{big}};
    // 449 short messages after the long one give UIDs 1..450.
    for (int i = 2; i <= 450; ++i) seed.push_back({message("n@example.com", "m" + std::to_string(i))});
    dc().seed("alice", "T-long", seed);

    Session s = login();
    ASSERT_TRUE(s.examine("T-long").ok());
    FetchRequest req;
    req.flags = req.size = req.bodystructure = true;
    req.bodies.push_back({"", true, std::make_pair(0ull, 20480ull)});
    std::size_t total = 0;
    // Three batches of 200, 200 and 50. expect_uid restarts at each batch's first UID, so every
    // message must arrive once, in ascending UID order, with no gaps.
    for (auto [first, last] : {std::pair{1u, 200u}, {201u, 400u}, {401u, 450u}}) {
        std::uint32_t expect_uid = first;
        auto r = s.uid_fetch(UidSet::range(first, last), req,
                             [&](FetchedMessage&& m) -> ostrel::net::Result<void> {
                                 EXPECT_EQ(m.uid, expect_uid++);
                                 // The server names a partial fetch by its start offset only, so
                                 // the item key is "BODY[]<0>" and not the requested range.
                                 const Value* raw = m.item("BODY[]<0>");
                                 EXPECT_TRUE(raw && raw->is_string());
                                 EXPECT_NE(m.bodystructure(), nullptr);
                                 if (m.uid == 1) {
                                     EXPECT_EQ(raw->text.size(), 20480u);
                                     EXPECT_EQ(raw->text, big.substr(0, 20480));
                                     // size() is the full message size even though only the first
                                     // 20480 bytes were fetched.
                                     EXPECT_EQ(m.size(), big.size());
                                 }
                                 ++total;
                                 return {};
                             });
        ASSERT_TRUE(r.ok()) << r.error().text;
    }
    // 200 + 200 + 50 = 450 callbacks, one for each seeded message.
    EXPECT_EQ(total, 450u);
}

TEST(DovecotImap, BodystructureOfRealMimeKeepsItsShape) {
    const std::string mime =
        "From: a@example.com\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n"
        "--b2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain\r\n"
        "--b2\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>html</p>\r\n--b2--\r\n"
        "--b1\r\nContent-Type: application/pdf; name=\"=?UTF-8?B?w5xiZXIucGRm?=\"\r\n"
        "Content-Disposition: attachment; filename*=utf-8''%C3%9Cber.pdf\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n"
        "--b1\r\nContent-Type: message/rfc822\r\n\r\n"
        "From: b@example.com\r\nSubject: inner\r\n\r\ninner body\r\n"
        "--b1--\r\n";
    dc().seed("alice", "T-mime", {{mime}});
    Session s = login();
    ASSERT_TRUE(s.examine("T-mime").ok());
    FetchRequest req;
    req.bodystructure = true;
    auto msgs = s.uid_fetch_all(UidSet::of({1}), req);
    ASSERT_TRUE(msgs.ok() && msgs->size() == 1u);
    const Value* bs = msgs->at(0).bodystructure();
    ASSERT_NE(bs, nullptr);
    SCOPED_TRACE(bs->debug_string());
    // In a multipart structure, the parts come first and the subtype comes last. Index 0 is the
    // alternative part, 1 the PDF, 2 the attached message, and 3 the subtype "mixed".
    ASSERT_TRUE(bs->at(0)->is_list());                  // 1: multipart/alternative
    EXPECT_EQ(bs->at(0)->at(1)->at(1)->str(), "html");  // 1.2
    const Value& pdf = *bs->at(1);                      // 2
    // Single-part fields by index: 1 subtype, 2 parameter list, 5 transfer encoding, 8
    // disposition. The encoded-word in the name parameter comes back exactly as sent, undecoded.
    EXPECT_EQ(pdf.at(1)->str(), "pdf");
    EXPECT_EQ(pdf.at(2)->at(1)->str(), "=?UTF-8?B?w5xiZXIucGRm?=");
    EXPECT_EQ(pdf.at(5)->str(), "base64");
    // The disposition type may arrive as an atom or a string, and its case may vary, so both are
    // accepted and it is compared in upper case.
    EXPECT_TRUE(pdf.at(8)->at(0)->is_atom() || pdf.at(8)->at(0)->is_string());
    EXPECT_EQ(ascii_upper(*pdf.at(8)->at(0)->str()), "ATTACHMENT");
    const Value& inner = *bs->at(2);  // 3: message/rfc822
    EXPECT_EQ(ascii_upper(*inner.at(1)->str()), "RFC822");
    // For message/rfc822, index 7 is the envelope of the inner message, and the envelope's index 1
    // is its subject.
    EXPECT_EQ(inner.at(7)->at(1)->str(), "inner");  // envelope subject
    EXPECT_EQ(bs->at(3)->str(), "mixed");
    // A section of it: the attachment bytes.
    FetchRequest part;
    part.bodies.push_back({"2", true, std::nullopt});
    auto p = s.uid_fetch_all(UidSet::of({1}), part);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->at(0).body("BODY[2]"), "JVBERi0xLjQK");  // the CRLF before the boundary is not part of it
}

TEST(DovecotImap, FoldersAppendStoreAndMove) {
    Session s = login("bob", "hunter2");
    auto folders = s.list();
    ASSERT_TRUE(folders.ok()) << folders.error().text;
    // Special-use attributes map to folder names, so a client can locate Sent and Trash without
    // guessing names.
    EXPECT_EQ(find_special_use(*folders, "\\Sent"), "Sent");
    EXPECT_EQ(find_special_use(*folders, "\\Trash"), "Trash");

    ASSERT_TRUE(s.create("Entw\xc3\xbc"
                         "rfe \"1\"")
                    .ok());
    auto again = s.create(
        "Entw\xc3\xbc"
        "rfe \"1\"");
    // Creating an existing folder is refused with NO, a server rejection and not a protocol or
    // network error.
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, ErrorKind::No);
    ASSERT_TRUE(s.create("Ostrel-swept").ok());
    folders = s.list();
    ASSERT_TRUE(folders.ok());
    std::set<std::string> names;
    for (const Folder& f : *folders) names.insert(f.name);
    // LIST must return the name decoded back to the same UTF-8 bytes; PrintToString shows the set
    // on failure.
    EXPECT_TRUE(
        names.count("Entw\xc3\xbc"
                    "rfe \"1\""))
        << ::testing::PrintToString(names);
    auto drafts = s.examine("Entw\xc3\xbcrfe \"1\"");  // sent as modified UTF-7, found again
    ASSERT_TRUE(drafts.ok()) << drafts.error().text;
    EXPECT_EQ(drafts->exists, 0u);

    for (int i = 1; i <= 4; ++i) {
        // Bob's INBOX is expected to start empty, so the UID returned by each append is i. The
        // explicit internal dates, 2024-05-01 through 2024-05-04, are what SINCE searches below.
        auto a = s.append("INBOX", message("s@example.com", "app" + std::to_string(i)),
                          i == 1 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{},
                          DateTime{Date{2024, 5, i}, 12, 0, 0, 0});
        ASSERT_TRUE(a.ok()) << a.error().text;
        EXPECT_EQ(a->uid, static_cast<std::uint32_t>(i));
    }
    auto sent = s.append("Sent", message("bob@example.org", "sent"), {"\\Seen"});
    ASSERT_TRUE(sent.ok()) << sent.error().text;

    ASSERT_TRUE(s.select("INBOX").ok());
    // SINCE compares internal dates, not the Date header; May 3 and May 4 give uids 3 and 4.
    EXPECT_THAT(search(s, SearchQuery().since(Date{2024, 5, 3})), ElementsAre(3u, 4u));  // internal dates
    ASSERT_TRUE(s.uid_store_flags(UidSet::of({2, 3}), StoreOp::Add, {"\\Flagged", "$Forwarded"}).ok());
    ASSERT_TRUE(s.uid_store_flags(UidSet::of({1}), StoreOp::Remove, {"\\Seen"}).ok());
    std::string flags = dc().fetch_flags("bob", "INBOX");
    // doveadm lists each message as "uid: N" followed by "flags: ..."; uid 1 has an empty flag
    // list after \Seen is removed.
    EXPECT_THAT(flags, HasSubstr("uid: 2\nflags: \\Flagged $Forwarded"));
    EXPECT_THAT(flags, HasSubstr("uid: 1\nflags: \n"));

    // Dovecot has no Gmail labels: a plain error value, the session goes on.
    auto labels = s.uid_store_labels(UidSet::of({1}), StoreOp::Add, {"Ostrel/Client"});
    EXPECT_FALSE(labels.ok());
    EXPECT_TRUE(labels.error().kind == ErrorKind::Bad || labels.error().kind == ErrorKind::No);

    auto moved = s.uid_move(UidSet::of({1, 2}), "Ostrel-swept");
    ASSERT_TRUE(moved.ok()) << moved.error().text;
    EXPECT_FALSE(moved->used_fallback);
    // Where each message went, from Dovecot's COPYUID (untagged for MOVE, tagged for COPY).
    EXPECT_THAT(moved->new_uids, ElementsAre(::testing::Key(1u), ::testing::Key(2u)));
    // CopyExpunge forces the copy-then-expunge path, which used_fallback must report.
    auto copied = s.uid_move(UidSet::of({3}), "Trash", MoveMethod::CopyExpunge);
    ASSERT_TRUE(copied.ok()) << copied.error().text;
    EXPECT_TRUE(copied->used_fallback);
    EXPECT_THAT(copied->new_uids, ElementsAre(::testing::Key(3u)));
    auto gone = s.uid_move(UidSet::of({4}), "No such folder");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind, ErrorKind::No);  // the fall-back's COPY is refused too

    // uids 1 and 2 were moved and uid 3 copied then expunged, while the failed move of uid 4 left
    // it in place.
    EXPECT_THAT(search(s, SearchQuery().all()), ElementsAre(4u));
    // The selected mailbox state must follow the expunges and count one message.
    EXPECT_EQ(s.selected()->exists, 1u);
    EXPECT_THAT(dc().fetch_flags("bob", "Ostrel-swept"), HasSubstr("uid: 2\n"));
    std::string trash = dc().fetch_flags("bob", "Trash");
    // Trash's uid 1 is the former INBOX uid 3, which received \Flagged and $Forwarded from the
    // earlier store.
    EXPECT_THAT(trash, HasSubstr("uid: 1\nflags: \\Flagged"));  // the copy keeps its flags...
    EXPECT_THAT(trash, HasSubstr("$Forwarded"));
    EXPECT_THAT(trash, ::testing::Not(HasSubstr("Deleted")));  // ...but not the \Deleted of the original
    EXPECT_TRUE(s.logout().ok());
}

TEST(DovecotImap, SessionClosedByTheServerFailsWithoutKillingTheProcess) {
    Session s = login("carol", "p\"w\\\xc3\xb6 rd");
    ASSERT_TRUE(s.is_tls());
    // doveadm kick disconnects carol's sessions on the server side while this client still holds
    // its socket.
    dc().doveadm({"kick", "carol"});
    // Writing into the closed TLS connection must give an error value, not SIGPIPE.
    ostrel::net::Result<void> r;
    // Up to three NOOPs, stopping at the first failure, because a write right after the close can
    // still be accepted locally before the reset is seen.
    for (int i = 0; i < 3 && r.ok(); ++i) r = s.noop();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Network);
    // After a network error the session reports itself closed.
    EXPECT_FALSE(s.is_open());
}

TEST(DovecotImap, UidValidityChangeIsReported) {
    dc().seed("alice", "T-uv", {{message("a@example.com", "uv")}});
    std::uint32_t old_value;
    {
        Session s = login();
        auto info = s.examine("T-uv");
        ASSERT_TRUE(info.ok());
        old_value = info->uidvalidity;
        ASSERT_TRUE(s.logout().ok());
    }
    // Any distinct value would do; old + 1000 makes the expected number easy to derive, so a value
    // of 7 would become 1007.
    dc().set_uidvalidity("alice", "T-uv", old_value + 1000);
    Session s = login();
    auto info = s.examine("T-uv");
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->uidvalidity, old_value + 1000);
}

}  // namespace
