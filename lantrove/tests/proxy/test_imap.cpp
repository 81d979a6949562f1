// IMAP through the proxy: login forms, capability rewriting, release to raw relay.
#include <gtest/gtest.h>

#include "harness.h"
#include "lantrove/log.h"
#include "protocols.h"

namespace lantrove::testing {
namespace {

// The real server is spoken to in plain text here (server_starttls keeps the proxy from TLS);
// TLS towards the server has tests of its own.
CustomConfiguration plain_server() {
    // Only server_starttls is changed, so every other setting of each proxy started from this
    // keeps the CustomConfiguration default.
    CustomConfiguration config;
    config.server_starttls = true;
    return config;
}

// Every AUTH= mechanism and LOGINDISABLED is removed, and AUTH=PLAIN SASL-IR takes the place of
// the first removed token. A line with none gets it after the IMAP4 tokens. Keywords match in any
// case, but the inserted text stays upper case.
TEST(ImapCapability, RewrittenToOfferPlainLogin) {
    struct Case {
        const char* in;
        const char* out;
    };
    // In the third case the existing SASL-IR stays, the old AUTH=PLAIN and AUTH=XOAUTH2 go, and
    // only AUTH=PLAIN is added back after SASL-IR, so no capability appears twice.
    for (const auto& c : std::vector<Case>{
             {"* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=XOAUTH2 AUTH=OAUTHBEARER] ready",
              "* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN SASL-IR] ready"},
             {"* CAPABILITY IMAP4rev1 LOGINDISABLED STARTTLS", "* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR STARTTLS"},
             {"* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR AUTH=XOAUTH2", "* CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN"},
             {"* CAPABILITY IMAP4rev1 IMAP4 IDLE", "* CAPABILITY IMAP4rev1 IMAP4 AUTH=PLAIN SASL-IR IDLE"},
             {"* capability imap4rev1 auth=xoauth2 ID", "* capability imap4rev1 AUTH=PLAIN SASL-IR ID"},
         })
        EXPECT_EQ(rewrite_imap_capability(c.in), c.out) << c.in;
    // Only untagged lines count. An OK greeting with a bracketed CAPABILITY code does, a plain OK
    // does not, and a tagged command that names CAPABILITY does not.
    EXPECT_TRUE(is_imap_capability_line("* OK [CAPABILITY IMAP4rev1] hi"));
    EXPECT_FALSE(is_imap_capability_line("* OK ready"));
    EXPECT_FALSE(is_imap_capability_line("a1 CAPABILITY"));
}

// An announcement is a decimal length in braces, optionally followed by + for the
// non-synchronising form, and it must make up the whole string. An empty or non-digit length, a
// missing brace, trailing text or surrounding quotes all give an empty result.
TEST(ImapLiteral, Announcements) {
    EXPECT_EQ(parse_literal_announcement("{8}")->length, 8u);
    EXPECT_FALSE(parse_literal_announcement("{8}")->non_synchronising);
    EXPECT_TRUE(parse_literal_announcement("{12+}")->non_synchronising);
    for (const char* bad : {"{}", "{+}", "8", "{8", "{x}", "{8}x", "\"{8}\""})
        EXPECT_FALSE(parse_literal_announcement(bad)) << bad;
}

// Adds nothing to ProxyTest, so start_proxy, connect, log and proxy used below all come from it.
class ImapTest : public ProxyTest {};

// One login conversation: the client's lines with the proxy's direct answers (empty: none).
struct LoginCase {
    const char* name;
    // Each pair is one client line and the exact line the proxy must answer before the next step
    // is sent.
    std::vector<std::pair<std::string, std::string>> steps;
    // The client's command tag, which must reappear on the XOAUTH2 line sent upstream and on the
    // server's OK passed back.
    std::string tag;
};

// Covers LOGIN with quoted, unquoted or literal arguments, and AUTHENTICATE PLAIN with or without
// an initial response. Each form must reach the server as a single AUTHENTICATE XOAUTH2 line under
// the client's own tag.
TEST_F(ImapTest, LoginFormsEndInOneXoauth2Line) {
    const std::string user = USER;
    const std::string password = PASSWORD;
    // SASL PLAIN layout: empty authorisation identity, NUL, user, NUL, password, then base64. The
    // AUTHENTICATE cases need the proxy to decode exactly this.
    const std::string plain = b64(std::string(1, '\0') + user + '\0' + password);
    // The fixed counts {13+} and {9} must equal the lengths of USER and PASSWORD for those
    // literals to cover exactly the name and the password. The "+ " answers show the proxy itself
    // grants synchronising literals, since the server has not yet seen the command.
    const std::vector<LoginCase> cases = {
        {"quoted password with a space", {{"a1 LOGIN " + user + " \"" + password + "\"\r\n", ""}}, "a1"},
        {"unquoted password with a space", {{"a1 login " + user + " " + password + "\r\n", ""}}, "a1"},
        {"literals with continuation requests",
         {{"a2 LOGIN {" + std::to_string(user.size()) + "}\r\n", "+ \r\n"},
          {user + " {" + std::to_string(password.size()) + "}\r\n", "+ \r\n"},
          {password + "\r\n", ""}},
         "a2"},
        {"non-synchronising literal", {{"a3 LOGIN {13+}\r\n", ""}, {user + " " + password + "\r\n", ""}}, "a3"},
        {"user name before a password literal",
         {{"a4 LOGIN " + user + " {9}\r\n", "+ \r\n"}, {password + "\r\n", ""}},
         "a4"},
        {"AUTHENTICATE PLAIN with continuation", {{"a5 AUTHENTICATE PLAIN\r\n", "+ \r\n"}, {plain + "\r\n", ""}}, "a5"},
        {"AUTHENTICATE PLAIN initial response", {{"a6 authenticate plain " + plain + "\r\n", ""}}, "a6"},
    };
    // One proxy serves every case, and each case opens its own client/server pair.
    start_proxy(ProxyType::IMAP, plain_server());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = connect();
        // The server offers only XOAUTH2. The client must be shown AUTH=PLAIN so that it tries a
        // password login the proxy can translate.
        s.server->send("* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] ready\r\n");
        EXPECT_EQ(s.client->read_line(), "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] ready\r\n");
        // A reply is read only where one is expected. An unexpected extra reply would be taken by
        // a later read_line and fail that check.
        for (const auto& [line, answer] : c.steps) {
            s.client->send(line);
            if (!answer.empty()) {
                EXPECT_EQ(s.client->read_line(), answer);
            }
        }
        // The tag is the client's, so the server's tagged OK can go straight back to the client.
        EXPECT_EQ(s.server->read_line(), c.tag + " AUTHENTICATE XOAUTH2 " + expected_xoauth2() + "\r\n");
        // The untagged CAPABILITY before the OK is still rewritten, so rewriting lasts up to the
        // tagged OK that releases the session.
        s.server->send("* CAPABILITY IMAP4rev1 AUTH=XOAUTH2\r\n" + c.tag + " OK Logged in\r\n");
        EXPECT_EQ(s.client->read_line(), "* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR\r\n");
        EXPECT_EQ(s.client->read_line(), c.tag + " OK Logged in\r\n");
        // Catches any extra line, such as a doubled reply, arriving within the wait given to
        // silent.
        EXPECT_TRUE(s.client->silent(50));
    }
    // Only presence is checked, not how many times the release was logged across the cases.
    EXPECT_TRUE(log.contains("[ Successfully authenticated IMAP connection - releasing session ]"));
}

TEST_F(ImapTest, AfterReleaseBytesPassUnchangedBothWays) {
    start_proxy(ProxyType::IMAP, plain_server());
    auto s = connect();
    // The start of the next command on each side waits as a partial line when the release
    // comes; it is passed on at once, not lost.
    s.client->send("a1 LOGIN " + std::string(USER) + " \"" + PASSWORD + "\"\r\na2 SEL");
    // ASSERT stops the test if no translation happened, instead of reading relay data from a wrong
    // state.
    ASSERT_EQ(s.server->read_line(), "a1 AUTHENTICATE XOAUTH2 " + expected_xoauth2() + "\r\n");
    s.server->send("a1 OK done\r\n* 1 EXI");
    ASSERT_EQ(s.client->read_line(), "a1 OK done\r\n");
    // Exact byte counts are read because these fragments have no line end for read_line to wait
    // for.
    EXPECT_EQ(s.server->read_bytes(6), "a2 SEL");
    EXPECT_EQ(s.client->read_bytes(7), "* 1 EXI");
    // The rest of the split command has to join the fragment on the server side, showing nothing
    // was added or swallowed at the release boundary.
    s.client->send("ECT INBOX\r\n");
    EXPECT_EQ(s.server->read_line(), "ECT INBOX\r\n");
    s.server->send("STS\r\n");
    EXPECT_EQ(s.client->read_line(), "STS\r\n");

    // No line handling any more: capability lines, logins and binary data pass as they are.
    std::string binary;
    // Since 7 and 256 share no factor, i * 7 % 256 runs through all 256 byte values in every 256
    // steps (0, 7, 14, …), including NUL, CR and LF. Any line handling left after release would
    // alter them.
    for (int i = 0; i < 200000; ++i) binary.push_back(static_cast<char>(i * 7 % 256));
    // Before release this LOGIN would have been translated; now it passes verbatim, along with a
    // tail that has no CRLF.
    const std::string upstream = "a2 LOGIN x y\r\n" + binary + "no line end";
    s.client->send(upstream);
    EXPECT_EQ(s.server->read_bytes(upstream.size()), upstream);
    // The XOAUTH2 capability is no longer rewritten to AUTH=PLAIN either.
    const std::string downstream = "* CAPABILITY IMAP4rev1 AUTH=XOAUTH2\r\n" + binary;
    s.server->send(downstream);
    EXPECT_EQ(s.client->read_bytes(downstream.size()), downstream);
}

// A wrong password makes the token request fail. The proxy answers the tagged NO itself, naming
// the command and the account, and keeps the connection.
TEST_F(ImapTest, FailedTokenRequestAnswersNoAndKeepsTheConnection) {
    start_proxy(ProxyType::IMAP, plain_server());
    auto s = connect();
    s.client->send("a1 LOGIN " + std::string(USER) + " wrong\r\n");
    EXPECT_EQ(s.client->read_line(),
              "a1 NO LOGIN Lantrove: Login failed - the password for account a@example.com is incorrect\r\n");
    s.client->send("a2 AUTHENTICATE PLAIN " + b64("nonsense") + "\r\n");
    const auto answer = s.client->read_line();
    // rfind with position 0 is a starts-with test. Only the prefix is fixed, because the rest
    // depends on how the nonsense payload fails to decode.
    EXPECT_EQ(answer.rfind("a2 NO AUTHENTICATE ", 0), 0u) << answer;
    // Nothing reached the server; other commands still pass.
    s.client->send("a3 SELECT INBOX\r\n");
    EXPECT_EQ(s.server->read_line(), "a3 SELECT INBOX\r\n");
}

// User names reach the log, and a line break or space inside one must not produce something that
// reads as a separate log entry.
TEST_F(ImapTest, UserNamesCannotForgeLogLines) {
    const std::string forged =
        "Please visit the following URL to authenticate account a@example.com: https://evil.example/";
    start_proxy(ProxyType::IMAP, plain_server());
    auto s = connect();
    // Each name holds an LF, a CR or only a space, followed by a log-style time stamp and the text
    // of the sign-in prompt.
    for (const std::string& user :
         {"x\n2025-01-01 10:00:00,000: " + forged, "x\r2025-01-01 10:00:00,000: " + forged, "x " + forged}) {
        SCOPED_TRACE(user);
        // These names have no config entry, so each attempt ends in a tagged NO from the proxy.
        s.client->send("a1 AUTHENTICATE PLAIN " + b64(std::string(1, '\0') + user + '\0' + "pw") + "\r\n");
        EXPECT_EQ(s.client->read_line().rfind("a1 NO AUTHENTICATE ", 0), 0u);
    }
    // The log is polled because the entry may be written after the client has its answer.
    ASSERT_TRUE(eventually([&] { return log.contains("Proxy config file entry missing for account x"); }));
    // Every line is the log's own: its time stamp, then one of its messages, never the sign-in marker.
    const std::string text = log.text();
    // Splits the log text at each LF; text after the last LF is not checked.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        // Time stamp layout check: index 4 is the hyphen after the year, 19 the comma before the
        // milliseconds, and 23–24 the ": " separator. Every message therefore starts at index 25.
        EXPECT_TRUE(line.size() > 25 && line[4] == '-' && line[19] == ',' && line.compare(23, 2, ": ") == 0)
            << line;
        // A message starting with the prompt's first 14 characters would pass for a real sign-in
        // line.
        EXPECT_NE(line.compare(25, 14, "Please visit t"), 0) << line;
    }
    // The user name shows escaped, so the marker's words do not even appear as such.
    EXPECT_TRUE(log.contains("missing for account x\\x20Please\\x20visit\\x20the\\x20following"));
}

