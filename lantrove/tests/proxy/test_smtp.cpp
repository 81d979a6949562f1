// SMTP through the proxy: EHLO rewriting, the invisible server STARTTLS, local
// STARTTLS, AUTH PLAIN / LOGIN answered locally and XOAUTH2 towards the server.
#include <gtest/gtest.h>

#include "harness.h"
#include "protocols.h"

namespace lantrove::testing {
namespace {

// Works on single lines. An AUTH keyword line in any case becomes AUTH PLAIN LOGIN and keeps its
// 250- or 250 prefix, and a STARTTLS line becomes empty. AUTH=LOGIN, a bare AUTH and other
// extensions pass unchanged.
TEST(SmtpEhlo, LineRewriting) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const auto& c : std::vector<Case>{{"250-AUTH XOAUTH2", "250-AUTH PLAIN LOGIN"},
                                           {"250 auth login xoauth2 OAUTHBEARER", "250 AUTH PLAIN LOGIN"},
                                           {"250-STARTTLS", ""},
                                           {"250 starttls", ""},
                                           {"250-AUTH=LOGIN", "250-AUTH=LOGIN"},
                                           {"250-AUTH", "250-AUTH"},
                                           {"250-SIZE 35882577", "250-SIZE 35882577"}})
        EXPECT_EQ(rewrite_smtp_ehlo_line(c.in), c.out) << c.in;
}

class SmtpTest : public ProxyTest {
  protected:
    // Greeting and one EHLO/HELO exchange on a proxy that speaks TLS to the server from the start.
    std::string ehlo_exchange(Session& s, const std::string& command, const std::string& server_reply) {
        // The greeting is passed through unchanged before any EHLO.
        s.server->send("220 mail.example ESMTP\r\n");
        EXPECT_EQ(s.client->read_line(), "220 mail.example ESMTP\r\n");
        s.client->send(command);
        EXPECT_EQ(s.server->read_line(), command);
        s.server->send(server_reply);
        std::string reply;
        // A reply line whose fourth character is a space ends a multi-line SMTP reply ("250-x"
        // continues, "250 x" ends). An empty read also stops the loop.
        for (std::string line = s.client->read_line(); !line.empty(); line = s.client->read_line()) {
            reply += line;
            if (line.size() >= 4 && line[3] == ' ') break;
        }
        return reply;
    }
};

// Without AUTH from the server, AUTH PLAIN LOGIN is added as the final line and the server's last
// line becomes a continuation. When STARTTLS was the last line, it is removed and the AUTH line
// takes the final "250 " form. HELO replies are left alone.
TEST_F(SmtpTest, EhloReplyOffersPlainAndLogin) {
    struct Case {
        const char* command;
        const char* server_reply;
        const char* client_sees;
    };
    start_proxy(ProxyType::SMTP);
    for (const auto& c : std::vector<Case>{
             {"EHLO me\r\n", "250 mail.example\r\n", "250-mail.example\r\n250 AUTH PLAIN LOGIN\r\n"},
             {"EHLO me\r\n", "250-mail.example\r\n250-AUTH XOAUTH2\r\n250 STARTTLS\r\n",
              "250-mail.example\r\n250 AUTH PLAIN LOGIN\r\n"},
             {"ehlo me\r\n", "250-mail.example\r\n250-AUTH LOGIN XOAUTH2\r\n250-STARTTLS\r\n250 SIZE 100\r\n",
              "250-mail.example\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 100\r\n"},
             {"HELO me\r\n", "250 mail.example\r\n", "250 mail.example\r\n"},
         }) {
        SCOPED_TRACE(c.server_reply);
        auto s = connect(true);
        EXPECT_EQ(ehlo_exchange(s, c.command, c.server_reply), c.client_sees);
    }
}

