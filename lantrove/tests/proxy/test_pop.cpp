// POP through the proxy: CAPA rewriting, USER/PASS and AUTH PLAIN answered locally.
#include <gtest/gtest.h>

#include "harness.h"

namespace lantrove::testing {
namespace {

// Same settings as the IMAP tests: all POP cases below start from it.
CustomConfiguration plain_server() {
    CustomConfiguration config;
    config.server_starttls = true;
    return config;
}

class PopTest : public ProxyTest {
  protected:
    // Collects lines up to and including the lone dot that ends a POP multi-line reply. An empty
    // read also ends the loop, so a missing dot makes the result fail the comparison instead of
    // waiting forever.
    std::string read_until_dot(Peer& peer) {
        std::string out;
        for (std::string line = peer.read_line(); !line.empty(); line = peer.read_line()) {
            out += line;
            if (line == ".\r\n") break;
        }
        return out;
    }
};

// While the CAPA list streams, any SASL line becomes SASL PLAIN and USER is added if absent. In
// case 2 only USER exists, so SASL PLAIN is added before the dot. In case 3 the lower-case sasl
// line is replaced and the existing user line is not duplicated.
TEST_F(PopTest, CapaOffersSaslPlainAndUser) {
    struct Case {
        const char* server_reply;
        const char* client_sees;
    };
    start_proxy(ProxyType::POP, plain_server());
    auto s = connect();
    // All cases share one connection, so the CAPA state must reset at each terminating dot.
    for (const auto& c : std::vector<Case>{
             {"+OK\r\nTOP\r\nSASL XOAUTH2\r\n.\r\n", "+OK\r\nTOP\r\nSASL PLAIN\r\nUSER\r\n.\r\n"},
             {"+OK\r\nUSER\r\n.\r\n", "+OK\r\nUSER\r\nSASL PLAIN\r\n.\r\n"},
             {"+OK Capability list follows\r\nsasl OAUTHBEARER XOAUTH2\r\nuser\r\nSTLS\r\n.\r\n",
              "+OK Capability list follows\r\nSASL PLAIN\r\nuser\r\nSTLS\r\n.\r\n"},
         }) {
        s.client->send("CAPA\r\n");
        EXPECT_EQ(s.server->read_line(), "CAPA\r\n");
        s.server->send(c.server_reply);
        EXPECT_EQ(read_until_dot(*s.client), c.client_sees);
    }
    // An error answer ends the CAPA state.
    s.client->send("capa\r\n");
    EXPECT_EQ(s.server->read_line(), "capa\r\n");
    s.server->send("-ERR no\r\n");
    EXPECT_EQ(s.client->read_line(), "-ERR no\r\n");
    s.server->send("+OK after\r\n");
    EXPECT_EQ(s.client->read_line(), "+OK after\r\n");
}

// Mechanism listing, the AUTH PLAIN prompt, a "*" cancel and undecodable credentials are all
// answered by the proxy, and the server sees nothing.
TEST_F(PopTest, LocalAnswersBeforeTheServerIsAsked) {
    start_proxy(ProxyType::POP, plain_server());
    auto s = connect();
    s.client->send("AUTH\r\n");
    EXPECT_EQ(read_until_dot(*s.client), "+OK\r\nPLAIN\r\n.\r\n");
    s.client->send("AUTH PLAIN\r\n");
    EXPECT_EQ(s.client->read_line(), "+ \r\n");
    s.client->send("*\r\n");
    EXPECT_EQ(s.client->read_line(), "-ERR\r\n");
    s.client->send("AUTH PLAIN " + b64("not credentials") + "\r\n");
    EXPECT_EQ(s.client->read_line(), "-ERR Authentication failed.\r\n");
    EXPECT_TRUE(s.server->silent(50));
    // USER, then anything but PASS ends the session.
    s.client->send("USER a@example.com\r\n");
    EXPECT_EQ(s.client->read_line(), "+OK\r\n");
    s.client->send("QUIT\r\n");
    EXPECT_EQ(s.client->read_line(), "+OK Bye\r\n");
    EXPECT_TRUE(s.client->closed());
    EXPECT_TRUE(s.server->closed());
}

TEST_F(PopTest, LoginFormsEndInXoauth2AndRelease) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> steps;
    };
    const std::string plain = b64(std::string("\0", 1) + USER + '\0' + PASSWORD);
    const std::vector<Case> cases = {
        {"USER and PASS", {{"USER " + std::string(USER) + "\r\n", "+OK\r\n"}, {"PASS " + std::string(PASSWORD) + "\r\n", ""}}},
        {"AUTH PLAIN initial response", {{"AUTH PLAIN " + plain + "\r\n", ""}}},
        {"AUTH PLAIN with continuation", {{"AUTH PLAIN\r\n", "+ \r\n"}, {plain + "\r\n", ""}}},
    };
    start_proxy(ProxyType::POP, plain_server());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = connect();
        s.server->send("+OK POP3 ready\r\n");
        EXPECT_EQ(s.client->read_line(), "+OK POP3 ready\r\n");
        for (const auto& [line, answer] : c.steps) {
            // The server is contacted only once name and password are both known, so even after
            // USER it must stay silent.
            EXPECT_TRUE(s.server->silent(20));  // nothing for the server until the password is known
            s.client->send(line);
            if (!answer.empty()) {
                EXPECT_EQ(s.client->read_line(), answer);
            }
        }
        // AUTH XOAUTH2 is sent without an initial response, and the token follows only after the
        // server's "+ " continuation.
        EXPECT_EQ(s.server->read_line(), "AUTH XOAUTH2\r\n");
        s.server->send("+ \r\n");
        EXPECT_EQ(s.server->read_line(), expected_xoauth2() + "\r\n");
        s.server->send("+OK Logged in.\r\n");
        EXPECT_EQ(s.client->read_line(), "+OK Logged in.\r\n");
        // After the OK the session is released, so PASS and CAPA pass unchanged and SASL XOAUTH2
        // is not rewritten. Exact counts are used: 6 + 8 = 14 bytes upstream and 5 + 14 + 3 = 22
        // downstream.
        s.client->send("CAPA\r\nPASS x\r\n");
        EXPECT_EQ(s.server->read_bytes(14), "CAPA\r\nPASS x\r\n");
        s.server->send("+OK\r\nSASL XOAUTH2\r\n.\r\n");
        EXPECT_EQ(s.client->read_bytes(22), "+OK\r\nSASL XOAUTH2\r\n.\r\n");
    }
}

