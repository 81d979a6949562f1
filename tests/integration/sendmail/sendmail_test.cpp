// Replies and new mail delivered to a real SMTP server (aiosmtpd) over
// implicit TLS, STARTTLS and the proxy's plain port, certificates verified
// against the test CA; the Sent copy appended to a real Dovecot.
#include <gmock/gmock.h>

#include "../../unit/signature/mime_shape.h"
#include "../fetch/fetch_fixture.h"
#include "core/time.h"
#include "fakes/imap/fake_imap_server.h"
#include "mail/sendmail/sendmail.h"
#include "mail/signature/signature.h"
#include "peers/dovecot.h"
#include "peers/smtp_server.h"

namespace {
using namespace ostrel;
using sendmail::SmtpTarget;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Base64 payloads placed in the image/png and image/gif data URIs of the signature. A 30-character
// prefix of kPng serves as the damaged image.
const std::string kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const std::string kGif = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

// Text as written, without CRs and the line end that closes the part on the wire.
std::string no_cr(std::string s) {
    std::erase(s, '\r');
    // Removes a single trailing newline only. s is taken by value, so the caller's string is left
    // unchanged.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Each test gets the shared SMTP server with its mail cleared, a password account "alice" whose
// secret comes from QUENBY_PW_ALICE, and a send target on the server's implicit-TLS port, verified
// against the server's CA.
class Send : public fetchtest::SyncTest {
  protected:
    // Both peers are process-wide singletons, shared across tests rather than restarted for each
    // one.
    testpeers::Dovecot& dc = testpeers::Dovecot::shared();
    testpeers::SmtpServer& smtp = testpeers::SmtpServer::shared();

    void SetUp() override {
        SyncTest::SetUp();
        // Clears the server so that wait_for and messages see only this test's mail.
        smtp.clear();
        write_accounts("alice", "password", "127.0.0.1");
        passwords.push_back(std::make_unique<testsupport::EnvGuard>("QUENBY_PW_ALICE", "secret"));
        to_smtp(smtp.tls_port(), true);
    }
    // Restores the global send, proxy-starter and IMAP-connect settings that individual tests
    // replace.
    void TearDown() override {
        sendmail::set_send_settings({});
        sendmail::set_proxy_starter({});
        fetch::set_connect_settings({});
    }
    // One account "alice" whose IMAP side is the shared Dovecot (plain on loopback).
    void write_accounts(const std::string& name, const std::string& auth, const std::string& host,
                        const std::string& extra = "") {
        // The YAML is built by concatenation, and extra is appended raw. It must therefore carry
        // account-level indentation, as "    enabled: false\n" does.
        testsupport::write_file(tmp.path() / "root/config/accounts.yaml",
                                "accounts:\n  - name: " + name +
                                    "\n    email: alice@example.test\n    host: " + host +
                                    "\n    port: " + std::to_string(dc.plain_port()) +
                                    "\n    username: alice\n    auth: " + auth + "\n" + extra);
    }
    // tls true means implicit TLS from the first byte; false means a plain connect, where a
    // password account must upgrade with STARTTLS. An empty ca selects the SMTP server's own CA
    // file.
    void to_smtp(std::uint16_t port, bool tls, std::string ca = "") {
        sendmail::SendSettings s;
        s.target = SmtpTarget{"127.0.0.1", port, tls};
        s.ca_file = ca.empty() ? smtp.ca_file().string() : ca;
        sendmail::set_send_settings(s);
    }
    // The uid is one more than the current maximum, so repeated calls never collide. The rowid
    // returned is the id that send_reply takes.
    std::int64_t add_row(const std::string& subject, const std::string& msgid = "<orig.1@example.test>") {
        conn.run(
            "INSERT INTO messages(account, folder, uid, message_id, subject, from_addr) VALUES "
            "('alice', 'INBOX', (SELECT COALESCE(MAX(uid), 0) + 1 FROM messages), ?, ?, 'bob@example.test')",
            msgid, subject);
        return conn.last_insert_rowid();
    }
    // Messages in alice's Sent folder whose Message-ID is that of `raw`, with their flags.
    std::string sent_copy(const std::string& raw) {
        auto m = mail::parse_message(raw);
        std::string id = g_mime_message_get_message_id(m.get());
        return dc.doveadm(
            {"fetch", "-u", "alice", "flags hdr.message-id", "mailbox", "Sent", "header", "Message-ID", id});
    }
    // Returns replied_at|handled_at|replied. An untouched row reads "||0", as the failure tests
    // expect.
    std::string marked(std::int64_t id) {
        auto st = conn.prepare("SELECT replied_at, handled_at, replied FROM messages WHERE id = ?");
        st.bind(1, id);
        st.step();
        return st.text(0) + "|" + st.text(1) + "|" + st.text(2);
    }
};

mail::GPtr<GMimeMessage> parsed(const testpeers::SmtpMessage& m) {
    return mail::parse_message(m.raw);
}
// Returns "(none)" when the header is absent, so tests can assert absence with EXPECT_EQ.
std::string hdr(GMimeMessage* m, const char* name) {
    return mail::header(GMIME_OBJECT(m), name).value_or("(none)");
}

TEST_F(Send, ReplyOverImplicitTlsWithSignatureImagesAndAttachments) {
    // The signature HTML holds two inline data-URI images; only the first has alt text.
    ASSERT_TRUE(signature::save(conn, std::nullopt,
                                "<p>Alice</p><p>CEO</p><img alt=\"Logo\" src=\"data:image/png;base64," +
                                    kPng + "\"><img src='data:image/gif;base64," + kGif + "'>")
                    .ok);
    auto id = add_row("Offer");
    std::size_t log_from = log_text().size();
    // The body has surrounding spaces, which are trimmed on the wire. Of the two attachments, one
    // has an extension that maps to no known type.
    auto r = sendmail::send_reply(conn, id, "  Thanks, agreed.\nAlice  ", std::nullopt,
                                  {{"a.pdf", "%PDF-1.4 test"}, {"b.unknownext", "raw"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.to, "bob@example.test");
    EXPECT_EQ(r.subject, "Re: Offer");

    // Blocks until the server holds one message and returns what it holds.
    auto got = smtp.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mail_from, "alice@example.test");
    EXPECT_EQ(got[0].rcpt_tos, std::vector<std::string>{"bob@example.test"});
    EXPECT_EQ(got[0].auth_user, "alice");
    auto m = parsed(got[0]);
    EXPECT_EQ(hdr(m.get(), "From"), "alice@example.test");
    EXPECT_EQ(hdr(m.get(), "Subject"), "Re: Offer");
    EXPECT_EQ(hdr(m.get(), "In-Reply-To"), "<orig.1@example.test>");
    EXPECT_EQ(hdr(m.get(), "References"), "<orig.1@example.test>");
    // The inline images sit in multipart/related beside the HTML. The .pdf gets application/pdf
    // from its extension; the unknown extension falls back to application/octet-stream.
    EXPECT_EQ(
        mimetest::shape(m.get()),
        "multipart/mixed[multipart/alternative[text/plain,multipart/related[text/html,image/png,image/gif]],"
        "application/pdf,application/octet-stream]");
    // The plain part holds the trimmed body, a blank line, the "-- " separator and the signature
    // as text. The first image's alt text stands in its place; the image without alt adds nothing.
    EXPECT_EQ(no_cr(mimetest::leaf(m.get(), 0)), "Thanks, agreed.\nAlice\n\n-- \nAlice\nCEO\n[Logo]");
    std::string html = mimetest::leaf(m.get(), 1);
    EXPECT_THAT(html, HasSubstr("Thanks, agreed.<br>"));
    EXPECT_THAT(html, HasSubstr("<div class=\"ostrel-signature\"><p>Alice</p><p>CEO</p>"));
    // Leaves 2 and 3 are the images. Each one's Content-ID must appear as a cid: reference in the
    // HTML, where the data URI used to be.
    for (int i : {2, 3}) {
        const char* cid = g_mime_object_get_content_id(GMIME_OBJECT(mimetest::leaf_part(m.get(), i)));
        ASSERT_NE(cid, nullptr);
        EXPECT_THAT(html, HasSubstr("src=\"cid:" + std::string(cid) + "\""));
    }
    EXPECT_EQ(mimetest::leaf(m.get(), 4), "%PDF-1.4 test");
    EXPECT_EQ(std::string(g_mime_part_get_filename(mimetest::leaf_part(m.get(), 5))), "b.unknownext");

    EXPECT_THAT(sent_copy(got[0].raw), HasSubstr("\\Seen"));
    auto mark = marked(id);  // replied_at|handled_at|replied: one timestamp twice, replied untouched
    // Two 20-character timestamps, two separators and a one-character replied value: 20 + 1 + 20 +
    // 2 = 43.
    ASSERT_EQ(mark.size(), 20u + 1 + 20 + 2) << mark;
    EXPECT_EQ(mark.substr(0, 20), mark.substr(21, 20));
    EXPECT_TRUE(core::parse_utc(mark.substr(0, 20)).has_value());
    EXPECT_EQ(mark.substr(41), "|0");
    // Exactly two log lines: the target line, then the confirmation that the message was filed to
    // Sent.
    EXPECT_EQ(log_lines(log_from),
              (std::vector<std::string>{
                  "[alice] sending to bob@example.test via 127.0.0.1:" + std::to_string(smtp.tls_port()),
                  "[alice] reply sent + filed to Sent"}));
}

TEST_F(Send, NewMailOverStartTlsToSeveralRecipients) {
    // A plain connect on the STARTTLS port, which the client then upgrades.
    to_smtp(smtp.starttls_port(), false);
    long long rows = count("SELECT COUNT(*) FROM messages");
    std::size_t log_from = log_text().size();
    // The recipient list has surrounding spaces, and the subject is blank, so it becomes "(no
    // subject)".
    auto r =
        sendmail::send_new("alice", "  Carol <carol@example.test>, dave@example.test ", " ", "Hello there\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.to, "Carol <carol@example.test>, dave@example.test");
    EXPECT_EQ(r.subject, "(no subject)");
    auto got = smtp.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    // The envelope holds bare addresses, with the display name dropped; the To value keeps it.
    EXPECT_EQ(got[0].rcpt_tos, (std::vector<std::string>{"carol@example.test", "dave@example.test"}));
    auto m = parsed(got[0]);
    EXPECT_EQ(mimetest::shape(m.get()), "text/plain");  // no signature stored
    EXPECT_EQ(no_cr(mimetest::leaf(m.get(), 0)), "Hello there");
    EXPECT_EQ(hdr(m.get(), "In-Reply-To"), "(none)");
    EXPECT_EQ(hdr(m.get(), "References"), "(none)");
    EXPECT_THAT(hdr(m.get(), "Message-Id"), ::testing::MatchesRegex("<.+@example\\.test>"));
    EXPECT_THAT(sent_copy(got[0].raw), HasSubstr("\\Seen"));
    // Composing new mail adds no row to messages.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), rows);
    EXPECT_EQ(log_lines(log_from).back(),
              "[alice] new mail sent to Carol <carol@example.test>, dave@example.test");
    // What left: one message to the account's server, its bytes counted once for all recipients.
    auto st = conn.prepare("SELECT host, local, requests, bytes_sent FROM ledger WHERE service = 'smtp'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text("host"), "127.0.0.1");
    EXPECT_EQ(st.integer("local"), 1);
    EXPECT_EQ(st.integer("requests"), 1);
    // Equal to one copy of the raw message, even though there are two recipients.
    EXPECT_EQ(st.integer("bytes_sent"), static_cast<std::int64_t>(got[0].raw.size()));
    EXPECT_FALSE(st.step());
}

TEST_F(Send, InjectedHeadersStayInsideTheirValue) {
    // CRLF in the subject and in an attachment filename each try to start a Bcc header of their
    // own.
    auto r = sendmail::send_new("alice", "carol@example.test", "Hi\r\nBcc: eve@evil.example", "body",
                                {{"x\r\nBcc: eve2@evil.example.txt", "data"}});
    ASSERT_TRUE(r.ok) << r.error;
    auto got = smtp.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    // Only the addressed recipient reaches the envelope.
    EXPECT_EQ(got[0].rcpt_tos, std::vector<std::string>{"carol@example.test"});
    EXPECT_EQ(got[0].raw.find("\nBcc"), std::string::npos) << got[0].raw;
    // Each CR and LF becomes a space inside the subject, giving the two spaces after "Hi".
    EXPECT_EQ(mail::decode_words(hdr(parsed(got[0]).get(), "Subject")), "Hi  Bcc: eve@evil.example");
    auto id = add_row("Offer");
    // A reply recipient containing CRLF is rejected before any connection, so the server still
    // holds one message.
    r = sendmail::send_reply(conn, id, "body", "carol@example.test\r\nBcc: eve@evil.example");
    EXPECT_EQ(r.error, "recipient email required");
    EXPECT_EQ(smtp.messages().size(), 1u);
}

TEST_F(Send, DeliveryFailuresAreResultsAndNothingIsMarked) {
    auto id = add_row("Offer");
    struct Case {
        std::string what;
        std::function<void()> setup;
        std::string error_part;
    };
    // Holds each case's password override; reset() drops it, so the earlier value is restored.
    std::unique_ptr<testsupport::EnvGuard> pw;
    const std::vector<Case> cases = {
        {"login refused", [&] { pw = std::make_unique<testsupport::EnvGuard>("QUENBY_PW_ALICE", "wrong"); },
         "535"},
        {"missing password",
         [&] { pw = std::make_unique<testsupport::EnvGuard>("QUENBY_PW_ALICE", std::nullopt); },
         "missing QUENBY_PW_ALICE in .env for account 'alice'"},
        {"untrusted certificate", [&] { to_smtp(smtp.tls_port(), true, dc.ca_file().string()); },
         "SMTP 127.0.0.1"},
        // A password account never talks without TLS, even on loopback.
        {"no STARTTLS offered", [&] { to_smtp(smtp.plain_port(), false); }, "STARTTLS"},
        {"nothing listens", [&] { to_smtp(1, true); }, "SMTP 127.0.0.1:1"},
    };
    // Each case starts from the working target and password, then changes one thing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        to_smtp(smtp.tls_port(), true);
        pw.reset();
        c.setup();
        std::size_t log_from = log_text().size();
        auto r = sendmail::send_reply(conn, id, "body");
        EXPECT_FALSE(r.ok);
        EXPECT_THAT(r.error, HasSubstr(c.error_part));
        // Length counted in UTF-8 characters, not bytes.
        EXPECT_LE(core::utf8_length(r.error), 300u);
        auto lines = log_lines(log_from);
        ASSERT_FALSE(lines.empty());
        // The failure is logged with the same text the result carries.
        EXPECT_EQ(lines.back(), "[alice] send FAILED: " + r.error);
    }
    pw.reset();
    to_smtp(smtp.tls_port(), true);
    // One refused recipient fails the whole send, and the server keeps nothing.
    auto r = sendmail::send_new("alice", "refuse@example.test, carol@example.test", "s", "b");
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.error, HasSubstr("550 5.1.1 <refuse@example.test>: recipient refused"));
    EXPECT_THAT(log_lines().back(), StartsWith("[alice] compose send FAILED: "));
    EXPECT_TRUE(smtp.messages().empty());
    // After every failure above, the reply row is still unmarked.
    EXPECT_EQ(marked(id), "||0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ledger WHERE service = 'smtp'"), 0);  // nothing was sent
}

TEST_F(Send, DamagedSignatureImageFailsBeforeAnythingIsSent) {
    // A truncated base64 PNG, so decoding the signature image fails.
    ASSERT_TRUE(
        signature::save(conn, std::nullopt, "<img src=\"data:image/png;base64," + kPng.substr(0, 30) + "\">")
            .ok);
    auto id = add_row("Offer");
    std::size_t log_from = log_text().size();
    // The damaged image throws SignatureError instead of returning a failed result. Both paths
    // stop before logging or connecting.
    EXPECT_THROW(sendmail::send_reply(conn, id, "body"), signature::SignatureError);
    EXPECT_THROW(sendmail::send_new("alice", "carol@example.test", "s", "body"), signature::SignatureError);
    EXPECT_TRUE(smtp.messages().empty());
    EXPECT_TRUE(log_lines(log_from).empty());
    EXPECT_EQ(marked(id), "||0");
}

TEST_F(Send, ProxyAccountSendsPlainAfterStartingTheProxy) {
    // A proxy account: plain SMTP on the server's plain port, with no TLS required.
    write_accounts("alice", "proxy", "127.0.0.1");
    to_smtp(smtp.plain_port(), false);
    std::vector<std::string> started;
    // Records every call to the proxy starter instead of starting anything.
    sendmail::set_proxy_starter([&](const std::string& email) { started.push_back(email); });
    auto r = sendmail::send_new("alice", "carol@example.test", "via proxy", "body");
    ASSERT_TRUE(r.ok) << r.error;
    // The starter was called once, with an empty string.
    EXPECT_EQ(started, std::vector<std::string>{""});
    EXPECT_EQ(smtp.wait_for(1).size(), 1u);
}

TEST_F(Send, DisabledAccountRepliesButCannotCompose) {
    write_accounts("alice", "password", "127.0.0.1", "    enabled: false\n");
    auto id = add_row("Offer");
    auto r = sendmail::send_reply(conn, id, "still answering");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(smtp.wait_for(1).size(), 1u);
    // Composing from a disabled account is refused as not configured, while the reply above still
    // went out.
    EXPECT_EQ(sendmail::send_new("alice", "carol@example.test", "s", "b").error,
              "account alice not configured");
    EXPECT_EQ(smtp.messages().size(), 1u);
}

TEST_F(Send, SentCopyIsBestEffort) {
    // Gmail files sent mail itself: no IMAP connection at all (none would work here).
    write_accounts("alice", "password", "imap.gmail.com");
    std::size_t log_from = log_text().size();
    ASSERT_TRUE(sendmail::send_new("alice", "carol@example.test", "gmail", "body").ok);
    // Only the target and sent lines; no Sent-folder line.
    EXPECT_EQ(log_lines(log_from).size(), 2u);  // sending ..., new mail sent ...

    // No Sent folder on the server: sent, no copy, no log line.
    testfakes::FakeImapServer imap;
    testfakes::ImapScript s;
    // Scripted IMAP session: LIST shows only INBOX, so no Sent folder exists and the client logs
    // out without an APPEND.
    s.send("* OK [CAPABILITY IMAP4rev1] ready")
        .expect("{tag} LOGIN \"alice\" \"secret\"")
        .send("{tag} OK [CAPABILITY IMAP4rev1] in")
        .exchange("{tag} LIST \"\" \"*\"", {"* LIST (\\HasNoChildren) \"/\" INBOX", "{tag} OK done"})
        .exchange("{tag} LOGOUT", {"* BYE", "{tag} OK done"});
    imap.add_session(s);
    fetch::ConnectSettings cs;
    // The connector sends the Sent-copy connection to the fake, whatever host the account names.
    cs.connector = [&](const core::Account&) {
        imap::ConnectOptions o;
        o.host = "127.0.0.1";
        o.port = imap.port();
        return imap::Session::connect(o);
    };
    fetch::set_connect_settings(cs);
    write_accounts("alice", "password", "127.0.0.1");
    auto id = add_row("Offer");
    log_from = log_text().size();
    ASSERT_TRUE(sendmail::send_reply(conn, id, "body").ok);
    // Waits for the script to finish. An empty failures list means the client sent exactly the
    // scripted commands.
    ASSERT_TRUE(imap.wait());
    EXPECT_THAT(imap.failures(), ::testing::IsEmpty());
    EXPECT_EQ(log_lines(log_from).back(), "[alice] reply sent + filed to Sent");
    EXPECT_EQ(log_lines(log_from).size(), 2u);

    // The IMAP server cannot be reached: logged, still a success, still marked.
    fetch::set_connect_settings({});
    write_accounts("alice", "password", "127.0.0.1", "");
    // Rewrites accounts.yaml with IMAP port 1, where nothing listens, so the Sent-folder APPEND
    // cannot connect.
    testsupport::write_file(tmp.path() / "root/config/accounts.yaml",
                            "accounts:\n  - name: alice\n    email: alice@example.test\n    host: 127.0.0.1\n"
                            "    port: 1\n    username: alice\n");
    id = add_row("Offer 2");
    log_from = log_text().size();
    ASSERT_TRUE(sendmail::send_reply(conn, id, "body").ok);
    auto lines = log_lines(log_from);
    // Three lines: sending, the APPEND failure, then the sent line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[1], StartsWith("[alice] Sent-folder APPEND failed (mail WAS sent): "));
    EXPECT_THAT(marked(id), ::testing::MatchesRegex(".+\\|.+\\|0"));
    // Three messages in total, because the server is cleared only in SetUp, not between the parts
    // of this test.
    EXPECT_EQ(smtp.wait_for(3).size(), 3u);
}

}  // namespace
