// A Microsoft account on the poll, with nothing started by hand: `ostrel --job
// poll` asks the proxy manager for the proxy, the manager starts `ostrel
// --msproxy` on 127.0.0.1:1993, and the poll's login waits in the proxy for the
// browser sign-in, which the test plays from the sign-in address in the
// proxy's log. The "Microsoft" servers are a token-only Dovecot on port 993
// and the OAuth fake. Fixed ports: the binary runs in a network namespace of
// its own (see main below).
#include <gmock/gmock.h>
#include <httplib.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth_driver.h"
#include "core/paths.h"
#include "core/sqlite.h"
#include "dashboard/server.h"
#include "fake_oauth_server.h"
#include "msproxy/msproxy.h"
#include "peers/dovecot.h"
#include "platform/process.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kAccount = "alice@example.test";

// The address the proxy asks the user to open, once it appears after `from` bytes of its log.
std::string sign_in_address(const fs::path& log, std::chrono::seconds wait) {
    const std::string marker = "Please visit the following URL to authenticate account " + kAccount + ": ";
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = fs::exists(log) ? testsupport::read_file(log) : "";
        auto at = text.find(marker);
        auto end = at == std::string::npos ? at : text.find('\n', at);
        if (end != std::string::npos) return text.substr(at + marker.size(), end - at - marker.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

class ManagerE2E : public ::testing::Test {
  protected:
    lantrove::testing::FakeOAuthServer oauth;
    std::unique_ptr<testpeers::Dovecot> dovecot;
    testsupport::TempDir tmp{"ostrel-msproxy-poll"};
    fs::path root = tmp.path() / "install";
    fs::path exe = testsupport::install_copy(root);
    std::map<std::string, std::string> env;

    void SetUp() override {
        oauth.public_client = true;
        testpeers::DovecotOptions options;
        options.users = {{kAccount, "never-used"}};
        options.tls_port = 993;
        options.oauth2_introspection_url = oauth.url("/introspect");
        dovecot = std::make_unique<testpeers::Dovecot>(options);
        std::vector<testpeers::SeedMessage> seed;
        for (const char* subject : {"One", "Two", "Three"})
            seed.push_back({std::string("From: carol@example.test\r\nTo: ") + kAccount + "\r\nSubject: " + subject +
                            "\r\nMessage-ID: <" + subject + "@example.test>\r\n\r\nHello.\r\n"});
        dovecot->seed(kAccount, "INBOX", seed);

        testsupport::write_file(root / "config/settings.yaml",
                                "msproxy:\n  imap_host: 127.0.0.1\n  identity_url: " + oauth.url("") +
                                    "\n  client_id: " + oauth.client_id +
                                    "\nllm:\n  base_url: http://127.0.0.1:9\n  timeout_s: 2\n");
        testsupport::write_file(root / "config/accounts.yaml",
                                "accounts:\n  - name: outlook\n    email: " + kAccount +
                                    "\n    host: 127.0.0.1\n    port: 1993\n    username: " + kAccount +
                                    "\n    auth: proxy\n");
        testsupport::write_file(root / ".env", "QUENBY_PW_OUTLOOK=an invented passphrase\n");
        env = {{"XDG_DATA_HOME", (tmp.path() / "xdg").string()},
               {"QUENBY_DB", ""},
               // The proxy (started by the poll) trusts the test CA for the "Microsoft" server.
               {"SSL_CERT_FILE", dovecot->ca_file().string()}};
    }
    void TearDown() override { ostrel::platform::kill_port_listener("127.0.0.1", 1993); }

    testsupport::ProcResult poll() { return testsupport::run_process({exe.string(), "--job", "poll"}, env, root, 180); }
    std::string ostrel_log() {
        std::string all;
        if (fs::exists(root / "data/logs"))
            for (const auto& e : fs::directory_iterator(root / "data/logs")) all += testsupport::read_file(e.path());
        return all;
    }
    long long stored() {
        testsupport::EnvGuard xdg("XDG_DATA_HOME", (tmp.path() / "xdg").string());
        ostrel::sql::Db c(root / "data/mail.db");
        c.busy_timeout(30000);  // a process the test started may still hold the store
        return c.query_int("SELECT COUNT(*) FROM messages WHERE account = 'outlook'").value_or(-1);
    }
};

TEST_F(ManagerE2E, PollFetchesAProxyAccountThroughTheProxyTheManagerStarted) {
    testsupport::ProcResult first;
    std::thread run([&] { first = poll(); });
    std::string address = sign_in_address(root / "msproxy/lantrove.log", std::chrono::seconds(60));
    ASSERT_FALSE(address.empty()) << testsupport::read_file(root / "msproxy/proxy.log");
    EXPECT_THAT(address, ::testing::StartsWith(oauth.url("/common/oauth2/v2.0/authorize?")));
    lantrove::testing::deliver_redirect(lantrove::testing::browse_to_redirect(address));
    run.join();

    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_THAT(first.out, HasSubstr("] msproxy: starting proxy...\n"));
    EXPECT_THAT(first.out, HasSubstr("] msproxy: listening on 127.0.0.1:1993\n"));
    EXPECT_EQ(stored(), 3);
    std::string config = testsupport::read_file(root / "msproxy/lantrove.config");
    EXPECT_THAT(config, HasSubstr("[IMAP-1993]"));
    EXPECT_THAT(config, HasSubstr("[" + kAccount + "]"));
    // Tokens are kept encrypted under the invented passphrase, never in the clear.
    EXPECT_THAT(config, ::testing::Not(HasSubstr(oauth.last_access_token())));

    // The next poll finds the proxy running and the account signed in.
    dovecot->seed(kAccount, "INBOX", {{"Subject: Four\r\nMessage-ID: <Four@example.test>\r\n\r\nHi.\r\n"}});
    auto second = poll();
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_THAT(second.out, ::testing::Not(HasSubstr("msproxy: starting proxy")));
    EXPECT_EQ(stored(), 4);
}

// The set-up path of the dashboard: the manager starts the proxy for a new
// address and captures the sign-in address from its log; once the user has
// signed in, the poll logs in with the same passphrase and needs no sign-in.
TEST_F(ManagerE2E, SetUpCapturesTheSignInAddressAndThePollNeedsNoSignIn) {
    testsupport::EnvGuard cert("SSL_CERT_FILE", dovecot->ca_file().string());
    testsupport::EnvGuard xdg("XDG_DATA_HOME", (tmp.path() / "xdg").string());
    ostrel::core::init_paths_at(root);
    ostrel::msproxy::set_executable(exe);

    ASSERT_TRUE(ostrel::msproxy::ensure_running(kAccount));
    EXPECT_EQ(ostrel::msproxy::config_accounts(), std::vector<std::string>{kAccount});
    auto address = ostrel::msproxy::request_auth_url(kAccount, "an invented passphrase");
    ASSERT_TRUE(address) << testsupport::read_file(root / "msproxy/lantrove.log");
    EXPECT_THAT(*address, ::testing::StartsWith(oauth.url("/common/oauth2/v2.0/authorize?")));
    lantrove::testing::deliver_redirect(lantrove::testing::browse_to_redirect(*address));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ostrel_log().find("msproxy: " + kAccount + " authorized") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_THAT(ostrel_log(), HasSubstr("msproxy: " + kAccount + " authorized"));
    // The public client signs in with PKCE.
    ASSERT_FALSE(oauth.authorize_requests().empty());
    EXPECT_EQ(oauth.authorize_requests().back()["code_challenge_method"], "S256");

    // A second account while the proxy runs: the proxy is asked to stop and saves its state on
    // the way out, and neither writer loses what the other saved (the new section, the tokens).
    ASSERT_TRUE(ostrel::msproxy::ensure_running("bob@example.test"));
    EXPECT_EQ(ostrel::msproxy::config_accounts(), (std::vector<std::string>{kAccount, "bob@example.test"}));
    EXPECT_THAT(testsupport::read_file(root / "msproxy/lantrove.log"), HasSubstr(": Stopping Lantrove\n"));

    auto log_size = fs::file_size(root / "msproxy/lantrove.log");
    auto r = poll();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("msproxy: starting proxy")));
    EXPECT_EQ(stored(), 3);
    EXPECT_THAT(testsupport::read_file(root / "msproxy/lantrove.log").substr(log_size),
                ::testing::Not(HasSubstr("Please visit the following URL")));
}

