// The OAuth proxy's cost: a ~100 MB mailbox fetched by Ostrel's IMAP client
// directly from Dovecot and through the proxy (both over TLS, alternating),
// the added latency of NOOP after login, and the proxy's memory per idle
// logged-in connection with 100 of them open.
//
//   build/bench/bench_msproxy [messages=800] [rounds=5]
//
// Dovecot accepts the password directly and XOAUTH2 tokens (checked against
// the OAuth fake); the proxy gets its token with the password grant, so no
// browser is involved.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "fake_oauth_server.h"
#include "mail/imap/session.h"
#include "peers/dovecot.h"
#include "support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;

// kUser is both the Dovecot login and the name of the proxy's account section. Direct sessions log
// in with kServerPassword, and sessions through the proxy with kProxyPassword.
const std::string kUser = "bench@example.test";
const std::string kServerPassword = "direct-pw";
const std::string kProxyPassword = "an invented passphrase";

// Sorts a copy. An even count averages the two middle values, and an empty vector gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// Builds a base64-alphabet body of 76-character lines plus CRLF, 78 bytes a line, stopping at 128
// KiB or more. That is 1681 lines, or 131118 bytes, so 800 messages come to about 105 MB. main
// seeds rng with 7, so the content is the same on every run.
std::string message(int i, std::mt19937& rng) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string body;
    body.reserve(131072);
    while (body.size() < 128 * 1024) {
        for (int k = 0; k < 76; ++k) body += a[rng() % 64];
        body += "\r\n";
    }
    return fmt::format(
        "From: sender{0}@example.net\r\nTo: {1}\r\nSubject: bulk {0}\r\nMessage-ID: <bulk-{0}@example.net>\r\n"
        "MIME-Version: 1.0\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n{2}",
        i, kUser, body);
}

// Uses TLS from the first byte, verified against ca. Throws on a connect or login failure, and
// main's readiness loop depends on that throw.
imap::Session open(int port, const fs::path& ca, const std::string& password) {
    imap::ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<std::uint16_t>(port);
    o.transport = net::Transport::ImplicitTls;
    o.stream.ca_file = ca.string();
    auto s = imap::Session::connect(o);
    if (!s) throw std::runtime_error("connect: " + s.error().text);
    auto l = s->login(kUser, password);
    if (!l) throw std::runtime_error("login: " + l.error().text);
    return std::move(*s);
}

// Seconds and bytes for fetching every message whole.
std::pair<double, std::uint64_t> fetch_all(int port, const fs::path& ca, const std::string& password) {
    auto s = open(port, ca, password);
    auto t0 = Clock::now();
    if (!s.examine("INBOX")) throw std::runtime_error("examine failed");
    std::uint64_t bytes = 0;
    imap::FetchRequest req;
    req.bodies.push_back(imap::BodySection{});  // BODY.PEEK[]: the whole message
    auto r = s.uid_fetch(imap::UidSet::range(1, std::nullopt), req, [&](imap::FetchedMessage&& m) {
        // Only the whole-message body counts toward bytes. main compares this total between the
        // two paths.
        if (auto b = m.body("BODY[]")) bytes += b->size();
        return net::Result<void>{};
    });
    if (!r) throw std::runtime_error("fetch: " + r.error().text);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    (void)s.logout();
    return {seconds, bytes};
}

// n NOOP round trips on one already logged-in session, each timed in milliseconds.
std::vector<double> noop_ms(int port, const fs::path& ca, const std::string& password, int n) {
    auto s = open(port, ca, password);
    std::vector<double> v;
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        if (!s.noop()) throw std::runtime_error("noop failed");
        v.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    (void)s.logout();
    return v;
}