// The token request fails only after AUTH XOAUTH2 has started, so the proxy cancels with "*". The
// client gets -ERR with the reason appended.
TEST_F(PopTest, TokenFailureCancelsTheServerExchange) {
    start_proxy(ProxyType::POP, plain_server());
    auto s = connect();
    // USER and PASS arrive in one write and are still handled one line at a time.
    s.client->send("USER " + std::string(USER) + "\r\nPASS wrong\r\n");
    EXPECT_EQ(s.client->read_line(), "+OK\r\n");
    EXPECT_EQ(s.server->read_line(), "AUTH XOAUTH2\r\n");
    s.server->send("+ \r\n");
    EXPECT_EQ(s.server->read_line(), "*\r\n");
    s.server->send("-ERR Authentication cancelled\r\n");
    EXPECT_EQ(s.client->read_line(),
              "-ERR Authentication failed. Lantrove: Login failed - the password for account a@example.com is "
              "incorrect\r\n");
    // A server that then answers unexpectedly ends the pair.
    s.client->send("USER " + std::string(USER) + "\r\nPASS " + PASSWORD + "\r\n");
    EXPECT_EQ(s.client->read_line(), "+OK\r\n");
    EXPECT_EQ(s.server->read_line(), "AUTH XOAUTH2\r\n");
    // An -ERR in place of the "+ " continuation is forwarded and ends the pair.
    s.server->send("-ERR [SYS/TEMP] try later\r\n");
    EXPECT_EQ(s.client->read_line(), "-ERR [SYS/TEMP] try later\r\n");
    EXPECT_TRUE(s.client->closed());
}

}  // namespace
}  // namespace lantrove::testing
