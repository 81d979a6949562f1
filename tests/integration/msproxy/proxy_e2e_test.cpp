// The proxy end to end: independent clients (Python's imaplib, poplib and
// smtplib) and Ostrel's own IMAP client and SMTP sender log in to a running
// proxy with an invented password; the proxy signs in to Dovecot with XOAUTH2
// using tokens from the OAuth fake, then relays the session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "../fetch/fetch_fixture.h"
#include "mail/sendmail/sendmail.h"
#include "proxy_world.h"

namespace {

using msproxy_e2e::ProxyWorld;
using msproxy_e2e::run_client;
using nlohmann::json;

const std::string kAlice = "alice@example.test";
const std::string kAlicePassword = "correct \"horse\" battery";
const std::string kBob = "bob@example.test";
const std::string kBobPassword = "bobs-own-passphrase";

bool wait_for_file(const std::filesystem::path& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The client prints one JSON object on its last line.
json parse(const testsupport::ProcResult& r) {
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    auto line = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    auto parsed = json::parse(line, nullptr, false);
    if (parsed.is_discarded()) return json{{"error", "no JSON from the client: " + r.out + r.err}};
    return parsed;
}

std::vector<std::string> port_args(const char* command, int port, const std::string& user,
                                   const std::string& password) {
    return {command, "--port", std::to_string(port), "--user", user, "--password", password};
}

class ProxyE2E : public ::testing::Test {
  protected:
    ProxyWorld& world = ProxyWorld::get();
    void SetUp() override { world.authorise(kAlice, kAlicePassword); }

    json imap(const std::string& user, const std::string& password, std::vector<std::string> extra = {}) {
        auto args = port_args("imap", world.ports.imap, user, password);
        args.insert(args.end(), extra.begin(), extra.end());
        return parse(run_client(args));
    }
    // Raw lines to a listener; returns what came back and whether the peer closed.
    json raw(int port, std::vector<std::string> lines, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"raw", "--port", std::to_string(port)};
        for (auto& l : lines) {
            args.push_back("--send");
            args.push_back(l);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return parse(run_client(args));
    }
    void expect_still_serving() {
        ASSERT_TRUE(world.proxy_running());
        auto r = imap(kAlice, kAlicePassword);
        EXPECT_EQ(r.value("count", -1), msproxy_e2e::kSeeded) << r.dump();
    }
};

TEST_F(ProxyE2E, ImapSessionThroughTheProxyWithoutAnotherSignIn) {
    std::size_t from = world.log_size();
    auto r = imap(kAlice, kAlicePassword);
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["count"], msproxy_e2e::kSeeded);
    EXPECT_EQ(r["subjects"], json::array({"First", "Second", "Third"}));
    // The client is offered plain authentication in place of the server's token mechanisms.
    auto caps = r["capabilities"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(caps.begin(), caps.end(), "AUTH=PLAIN"), caps.end()) << r.dump();
    EXPECT_EQ(std::find(caps.begin(), caps.end(), "AUTH=XOAUTH2"), caps.end()) << r.dump();

    std::string log = world.log_since(from);
    EXPECT_EQ(log.find("Please visit the following URL"), std::string::npos);
    EXPECT_NE(log.find("[ Successfully authenticated IMAP connection - releasing session ]"), std::string::npos);
    // Debug logging is on, yet neither the password nor a token reaches the log.
    std::string all = world.log();
    EXPECT_EQ(all.find("horse"), std::string::npos);
    EXPECT_EQ(all.find(world.oauth.last_access_token()), std::string::npos);
    EXPECT_NE(all.find("[[ Credentials removed from proxy log ]]"), std::string::npos);
}

TEST_F(ProxyE2E, WrongPasswordIsRefusedAndNothingReachesTheServer) {
    int introspections = world.oauth.introspection_requests();
    auto r = imap(kAlice, "not the password");
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_NE(r["error"].get<std::string>().find("the password for account alice@example.test is incorrect"),
              std::string::npos)
        << r.dump();
    EXPECT_EQ(world.oauth.introspection_requests(), introspections);
    expect_still_serving();
}

TEST_F(ProxyE2E, PopWithUserPassAndAuthPlain) {
    for (bool auth_plain : {false, true}) {
        auto args = port_args("pop", world.ports.pop, kAlice, kAlicePassword);
        if (auth_plain) args.push_back("--auth-plain");
        auto r = parse(run_client(args));
        ASSERT_FALSE(r.contains("error")) << r.dump();
        EXPECT_EQ(r["count"], msproxy_e2e::kSeeded);
        EXPECT_EQ(r["subjects"], json::array({"First", "Second", "Third"}));
        auto caps = r["capabilities"].get<std::vector<std::string>>();
        EXPECT_NE(std::find(caps.begin(), caps.end(), "SASL"), caps.end()) << r.dump();
        EXPECT_NE(std::find(caps.begin(), caps.end(), "USER"), caps.end()) << r.dump();
    }
}

TEST_F(ProxyE2E, SmtpSendsWithAuthPlainAndAuthLoginOverHiddenStarttls) {
    world.sink.clear();
    for (const char* mode : {"plain", "login"}) {
        auto args = port_args("smtp", world.ports.smtp, kAlice, kAlicePassword);
        args.insert(args.end(), {"--subject", std::string("via ") + mode});
        if (std::string(mode) == "login") args.push_back("--auth-login");
        auto r = parse(run_client(args));
        ASSERT_FALSE(r.contains("error")) << r.dump();
        EXPECT_EQ(r["auth"], "PLAIN LOGIN");
        // The proxy talks STARTTLS to the server itself and never offers it to the client.
        auto features = r["features"].get<std::vector<std::string>>();
        EXPECT_EQ(std::find(features.begin(), features.end(), "starttls"), features.end()) << r.dump();
    }
    auto got = world.sink.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    for (const auto& m : got) {
        EXPECT_EQ(m.mail_from, kAlice);
        EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{"bob@example.test"});
    }
    EXPECT_NE(got[0].raw.find("Subject: via plain"), std::string::npos);
    EXPECT_NE(got[1].raw.find("Subject: via login"), std::string::npos);
}