// "VmRSS" (now) or "VmHWM" (peak) of a process, in KB.
long status_kb(int pid, const std::string& field = "VmRSS") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    int messages = argc > 1 ? std::atoi(argv[1]) : 800;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

    lantrove::testing::FakeOAuthServer oauth;
    oauth.public_client = true;
    testpeers::DovecotOptions options;
    options.users = {{kUser, kServerPassword}};
    // The fake server checks the XOAUTH2 tokens that Dovecot receives.
    options.oauth2_introspection_url = oauth.url("/introspect");
    testpeers::Dovecot dc(options);
    // Fixed seed, so each run seeds identical messages.
    std::mt19937 rng(7);
    std::vector<testpeers::SeedMessage> seed;
    for (int i = 0; i < messages; ++i) seed.push_back({message(i, rng)});
    dc.seed(kUser, "INBOX", seed);
    // Releases the roughly 105 MB of seed text before any measuring.
    seed.clear();

    // The proxy's IMAP listener speaks TLS itself, with the server's certificate.
    testsupport::TempDir dir("ostrel-msproxy-bench");
    int port = lantrove::testing::free_port();
    // The section is named after the listen port and forwards to Dovecot's TLS port. It also
    // serves Dovecot's own certificate and key, so one CA file verifies both paths.
    testsupport::write_file(
        dir / "lantrove.config",
        fmt::format("[IMAP-{}]\nserver_address = 127.0.0.1\nserver_port = {}\nlocal_address = 127.0.0.1\n"
                    "local_certificate_path = {}\nlocal_key_path = {}\n\n[{}]\ntoken_url = {}\n"
                    "oauth2_scope = mail\noauth2_flow = password\nclient_id = {}\n",
                    port, dc.tls_port(), (dc.dir() / "tls/cert.pem").string(), (dc.dir() / "tls/key.pem").string(),
                    kUser, oauth.url("/token"), oauth.client_id));
    // SSL_CERT_FILE lets the proxy verify Dovecot's certificate on its own upstream TLS
    // connection.
    testsupport::Child proxy({LANTROVE_PROGRAM, "--config-file", (dir / "lantrove.config").string(), "--no-gui",
                              "--log-file", (dir / "lantrove.log").string()},
                             {{"SSL_CERT_FILE", dc.ca_file().string()}}, dir / "stdout.log", dir.path());
    // Up to 200 tries, 50 ms apart (about 10 s), until a full login through the proxy succeeds.
    // The 200th failure is rethrown and ends the benchmark.
    for (int i = 0; i < 200; ++i) {
        try {
            (void)open(port, dc.ca_file(), kProxyPassword).logout();
            break;
        } catch (const std::exception&) {
            if (i == 199) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::vector<double> direct, proxied;
    std::uint64_t bytes = 0;
    // Each round fetches directly and then through the proxy. A byte-count mismatch aborts. Rates
    // are bytes / seconds / 1e6, in MB/s.
    for (int r = 0; r < rounds; ++r) {
        auto [d, b] = fetch_all(dc.tls_port(), dc.ca_file(), kServerPassword);
        auto [p, b2] = fetch_all(port, dc.ca_file(), kProxyPassword);
        if (b != b2) throw std::runtime_error("the proxy passed a different number of bytes");
        bytes = b;
        direct.push_back(bytes / d / 1e6);
        proxied.push_back(bytes / p / 1e6);
        fmt::print("round {}: direct {:.1f} MB/s, through the proxy {:.1f} MB/s\n", r + 1, direct.back(),
                   proxied.back());
    }
    fmt::print("mailbox: {} messages, {:.1f} MB fetched per run\n", messages, bytes / 1e6);
    fmt::print("throughput (median of {}): direct {:.1f} MB/s, proxy {:.1f} MB/s, ratio {:.2f}\n", rounds,
               median(direct), median(proxied), median(proxied) / median(direct));
    // VmHWM is the peak since the proxy started, so it includes the readiness logins and every
    // round.
    fmt::print("proxy peak RSS while relaying: {} KB\n", status_kb(proxy.pid(), "VmHWM"));

    // 300 NOOPs on each path. The added latency is the difference of the two medians.
    auto nd = noop_ms(dc.tls_port(), dc.ca_file(), kServerPassword, 300);
    auto np = noop_ms(port, dc.ca_file(), kProxyPassword, 300);
    fmt::print("NOOP after login (median of 300): direct {:.3f} ms, through the proxy {:.3f} ms, added {:.3f} ms\n",
               median(nd), median(np), median(np) - median(nd));

    // The baseline is taken after all earlier sessions were logged out.
    long before = status_kb(proxy.pid());
    std::vector<imap::Session> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(open(port, dc.ca_file(), kProxyPassword));
    // A pause before reading RSS, so the proxy finishes setting up the 100 sessions.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = status_kb(proxy.pid());
    // Any other growth between the two readings is also spread over the 100 connections.
    fmt::print("proxy RSS: {} KB idle, {} KB with 100 logged-in connections: {:.1f} KB per connection\n", before,
               after, (after - before) / 100.0);
    idle.clear();
    proxy.stop();
    return 0;
}