TEST_F(SmtpTest, ServerStarttlsIsInvisibleToTheClient) {
    CustomConfiguration config;
    config.server_starttls = true;
    start_proxy(ProxyType::SMTP, config);
    auto s = connect(false);
    s.server->send("220 mail.example ESMTP\r\n");
    EXPECT_EQ(s.client->read_line(), "220 mail.example ESMTP\r\n");
    s.client->send("EHLO me\r\n");
    EXPECT_EQ(s.server->read_line(), "EHLO me\r\n");
    s.server->send("250-mail.example\r\n250-SIZE 100\r\n250 STARTTLS\r\n");
    // The server's EHLO reply is not forwarded; the proxy sends STARTTLS as soon as that reply
    // ends.
    EXPECT_EQ(s.server->read_line(), "STARTTLS\r\n");
    // Lines that come in plain text with the 220 are dropped, not taken as the encrypted EHLO reply.
    s.server->send("220 2.0.0 Ready to start TLS\r\n250-forged.example\r\n250 AUTH PLAIN\r\n");
    // After the handshake the proxy repeats the client's EHLO over TLS, and only that reply
    // reaches the client, rewritten.
    ASSERT_TRUE(s.server->start_tls_server(server_tls_context().get()));
    EXPECT_EQ(s.server->read_line(), "EHLO me\r\n");
    s.server->send("250-mail.example\r\n250-AUTH LOGIN XOAUTH2\r\n250 SIZE 100\r\n");
    EXPECT_EQ(s.client->read_line(), "250-mail.example\r\n");
    EXPECT_EQ(s.client->read_line(), "250-AUTH PLAIN LOGIN\r\n");
    EXPECT_EQ(s.client->read_line(), "250 SIZE 100\r\n");
    // The two lines after the 220 are 20 bytes ("250-forged.example" plus CRLF) and 16 bytes ("250
    // AUTH PLAIN" plus CRLF), giving the 36.
    EXPECT_TRUE(log.contains("[ Discarding 36 bytes received in plain text before the TLS handshake ]"));

    s.client->send("AUTH PLAIN " + b64(std::string("\0", 1) + USER + '\0' + PASSWORD) + "\r\n");
    EXPECT_EQ(s.server->read_line(), "AUTH XOAUTH2\r\n");
    s.server->send("334 \r\n");
    EXPECT_EQ(s.server->read_line(), expected_xoauth2() + "\r\n");
    s.server->send("235 2.7.0 Authentication successful\r\n");
    EXPECT_EQ(s.client->read_line(), "235 2.7.0 Authentication successful\r\n");
    // Once 235 releases the session, DATA and even an AUTH PLAIN line go to the server untouched.
    const std::string relayed = "MAIL FROM:<a@example.com>\r\nDATA\r\nAUTH PLAIN raw\r\n";
    s.client->send(relayed);
    EXPECT_EQ(s.server->read_bytes(relayed.size()), relayed);
    EXPECT_TRUE(log.contains("[ Successfully authenticated SMTP connection - releasing session ]"));
}

// While the server link is still plain text, AUTH gets 503 from the proxy both before EHLO and
// when pipelined in the same write as EHLO. The EHLO itself still goes through and leads to
// STARTTLS.
TEST_F(SmtpTest, NoCredentialsBeforeTheServerConnectionIsEncrypted) {
    CustomConfiguration config;
    config.server_starttls = true;
    start_proxy(ProxyType::SMTP, config);
    const std::string plain = b64(std::string("\0", 1) + USER + '\0' + PASSWORD);
    auto s = connect(false);
    // AUTH before EHLO, and AUTH pipelined behind it: refused by the proxy, nothing reaches the server.
    s.client->send("AUTH PLAIN " + plain + "\r\n");
    EXPECT_EQ(s.client->read_line(), "503 5.5.1 Send HELO/EHLO first\r\n");
    s.client->send("EHLO me\r\nAUTH PLAIN " + plain + "\r\n");
    EXPECT_EQ(s.client->read_line(), "503 5.5.1 Send HELO/EHLO first\r\n");
    EXPECT_EQ(s.server->read_line(), "EHLO me\r\n");
    s.server->send("250 mail.example\r\n");
    EXPECT_EQ(s.server->read_line(), "STARTTLS\r\n");
}

// A 454 answer to the proxy's STARTTLS is passed to the client and ends the pair rather than
// continuing in plain text.
TEST_F(SmtpTest, ServerRefusingStarttlsClosesThePair) {
    CustomConfiguration config;
    config.server_starttls = true;
    start_proxy(ProxyType::SMTP, config);
    auto s = connect(false);
    s.client->send("EHLO me\r\n");
    EXPECT_EQ(s.server->read_line(), "EHLO me\r\n");
    s.server->send("250 mail.example\r\n");
    EXPECT_EQ(s.server->read_line(), "STARTTLS\r\n");
    s.server->send("454 4.7.0 TLS not available\r\n");
    EXPECT_EQ(s.client->read_line(), "454 4.7.0 TLS not available\r\n");
    EXPECT_TRUE(s.client->closed());
}

// Each local form ends in the same XOAUTH2 exchange. For LOGIN the proxy sends the 334 prompts
// itself, and a user name given on the AUTH line skips the first prompt.
TEST_F(SmtpTest, AuthFormsEndInXoauth2) {
    const std::string plain = b64(std::string("\0", 1) + USER + '\0' + PASSWORD);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> steps;
    };
    const std::vector<Case> cases = {
        {"PLAIN initial response", {{"AUTH PLAIN " + plain + "\r\n", ""}}},
        {"PLAIN with continuation", {{"AUTH PLAIN\r\n", "334 \r\n"}, {plain + "\r\n", ""}}},
        {"LOGIN", {{"AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n"}, {b64(USER) + "\r\n", "334 UGFzc3dvcmQ6\r\n"},
                   {b64(PASSWORD) + "\r\n", ""}}},
        {"LOGIN initial user name", {{"auth login " + b64(USER) + "\r\n", "334 UGFzc3dvcmQ6\r\n"},
                                     {b64(PASSWORD) + "\r\n", ""}}},
    };
    start_proxy(ProxyType::SMTP);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = connect(true);
        for (const auto& [line, answer] : c.steps) {
            s.client->send(line);
            if (!answer.empty()) {
                EXPECT_EQ(s.client->read_line(), answer);
            }
        }
        EXPECT_EQ(s.server->read_line(), "AUTH XOAUTH2\r\n");
        s.server->send("334 \r\n");
        EXPECT_EQ(s.server->read_line(), expected_xoauth2() + "\r\n");
        s.server->send("235 ok\r\n");
        EXPECT_EQ(s.client->read_line(), "235 ok\r\n");
    }
}