TEST_F(ProxyE2E, TokenExpiringMidSessionIsRefreshedOnTheNextLogin) {
    // Bob's tokens live for eight seconds at the server and are due for renewal
    // at once; the knobs go back to normal however the test ends.
    struct Knobs {
        lantrove::testing::FakeOAuthServer& oauth;
        ~Knobs() { oauth.set_lifetimes(3600, std::nullopt); }
    } knobs{world.oauth};
    world.oauth.set_lifetimes(608, 8);
    world.authorise(kBob, kBobPassword);

    testsupport::TempDir hold;
    testsupport::ProcResult held;
    std::size_t from = world.log_size();
    std::thread session([&] {
        held = run_client({"imap", "--port", std::to_string(world.ports.imap), "--user", kBob, "--password",
                           kBobPassword, "--hold-until", (hold.path() / "go").string()});
    });
    bool ready = wait_for_file(hold.path() / "go.ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(8500));  // the session's token has now expired

    auto requests = world.oauth.token_requests().size();
    auto second = imap(kBob, kBobPassword);
    EXPECT_EQ(second.value("count", -1), 1) << second.dump();
    auto forms = world.oauth.token_requests();
    ASSERT_GT(forms.size(), requests);
    EXPECT_EQ(forms.back().at("grant_type"), "refresh_token");

    // The session that logged in with the old token goes on: the relay is raw.
    testsupport::write_file(hold.path() / "go", "");
    session.join();
    ASSERT_TRUE(ready) << held.out << held.err << world.log_since(from);
    auto first = parse(held);
    EXPECT_EQ(first.value("noop", ""), "OK") << first.dump();
    EXPECT_EQ(first.value("count_after", -1), 1) << first.dump();
}

TEST_F(ProxyE2E, ServerClosingFirstEndsOnlyThatSession) {
    testsupport::TempDir hold;
    testsupport::ProcResult held;
    std::thread session([&] {
        held = run_client({"imap", "--port", std::to_string(world.ports.imap), "--user", kAlice, "--password",
                           kAlicePassword, "--hold-until", (hold.path() / "go").string()});
    });
    bool ready = wait_for_file(hold.path() / "go.ready");
    if (ready) world.dovecot->doveadm({"kick", kAlice});
    testsupport::write_file(hold.path() / "go", "");
    session.join();
    ASSERT_TRUE(ready) << held.out << held.err;
    EXPECT_NE(held.status, 0) << held.out;
    expect_still_serving();
}

TEST_F(ProxyE2E, ClientClosingFirstAndBadInputNeverStopTheProxy) {
    // Closing right after a login line, before any answer.
    raw(world.ports.imap, {"a1 LOGIN " + kAlice + " x"}, {"--quiet", "0.01"});
    // Garbage before login goes to the server, which answers it; the session goes on.
    auto garbage = raw(world.ports.imap, {"\\x01\\x02\\xff garbage", "a1 NOOP"});
    EXPECT_NE(garbage.value("received", "").find("a1 OK"), std::string::npos) << garbage.dump();
    // An over-long line, and a socket closed for writing half way.
    raw(world.ports.imap, {std::string(300000, 'x')});
    auto half = raw(world.ports.imap, {"a1 CAPABILITY"}, {"--half-close"});
    EXPECT_NE(half.value("received", "").find("AUTH=PLAIN"), std::string::npos) << half.dump();
    raw(world.ports.smtp, {"EHLO x", std::string(100000, 'y'), "AUTH PLAIN !!!notbase64"});
    raw(world.ports.pop, {"USER " + kAlice, "QUIT"});
    expect_still_serving();
}

TEST_F(ProxyE2E, LoginWithLiteralsThenRawRelay) {
    std::string user = kAlice, password = kAlicePassword;
    auto r = raw(world.ports.imap,
                 {"a1 LOGIN {" + std::to_string(user.size()) + "}",
                  user + " {" + std::to_string(password.size()) + "}", password, "a2 SELECT INBOX", "a3 LOGOUT"});
    std::string got = r.value("received", "");
    EXPECT_NE(got.find("a1 OK"), std::string::npos) << got;
    EXPECT_NE(got.find("* 3 EXISTS"), std::string::npos) << got;
    EXPECT_NE(got.find("a3 OK"), std::string::npos) << got;
}

// Each login derives its key with PBKDF2 (1,200,000 rounds). The sanitizer
// build is about five times slower per login, so it runs a smaller crowd; the
// full fifty run in the normal build.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kCrowd = 10;
#else
constexpr int kCrowd = 50;
#endif

TEST_F(ProxyE2E, ManyClientsAtOnce) {
    auto r = parse(run_client({"imap-many", "--port", std::to_string(world.ports.imap), "--user", kAlice,
                               "--password", kAlicePassword, "--clients", std::to_string(kCrowd), "--timeout", "300"},
                              400));
    ASSERT_TRUE(r.contains("results")) << r.dump();
    ASSERT_EQ(r["results"].size(), static_cast<std::size_t>(kCrowd));
    for (const auto& one : r["results"]) EXPECT_TRUE(one.value("ok", false)) << one.dump();
}

// SIGTERM ends the proxy cleanly after saving; a new process keeps the
// account's tokens, so nobody has to sign in again.
TEST_F(ProxyE2E, TerminateSavesAndARestartedProxyNeedsNoSignIn) {
    auto [status, output] = world.stop_proxy();
    EXPECT_EQ(status, 0) << output;
    for (const char* fault : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
        EXPECT_EQ(output.find(fault), std::string::npos) << output;
    EXPECT_NE(testsupport::read_file(world.config_file()).find("access_token"), std::string::npos);

    world.start_proxy();
    std::size_t from = world.log_size();
    auto r = imap(kAlice, kAlicePassword);
    EXPECT_EQ(r.value("count", -1), msproxy_e2e::kSeeded) << r.dump();
    EXPECT_EQ(world.log_since(from).find("Please visit the following URL"), std::string::npos);
}

// Ostrel's own IMAP sync and SMTP sender, for an account behind the proxy.
class OstrelThroughProxy : public fetchtest::SyncTest {
  protected:
    ProxyWorld& world = ProxyWorld::get();
    void SetUp() override {
        SyncTest::SetUp();
        world.authorise(kAlice, kAlicePassword);
        testsupport::write_file(tmp.path() / "root/config/accounts.yaml",
                                "accounts:\n  - name: outlook\n    email: " + kAlice +
                                    "\n    host: 127.0.0.1\n    port: " + std::to_string(world.ports.imap) +
                                    "\n    username: " + kAlice + "\n    auth: proxy\n");
        passwords.push_back(std::make_unique<testsupport::EnvGuard>("QUENBY_PW_OUTLOOK", kAlicePassword));
        // The proxy already runs; only note who asked for it.
        ostrel::fetch::set_proxy_starter([this](const std::string& email) { started.push_back(email); });
        ostrel::sendmail::set_proxy_starter([this](const std::string& email) { started.push_back(email); });
    }
    void TearDown() override {
        ostrel::fetch::set_proxy_starter({});
        ostrel::sendmail::set_proxy_starter({});
        ostrel::sendmail::set_send_settings({});
    }
    std::vector<std::string> started;
};

TEST_F(OstrelThroughProxy, SyncAndSend) {
    auto accounts = ostrel::core::accounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(ostrel::fetch::fetch_account(conn, accounts[0]), msproxy_e2e::kSeeded);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account = 'outlook'"),
              msproxy_e2e::kSeeded);

    world.sink.clear();
    ostrel::sendmail::SendSettings s;
    s.target = ostrel::sendmail::SmtpTarget{"127.0.0.1", static_cast<std::uint16_t>(world.ports.smtp), false};
    ostrel::sendmail::set_send_settings(s);
    auto r = ostrel::sendmail::send_new("outlook", "bob@example.test", "From Ostrel", "Sent by Ostrel.\n");
    ASSERT_TRUE(r.ok) << r.error;
    auto got = world.sink.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].raw.find("Subject: From Ostrel"), std::string::npos);
    EXPECT_EQ(started, (std::vector<std::string>{kAlice, "", kAlice}));  // sync, send, Sent copy
    // The Sent copy went in through the proxy too.
    EXPECT_NE(world.dovecot->doveadm({"search", "-u", kAlice, "mailbox", "Sent", "subject", "From Ostrel"}), "");
}

}  // namespace