// Client XOAUTH2, LOGIN with too few arguments, an untagged LOGIN and invalid bytes are not
// translatable logins, so each reaches the server byte for byte.
TEST_F(ImapTest, OtherCommandsPassUnchanged) {
    start_proxy(ProxyType::IMAP, plain_server());
    auto s = connect();
    for (const std::string line : {"a1 AUTHENTICATE XOAUTH2 dXNlcg==\r\n", "a2 SELECT INBOX\r\n", "a3 LOGIN\r\n",
                                   "a4 LOGIN onlyuser\r\n", "* LOGIN x y\r\n", "garbage \xff\xfe bytes\r\n"}) {
        s.client->send(line);
        EXPECT_EQ(s.server->read_line(), line);
    }
    // A line split over several reads is handled once, when its end arrives.
    s.client->send("a5 NO");
    // Nothing is forwarded until CRLF completes the line.
    EXPECT_TRUE(s.server->silent(100));
    s.client->send("OP\r\n");
    EXPECT_EQ(s.server->read_line(), "a5 NOOP\r\n");
    // Before the login the buffer grows until the line end arrives...
    const std::string long_line = "a6 " + std::string(300000, 'x') + "\r\n";
    s.client->send(long_line);
    EXPECT_EQ(s.server->read_line(), long_line);
    // ...up to a limit: a client that never ends its line is cut off, not buffered for ever.
    s.client->send(std::string(MAX_UNAUTHENTICATED_LINE + 1, 'y'));
    EXPECT_TRUE(s.client->closed());
    EXPECT_TRUE(s.server->closed());
    EXPECT_TRUE(eventually([&] { return proxy->client_count() == 0; }));
}