TEST_F(SmtpTest, IncompleteCredentialsAndTokenFailuresGet535) {
    start_proxy(ProxyType::SMTP);
    auto s = connect(true);
    // This has two spaces after 5.7.8, and the replies are compared against it exactly.
    const std::string invalid = "535 5.7.8  Authentication credentials invalid.\r\n";
    // Empty password: answered without the server.
    s.client->send("AUTH LOGIN\r\n");
    EXPECT_EQ(s.client->read_line(), "334 VXNlcm5hbWU6\r\n");
    s.client->send(b64(USER) + "\r\n");
    EXPECT_EQ(s.client->read_line(), "334 UGFzc3dvcmQ6\r\n");
    s.client->send("\r\n");
    EXPECT_EQ(s.client->read_line(), invalid);
    // A cancelled AUTH PLAIN.
    s.client->send("AUTH PLAIN\r\n");
    EXPECT_EQ(s.client->read_line(), "334 \r\n");
    s.client->send("*\r\n");
    EXPECT_EQ(s.client->read_line(), invalid);
    // Both refusals came from the proxy alone.
    EXPECT_TRUE(s.server->silent(50));

    // Wrong password: the server exchange is cancelled and the client learns why.
    s.client->send("AUTH PLAIN " + b64(std::string("\0", 1) + USER + '\0' + "wrong") + "\r\n");
    EXPECT_EQ(s.server->read_line(), "AUTH XOAUTH2\r\n");
    s.server->send("334 \r\n");
    EXPECT_EQ(s.server->read_line(), "*\r\n");
    s.server->send("535-5.7.8 cancelled\r\n535 5.7.8 cancelled\r\n");
    EXPECT_EQ(s.client->read_line(),
              "535 5.7.8  Authentication credentials invalid. Lantrove: Login failed - the password for account "
              "a@example.com is incorrect\r\n");
    // The client may try again.
    s.client->send("AUTH PLAIN " + b64(std::string("\0", 1) + USER + '\0' + PASSWORD) + "\r\n");
    EXPECT_EQ(s.server->read_line(), "AUTH XOAUTH2\r\n");
}

// With local STARTTLS the first EHLO reply gains STARTTLS as its last line. Once the client link
// is encrypted it is no longer offered, and a second attempt gets 454 and closes.
TEST_F(SmtpTest, LocalStarttls) {
    const auto& certificates = test_certificates();
    CustomConfiguration config;
    config.local_starttls = true;
    config.local_certificate_path = certificates.trusted_certificate_path;
    config.local_key_path = certificates.trusted_key_path;
    start_proxy(ProxyType::SMTP, config);
    // The proxy's info string names the STARTTLS mode.
    EXPECT_NE(proxy->info_string().find("(STARTTLS) proxying"), std::string::npos);
    auto s = connect(true);
    EXPECT_EQ(ehlo_exchange(s, "EHLO me\r\n", "250-mail.example\r\n250 AUTH XOAUTH2\r\n"),
              "250-mail.example\r\n250-AUTH PLAIN LOGIN\r\n250 STARTTLS\r\n");
    s.client->send("STARTTLS\r\n");
    EXPECT_EQ(s.client->read_line(), "220 Ready to start TLS\r\n");
    ASSERT_TRUE(s.client->start_tls_client(client_tls_context().get()));
    s.client->send("EHLO me\r\n");
    EXPECT_EQ(s.server->read_line(), "EHLO me\r\n");
    s.server->send("250-mail.example\r\n250 AUTH XOAUTH2\r\n");
    EXPECT_EQ(s.client->read_line(), "250-mail.example\r\n");
    EXPECT_EQ(s.client->read_line(), "250 AUTH PLAIN LOGIN\r\n");
    s.client->send("STARTTLS\r\n");
    EXPECT_EQ(s.client->read_line(), "454 STARTTLS not available\r\n");
    EXPECT_TRUE(s.client->closed());
    EXPECT_TRUE(log.contains("Client attempted to begin STARTTLS again after already completing the STARTTLS process"));
}

// With local_starttls off, the client's STARTTLS gets 454, both sides close, and the log says how
// to change the settings.
TEST_F(SmtpTest, StarttlsWithoutLocalStarttlsIsRefused) {
    start_proxy(ProxyType::SMTP);
    auto s = connect(true);
    s.client->send("STARTTLS\r\n");
    EXPECT_EQ(s.client->read_line(), "454 STARTTLS not available\r\n");
    EXPECT_TRUE(s.client->closed());
    EXPECT_TRUE(s.server->closed());
    EXPECT_TRUE(log.contains("Client attempted to begin STARTTLS - please either disable STARTTLS"));
}

}  // namespace
}  // namespace lantrove::testing
