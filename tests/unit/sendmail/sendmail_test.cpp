// Sending without a server: targets and transport choice, reply headers,
// header injection, attachments, and the answers given before any connection.
#include <gmock/gmock.h>

#include "../core/core_fixture.h"
#include "../signature/mime_shape.h"
#include "core/store.h"
#include "mail/sendmail/sendmail.h"
#include "mail/signature/signature.h"

namespace {
using namespace ostrel;
using sendmail::SmtpSecurity;
using sendmail::SmtpTarget;

// Only host and auth change between calls; the email fixes the From header and the Message-Id
// domain.
core::Account account(const std::string& host, const std::string& auth = "password") {
    core::Account a;
    a.name = "acct";
    a.email = "me@mail.example";
    a.host = host;
    a.auth = auth;
    return a;
}

TEST(SmtpTarget, ProviderTableThenImapToSmtpThenHostAsIs) {
    struct Case {
        std::string host, auth;
        SmtpTarget want;
    };
    const std::vector<Case> cases = {
        {"imap.gmail.com", "password", {"smtp.gmail.com", 465, true}},
        {"imap.mail.yahoo.com", "password", {"smtp.mail.yahoo.com", 465, true}},
        {"imap.aol.com", "password", {"smtp.aol.com", 465, true}},
        {"imap.purelymail.com", "password", {"smtp.purelymail.com", 465, true}},
        {"imap.titan.email", "password", {"smtp.titan.email", 465, true}},
        {"imap.fastmail.example", "password", {"smtp.fastmail.example", 465, true}},
        {"mail.example.org", "password", {"mail.example.org", 465, true}},
        {"IMAP.upper.example",
         "password",
         {"IMAP.upper.example", 465, true}},  // only a literal "imap." prefix
        {"outlook.office365.com", "proxy", {"127.0.0.1", 1587, false}},
        {"127.0.0.1", "proxy", {"127.0.0.1", 1587, false}},
    };
    // The host is printed on failure to name the failing case.
    for (const Case& c : cases) EXPECT_EQ(sendmail::smtp_target(account(c.host, c.auth)), c.want) << c.host;
}

TEST(SmtpSecurity, PlainOnlyForTheProxyOnLoopback) {
    EXPECT_EQ(sendmail::security_for(account("x"), {"smtp.x", 465, true}), SmtpSecurity::ImplicitTls);
    EXPECT_EQ(sendmail::security_for(account("x"), {"smtp.x", 587, false}), SmtpSecurity::StartTls);
    EXPECT_EQ(sendmail::security_for(account("x"), {"127.0.0.1", 1587, false}), SmtpSecurity::StartTls);
    EXPECT_EQ(sendmail::security_for(account("x", "proxy"), {"127.0.0.1", 1587, false}), SmtpSecurity::Plain);
    EXPECT_EQ(sendmail::security_for(account("x", "proxy"), {"smtp.x", 587, false}), SmtpSecurity::StartTls);
    EXPECT_EQ(sendmail::security_for(account("x", "proxy"), {"127.0.0.1", 465, true}),
              SmtpSecurity::ImplicitTls);
}

// The extension is matched case-insensitively on the last path component only, and anything
// unknown becomes application/octet-stream.
TEST(MimeType, ByExtensionThroughTheSystemTable) {
    EXPECT_EQ(sendmail::mime_type_for("a.pdf"), "application/pdf");
    EXPECT_EQ(sendmail::mime_type_for("Photo.JPG"), "image/jpeg");
    EXPECT_EQ(sendmail::mime_type_for("b.unknownext"), "application/octet-stream");
    EXPECT_EQ(sendmail::mime_type_for("noext"), "application/octet-stream");
    EXPECT_EQ(sendmail::mime_type_for("dir.pdf/x"), "application/octet-stream");
    testsupport::TempDir tmp;
    // Comments, including trailing ones, are skipped, one type lists several extensions, and a
    // line with no extensions does not stop the lookup.
    testsupport::write_file(tmp / "types", "# comment\ntext/x-own  own  OWN2 # trailing\nbroken\n");
    EXPECT_EQ(sendmail::mime_type_for("a.own2", tmp / "types"), "text/x-own");
    // Once a table is given, only that table is used: pdf is unknown in it.
    EXPECT_EQ(sendmail::mime_type_for("a.pdf", tmp / "types"), "application/octet-stream");
}

// Success carries to and subject without error; failure carries only error.
TEST(SendResult, JsonForm) {
    sendmail::SendResult ok{true, "", "a@b.example", "Re: x"};
    EXPECT_EQ(ok.to_json().dump(), R"({"ok":true,"to":"a@b.example","subject":"Re: x"})");
    sendmail::SendResult bad{false, "empty body", "", ""};
    EXPECT_EQ(bad.to_json().dump(), R"({"ok":false,"error":"empty body"})");
}

// Built messages are checked in their wire form, parsed back.
mail::GPtr<GMimeMessage> reparse(GMimeMessage* m) {
    // Serializing and parsing back makes the checks see what a receiver would.
    return mail::parse_message(mail::to_wire(GMIME_OBJECT(m)));
}

std::string hdr(GMimeMessage* m, const char* name) {
    // A missing header reads as (none) so its absence compares like any value.
    return mail::header(GMIME_OBJECT(m), name).value_or("(none)");
}

// A subject that already starts with re: in any case, with or without a space, is kept. Otherwise
// Re: is put in front, and a missing or empty subject gives Re: alone.
TEST(BuildReply, SubjectsAndThreadingHeaders) {
    struct Case {
        std::optional<std::string> subject;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"RE: offer", "RE: offer"}, {"re:x", "re:x"}, {"Offer", "Re: Offer"},
        {std::nullopt, "Re: "},     {"", "Re: "},     {"Réunion", "Re: Réunion"},
    };
    for (const Case& c : cases) EXPECT_EQ(sendmail::reply_subject(c.subject), c.want);
    sendmail::ReplyTo orig{"acct", "<orig.1@x.example>", "Réunion", "them@x.example"};
    auto m = reparse(sendmail::build_reply(account("imap.x"), orig, "body", std::nullopt, nullptr).get());
    // The non-ASCII subject travels as encoded words, so it is decoded before comparing.
    EXPECT_EQ(mail::decode_words(hdr(m.get(), "Subject")), "Re: Réunion");
    EXPECT_EQ(hdr(m.get(), "From"), "me@mail.example");
    EXPECT_EQ(hdr(m.get(), "To"), "them@x.example");
    EXPECT_EQ(hdr(m.get(), "In-Reply-To"), "<orig.1@x.example>");
    EXPECT_EQ(hdr(m.get(), "References"), "<orig.1@x.example>");
    // The Message-Id domain is that of the account's address.
    EXPECT_THAT(hdr(m.get(), "Message-Id"), ::testing::MatchesRegex("<.+@mail\\.example>"));
    EXPECT_TRUE(mail::parse_date(hdr(m.get(), "Date")).has_value());
    // With nothing attached, the body is one text/plain part.
    EXPECT_EQ(mimetest::shape(m.get()), "text/plain");