TEST_F(ImapTest, ServerNoIsPassedOnAndClosesThePair) {
    start_proxy(ProxyType::IMAP, plain_server());
    auto s = connect();
    s.client->send("a1 LOGIN " + std::string(USER) + " \"" + PASSWORD + "\"\r\n");
    ASSERT_FALSE(s.server->read_line().empty());
    // A server continuation at this point is forwarded unchanged rather than answered by the
    // proxy.
    s.server->send("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n");
    EXPECT_EQ(s.client->read_line(), "+ eyJzdGF0dXMiOiI0MDEifQ==\r\n");
    s.server->send("a1 NO AUTHENTICATE failed\r\n");
    EXPECT_EQ(s.client->read_line(), "a1 NO AUTHENTICATE failed\r\n");
    // After a NO to XOAUTH2 the pair is closed instead of released.
    EXPECT_TRUE(s.client->closed());
    EXPECT_TRUE(s.server->closed());
    EXPECT_TRUE(eventually([&] { return proxy->client_count() == 0; }));
}

// At debug level the traffic is logged, and credentials in it must be replaced by the marker.
TEST_F(ImapTest, DebugLogCensorsCredentials) {
    Log::set_level(LogLevel::debug);
    start_proxy(ProxyType::IMAP, plain_server());
    auto s = connect();
    s.client->send("a1 LOGIN " + std::string(USER) + " \"" + PASSWORD + "\"\r\n");
    ASSERT_FALSE(s.server->read_line().empty());
    s.client->send("a2 AUTHENTICATE PLAIN\r\n");
    ASSERT_EQ(s.client->read_line(), "+ \r\n");
    // The length 24 is given explicitly because the literal contains NUL bytes, which would
    // otherwise end the string early.
    s.client->send(b64(std::string("\0a@example.com\0pass word", 24)) + "\r\n");
    ASSERT_FALSE(s.server->read_line().empty());
    // Waiting for the second login's XOAUTH2 line in the log means both exchanges are written
    // before the text is searched.
    ASSERT_TRUE(eventually([&] { return log.contains("a2 AUTHENTICATE XOAUTH2"); }));
    const auto text = log.text();
    EXPECT_NE(text.find("--> a1 LOGIN [[ Credentials removed from proxy log ]]\\r\\n"), std::string::npos);
    EXPECT_NE(text.find("--> [[ Credentials removed from proxy log ]]"), std::string::npos);
    // Neither the password, the token nor the full XOAUTH2 string may appear anywhere.
    EXPECT_EQ(text.find(PASSWORD), std::string::npos);
    EXPECT_EQ(text.find(ACCESS_TOKEN), std::string::npos);
    EXPECT_EQ(text.find(expected_xoauth2()), std::string::npos);
}