// The same set-up from the dashboard: the sign-in link comes back from the
// endpoint, and once the user has signed in, the account is added with the
// invented passphrase like any other (its login test goes through the proxy).
TEST_F(ManagerE2E, DashboardSetUpAnswersTheSignInLinkAndAddsTheAccountAfterTheSignIn) {
    using nlohmann::json;
    testsupport::EnvGuard cert("SSL_CERT_FILE", dovecot->ca_file().string());
    testsupport::EnvGuard xdg("XDG_DATA_HOME", (tmp.path() / "xdg").string());
    testsupport::write_file(root / "config/accounts.yaml", "accounts: []\n");
    ostrel::core::init_paths_at(root);
    ostrel::msproxy::set_executable(exe);
    ostrel::dashboard::Server server;
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    std::thread serving([&] { server.serve(); });
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(120, 0);
    const httplib::Headers origin{{"Origin", "http://127.0.0.1:" + std::to_string(server.port())}};
    auto post = [&](const std::string& path, const json& body) {
        auto r = client.Post(path, origin, body.dump(), "application/json");
        EXPECT_TRUE(r && r->status == 200) << path;
        return r ? json::parse(r->body, nullptr, false) : json();
    };
    auto status = [&] { return json::parse(client.Get("/api/msproxy/status")->body); };

    EXPECT_EQ(status(), json::parse(R"({"installed":true,"running":false,"accounts":[]})"));
    EXPECT_EQ(post("/api/msproxy/setup", {{"email", "alice"}, {"password", "x"}})["error"],
              "enter your Microsoft email address first");
    EXPECT_EQ(post("/api/msproxy/setup", {{"email", kAccount}})["error"],
              "enter a password first (invent one — it is NOT your Microsoft password, Ostrel uses it locally)");
    const json setup = post("/api/msproxy/setup", {{"email", " Alice@Example.TEST "}, {"password", "an invented passphrase"}});
    ASSERT_EQ(setup["ok"], true) << setup << testsupport::read_file(root / "msproxy/lantrove.log");
    EXPECT_THAT(setup["auth_url"].get<std::string>(), ::testing::StartsWith(oauth.url("/common/oauth2/v2.0/authorize?")));
    EXPECT_EQ(setup["message"], "Sign in on the Microsoft page, then click 'Test & add'.");
    EXPECT_EQ(status(), (json{{"installed", true}, {"running", true}, {"accounts", {kAccount}}}));

    lantrove::testing::deliver_redirect(lantrove::testing::browse_to_redirect(setup["auth_url"]));
    const json added = post("/api/config/accounts", {{"email", kAccount}, {"host", "127.0.0.1"}, {"port", 1993},
                                                     {"password", "an invented passphrase"}, {"auth", "proxy"}});
    EXPECT_EQ(added, json::parse(R"({"ok":true,"name":"alice_example_test","inbox":3})"));
    EXPECT_THAT(testsupport::read_file(root / "config/accounts.yaml"), HasSubstr("auth: proxy"));
    server.stop();
    serving.join();
}

}  // namespace

// Ports 993 and 1993 are fixed, so the whole binary runs in a network
// namespace of its own; every child (Dovecot, ostrel, the proxy) shares it.
int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    if (!testpeers::enter_private_network_namespace()) {
        std::cerr << "cannot enter a private network namespace (needs root)\n";
        return 1;
    }
    return RUN_ALL_TESTS();
}
