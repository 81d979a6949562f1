// One-click unsubscribe against a local HTTPS server trusted through
// SSL_CERT_FILE. Loopback is not a public address, so the test server's one
// address and port are let through by the test seam; everything else on
// this machine (another port, the dashboard) stays refused.
#include <gmock/gmock.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "hygiene/unsubscribe.h"
#include "net/http.h"
#include "support.h"

namespace {
using namespace ostrel;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// extract_http_link returns the first http or https link in the header. mailto and other schemes
// are skipped, doubled angle brackets are tolerated, and an empty or missing header gives no link.
TEST(ExtractHttpLink, FirstWebAddressOfTheHeader) {
    struct Case {
        std::optional<std::string> header;
        std::optional<std::string> link;
    };
    const std::vector<Case> cases = {
        {"<mailto:u@x.example?subject=unsub>, <https://x.example/u?id=1>", "https://x.example/u?id=1"},
        {"<mailto:u@x.example>", std::nullopt},
        {" <http://a.example/1> , <https://b.example/2>", "http://a.example/1"},
        {"<<https://x.example/u>>", "https://x.example/u"},
        {"<ftp://x.example/u>, garbage, <javascript:alert(1)>", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(hygiene::extract_http_link(c.header), c.link) << c.header.value_or("(none)");
}

// Runs an HTTPS server on loopback with a certificate made by openssl for this test. Every request
// reaching a recording handler is stored in `seen` under mu.
class OneClick : public ::testing::Test {
  protected:
    testsupport::TempDir tmp;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    // The fields are joined by single spaces, with Content-Type last. An empty body leaves two
    // spaces in a row, as in "GET /done  Ostrel".
    std::vector<std::string> seen;  // method path body user-agent
    // Kept optional so the guard is set only once the certificate file exists.
    std::optional<testsupport::EnvGuard> ca;

    void SetUp() override {
        auto cert = tmp / "cert.pem", key = tmp / "key.pem";
        auto made = testsupport::run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(),
                                              "-out", cert.string(), "-days", "2", "-subj", "/CN=unsubscribe test",
                                              "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
        ASSERT_EQ(made.status, 0) << made.err;
        // SSL_CERT_FILE is set before any request, so the client trusts this certificate.
        ca.emplace("SSL_CERT_FILE", cert.string());
        server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        auto record = [this](const httplib::Request& req) {
            std::lock_guard lock(mu);
            seen.push_back(req.method + " " + req.path + " " + req.body + " " + req.get_header_value("User-Agent") +
                           " " + req.get_header_value("Content-Type"));
        };
        // [=, this] gives each handler its own copy of `record`, which reaches `seen` through
        // this.
        server->Post("/unsub", [=, this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("unsubscribed", "text/plain");
        });
        server->Post("/gone", [=, this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 404;
        });
        server->Post("/hop1", [=, this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_redirect(url("/hop2"), 307);  // keeps the POST
        });
        server->Post("/hop2", [=, this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_redirect("/done", 302);  // a relative one, continued as a GET
        });
        server->Get("/done", [=, this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("bye", "text/plain");
        });
        // The loop, loopback, private and huge handlers record nothing. Any recorded line
        // therefore came from the other paths.
        server->Post("/loop", [=, this](const httplib::Request&, httplib::Response& res) { res.set_redirect(url("/loop"), 307); });
        // Redirects to the next port on loopback, which the exemption does not cover.
        server->Post("/to-loopback", [=, this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("https://127.0.0.1:" + std::to_string(port + 1) + "/admin", 302);
        });
        server->Post("/to-private", [=, this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("https://192.168.1.1/router", 302);
        });
        // Answers with an 8 MiB body.
        server->Post("/huge", [=, this](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(8 * 1024 * 1024, 'x'), "text/plain");
        });
        // Holds the answer until TearDown sets `stopping`, or for 30 s. wait_for releases mu while
        // it waits, so `record` and requests() still work.
        server->Post("/slow", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mu);
            cv.wait_for(lock, 30s, [this] { return stopping; });
            res.set_content("late", "text/plain");
        });
        // Binds any free port on loopback. The test then waits until the listener runs, so the
        // first request cannot come too early.
        port = server->bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server->listen_after_bind(); });
        while (!server->is_running()) std::this_thread::sleep_for(1ms);
        // Only this exact address and port are exempted from the public-only rule.
        net::set_public_only_exemptions({"127.0.0.1:" + std::to_string(port)});
    }
    void TearDown() override {
        // Clears the exemption first, so later tests see none.
        net::set_public_only_exemptions({});
        {
            // `stopping` is set under mu and then notified, so a waiting /slow handler returns
            // before stop() and join(). Otherwise join could wait up to 30 s.
            std::lock_guard lock(mu);
            stopping = true;
        }
        cv.notify_all();
        if (server) server->stop();
        if (thread.joinable()) thread.join();
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mu);
        return seen;
    }
};