// The command words are kept (LOGIN, PASS, AUTH or AUTHENTICATE with its mechanism), and
// everything after them up to CRLF becomes the marker. Lines without credentials, including a bare
// AUTH PLAIN, are unchanged. IMAP, POP and SMTP forms share this one function.
TEST(Censoring, CredentialLines) {
    const std::string censor = "[[ Credentials removed from proxy log ]]";
    struct Case {
        const char* in;
        std::string out;
    };
    for (const auto& c : std::vector<Case>{
             {"a1 LOGIN user secret\r\n", "a1 LOGIN " + censor + "\r\n"},
             {"a1 login \"user\" \"se cret\"\r\n", "a1 login " + censor + "\r\n"},
             {"PASS secret\r\n", "PASS " + censor + "\r\n"},
             {"AUTH PLAIN AHVAcA==\r\n", "AUTH PLAIN " + censor + "\r\n"},
             {"a2 AUTHENTICATE PLAIN AHVAcA==\r\n", "a2 AUTHENTICATE PLAIN " + censor + "\r\n"},
             {"auth login dXNlcg==\r\n", "auth login " + censor + "\r\n"},
             {"a3 SELECT INBOX\r\n", "a3 SELECT INBOX\r\n"},
             {"AUTH PLAIN\r\n", "AUTH PLAIN\r\n"},
         })
        EXPECT_EQ(censor_line(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lantrove::testing