    // A recipient given wins; no Message-ID stored: no threading headers.
    orig.message_id.reset();
    m = reparse(sendmail::build_reply(account("imap.x"), orig, "b", "Other <o@y.example>", nullptr).get());
    EXPECT_EQ(hdr(m.get(), "To"), "Other <o@y.example>");
    EXPECT_EQ(hdr(m.get(), "In-Reply-To"), "(none)");
    EXPECT_EQ(hdr(m.get(), "References"), "(none)");
}

// CR and LF in the stored Message-ID, the subject and a file name must not begin a header. In the
// subject and the file name each of them turns into a space, as the doubled space after Hi shows,
// and no Bcc appears.
TEST(HeaderInjection, NoLineBreakStartsAHeader) {
    sendmail::ReplyTo orig{"acct", "<id@x>\r\nBcc: stored@evil.example", "Hi\r\nBcc: x@y.example",
                           "them@x.example"};
    auto built = sendmail::build_reply(account("imap.x"), orig, "body", std::nullopt, nullptr);
    sendmail::attach(built.get(), {{"evil\r\nBcc: f@y.example.pdf", "%PDF"}});
    std::string wire = mail::to_wire(GMIME_OBJECT(built.get()));
    auto m = mail::parse_message(wire);
    EXPECT_EQ(hdr(m.get(), "Bcc"), "(none)");
    // The raw wire text is checked as well as the parsed headers.
    EXPECT_EQ(wire.find("\nBcc"), std::string::npos) << wire;
    EXPECT_EQ(mail::decode_words(hdr(m.get(), "Subject")), "Re: Hi  Bcc: x@y.example");
    GMimePart* att = mimetest::leaf_part(m.get(), 1);
    ASSERT_NE(att, nullptr);
    EXPECT_EQ(std::string(g_mime_part_get_filename(att)), "evil  Bcc: f@y.example.pdf");
    // A recipient with a line break is refused outright.
    EXPECT_THROW(
        sendmail::build_reply(account("imap.x"), orig, "b", "a@x.example\r\nBcc: x@y.example", nullptr),
        std::invalid_argument);
}