// A one-click request is a POST of the form body "List-Unsubscribe=One-Click" with the User-Agent
// Ostrel.
TEST_F(OneClick, PostsTheOneClickFormAndReportsTheFinalStatus) {
    auto ok = hygiene::one_click(url("/unsub"));
    EXPECT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(requests(), (std::vector<std::string>{
                              "POST /unsub List-Unsubscribe=One-Click Ostrel application/x-www-form-urlencoded"}));

    // A 404 is a failure whose message points the user to the link instead.
    auto gone = hygiene::one_click(url("/gone"));
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.error, "server said 404 — use the ↗ link instead");

    auto chain = hygiene::one_click(url("/hop1"));
    EXPECT_TRUE(chain.ok) << chain.error;
    EXPECT_EQ(chain.status, 200);
    // The five requests are /unsub, /gone, /hop1, /hop2 and /done. Index 3 shows the 307 kept the
    // POST and its body; index 4 shows the 302 became a GET with no body.
    auto all = requests();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_THAT(all[3], ::testing::StartsWith("POST /hop2 List-Unsubscribe=One-Click Ostrel"));
    EXPECT_THAT(all[4], ::testing::StartsWith("GET /done  Ostrel"));

    // The 8 MiB answer still counts as success.
    auto big = hygiene::one_click(url("/huge"));  // the answer is cut, not kept whole
    EXPECT_TRUE(big.ok) << big.error;
}

TEST_F(OneClick, RefusesEverythingButPublicAddresses) {
    struct Case {
        std::string url;
        std::string error;
    };
    // Each case expects a substring of the error. The mapped IPv6 loopback case checks only the
    // common tail.
    const std::vector<Case> cases = {
        {url("/to-loopback"), "refused: 127.0.0.1 is not a public address"},
        {url("/to-private"), "refused: 192.168.1.1 is not a public address"},
        {"https://localhost:3737/api/unsub/delete", "refused: localhost is not a public address"},
        {"http://127.0.0.1:3737/api/run/sweep", "refused: 127.0.0.1 is not a public address"},
        {"http://[::ffff:127.0.0.1]:" + std::to_string(port) + "/unsub", "is not a public address"},
        {"http://10.1.2.3/u", "refused: 10.1.2.3 is not a public address"},
        {"http://169.254.169.254/latest/meta-data", "refused: 169.254.169.254 is not a public address"},
        {"http://0.0.0.0:" + std::to_string(port) + "/unsub", "refused: 0.0.0.0 is not a public address"},
        {"http://[::1]/u", "refused: ::1 is not a public address"},
        {url("/loop"), "too many redirects"},
        {"ftp://example.com/u", "unsupported URL scheme"},
    };
    for (const auto& c : cases) {
        auto r = hygiene::one_click(c.url);
        EXPECT_FALSE(r.ok) << c.url;
        EXPECT_THAT(r.error, HasSubstr(c.error)) << c.url;
    }
    // None of the refused requests reached a server on this machine.
    for (const auto& line : requests()) EXPECT_THAT(line, ::testing::Not(HasSubstr("/unsub "))) << line;
}

TEST_F(OneClick, ATimeOutIsAnError) {
    // Times out after 300 ms while /slow is still waiting.
    auto r = hygiene::one_click(url("/slow"), 300ms);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    // The error message stays within 600 bytes.
    EXPECT_LE(r.error.size(), 150u * 4);
}

TEST(PublicIp, Ranges) {
    struct Case {
        const char* ip;
        bool is_public;
    };
    const std::vector<Case> cases = {
        {"93.184.216.34", true},   {"8.8.8.8", true},        {"2606:4700::1111", true},
        {"127.0.0.1", false},      {"127.9.9.9", false},     {"10.0.0.1", false},
        {"172.16.0.1", false},     {"172.31.255.255", false}, {"172.32.0.1", true},
        {"192.168.0.1", false},    {"169.254.1.1", false},   {"100.64.0.1", false},
        {"0.0.0.0", false},        {"224.0.0.1", false},     {"255.255.255.255", false},
        {"::", false},             {"::1", false},           {"fe80::1", false},
        {"fc00::1", false},        {"fd12::1", false},       {"ff02::1", false},
        {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"64:ff9b::a00:1", false},
        {"not an ip", false},      {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(net::is_public_ip(c.ip), c.is_public) << c.ip;
}

}  // namespace