// An empty list leaves the message as it was. With files, the text becomes the first child of a
// multipart/mixed and the files follow in the given order, typed by extension, with an attachment
// disposition.
TEST(Attach, MixedWithTheContentFirstThenFilesInOrder) {
    sendmail::ReplyTo orig{"acct", std::nullopt, "Hi", "them@x.example"};
    auto built = sendmail::build_reply(account("imap.x"), orig, "body", std::nullopt, nullptr);
    sendmail::attach(built.get(), {});
    EXPECT_EQ(mimetest::shape(reparse(built.get()).get()), "text/plain");
    sendmail::attach(built.get(), {{"a.pdf", "%PDF-1.4"}, {"b.unknownext", std::string("\0\1\2", 3)}});
    auto m = reparse(built.get());
    EXPECT_EQ(mimetest::shape(m.get()),
              "multipart/mixed[text/plain,application/pdf,application/octet-stream]");
    GMimePart* b = mimetest::leaf_part(m.get(), 2);
    EXPECT_EQ(std::string(g_mime_object_get_disposition(GMIME_OBJECT(b))), "attachment");
    EXPECT_EQ(std::string(g_mime_part_get_filename(b)), "b.unknownext");
    // The NUL bytes survive encoding and decoding byte for byte.
    EXPECT_EQ(mimetest::leaf(m.get(), 2), std::string("\0\1\2", 3));
}

// Answers given before any connection is opened (no SMTP target is reachable:
// the accounts point at nothing that listens).
class EarlyAnswers : public coretest::CoreTest {
  protected:
    sql::Db conn;
    void SetUp() override {
        CoreTest::SetUp();
        testsupport::write_file(
            root() / "config/accounts.yaml",
            "accounts:\n  - name: on\n    email: on@x.example\n    host: 127.0.0.1\n"
            "  - name: off\n    email: off@x.example\n    host: 127.0.0.1\n    enabled: false\n");
        conn = core::db();
        conn.run(
            "INSERT INTO messages(id, account, folder, uid, subject, from_addr) VALUES (1, 'gone', 'INBOX', "
            "1, 's', 'a@b')");
    }
};

// A bad recipient is answered before the account lookup: message 1's account is missing, yet the
// recipient error wins. Blank text, nobody and an address with a line break all give recipient
// email required, and a disabled account reads as not configured just like an unknown one.
TEST_F(EarlyAnswers, BadInputIsAnsweredWithTheTexts) {
    // Turns a result into its error text, or (ok), so each check compares one string.
    auto err = [](const sendmail::SendResult& r) { return r.ok ? std::string("(ok)") : r.error; };
    EXPECT_EQ(err(sendmail::send_reply(conn, 1, " \n\t ")), "empty reply body");
    EXPECT_EQ(err(sendmail::send_reply(conn, 99, "hi")), "message not found");
    EXPECT_EQ(err(sendmail::send_reply(conn, 1, "hi")), "account gone not configured");
    EXPECT_EQ(err(sendmail::send_reply(conn, 1, "hi", "x@y.example\r\nBcc: z@evil.example")),
              "recipient email required");
    EXPECT_EQ(err(sendmail::send_new("on", "  ", "s", "b")), "recipient email required");
    EXPECT_EQ(err(sendmail::send_new("on", "nobody", "s", "b")), "recipient email required");
    EXPECT_EQ(err(sendmail::send_new("on", "a@b.example\nBcc: z@evil.example", "s", "b")),
              "recipient email required");
    EXPECT_EQ(err(sendmail::send_new("on", "a@b.example", "s", "  ")), "empty body");
    EXPECT_EQ(err(sendmail::send_new("off", "a@b.example", "s", "b")), "account off not configured");
    EXPECT_EQ(err(sendmail::send_new("nope", "a@b.example", "s", "b")), "account nope not configured");
}

}  // namespace
