/*
 * Builds one shared test world per process and runs the proxy inside it. The world holds a fake
 * OAuth provider, an SMTP sink and a Dovecot seeded with mail for two users, which checks bearer
 * tokens against the fake's introspection endpoint. The constructor seeds the mail, writes the
 * proxy's config into a temporary directory and starts the proxy. It then waits until the IMAP,
 * POP and SMTP listeners all accept connections. Tests call authorise() once per account: it runs
 * an IMAP client in a thread while complete_sign_in() finds the sign-in address in the proxy's log
 * and plays the browser redirect. The log helpers work on byte offsets, so a caller can take
 * log_size() before an action and read only what came after it.
 */
#include "proxy_world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "auth_driver.h"
#include "test_support.h"

namespace msproxy_e2e {

namespace {

// Checks that a listener on the given loopback port accepts a TCP connection; the socket is closed
// straight away, so this only tests readiness.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // connect returns 0 only once something listens on the port; a refused connection gives a
    // nonzero result and the probe reports false.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Dovecot gets two users, POP3 enabled, token checks sent to the given introspection URL and
// submission relayed to relay_port, which is the sink's port.
testpeers::DovecotOptions dovecot_options(const std::string& introspection_url, std::uint16_t relay_port) {
    testpeers::DovecotOptions options;
    // The passwords are never used: these users log in with tokens only.
    options.users = {{"alice@example.test", "unused-1"}, {"bob@example.test", "unused-2"}};
    options.oauth2_introspection_url = introspection_url;
    options.pop3 = true;
    options.submission_relay_port = relay_port;
    return options;
}

}  // namespace

// The Python script runs under a fixed interpreter path with the caller's arguments after the
// script path; no extra environment or working directory is passed, and the timeout is in seconds.
testsupport::ProcResult run_client(const std::vector<std::string>& args, int timeout_s) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", (testsupport::source_dir() / "tests/integration/msproxy/mail_clients.py").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run_process(argv, {}, {}, timeout_s);
}

// The function-local static builds the world on the first call and returns the same one
// afterwards, so Dovecot and the proxy start once per test binary.
ProxyWorld& ProxyWorld::get() {
    static ProxyWorld world;
    return world;
}

// Order matters: Dovecot needs the OAuth URL and the sink's port when it is built, and
// write_config reads Dovecot's ports and the chosen free ports, so the config is written after
// both and the proxy starts last.
ProxyWorld::ProxyWorld() {
    oauth.public_client = true;  // like the desktop registration the program uses
    dovecot = std::make_unique<testpeers::Dovecot>(dovecot_options(oauth.url("/introspect"), sink.open_port()));
    std::vector<testpeers::SeedMessage> seed;
    // Three messages from carol with distinct Subject and Message-ID headers; kSeeded in the
    // header matches this count of three.
    for (const char* subject : {"First", "Second", "Third"})
        seed.push_back({std::string("From: carol@example.test\r\nTo: alice@example.test\r\nSubject: ") + subject +
                        "\r\nMessage-ID: <" + subject + "@example.test>\r\n\r\nHello from " + subject + ".\r\n"});
    dovecot->seed("alice@example.test", "INBOX", seed);
    dovecot->seed("bob@example.test", "INBOX", {{"Subject: For Bob\r\n\r\nHi.\r\n"}});

    dir_ = std::make_unique<testsupport::TempDir>("ostrel-msproxy-e2e");
    config_ = dir_->path() / "lantrove.config";
    log_ = dir_->path() / "lantrove.log";
    // These become the proxy's local IMAP, POP and SMTP listening ports, named in the config's
    // section headers; redirect_port_ goes into each account's redirect_uri.
    ports = {lantrove::testing::free_port(), lantrove::testing::free_port(), lantrove::testing::free_port()};
    redirect_port_ = lantrove::testing::free_port();
    write_config();
    start_proxy();
}

// Writes an INI-style config with a global section, one section per listener and one section per
// account that points at the fake's endpoints. Each listener section is named by protocol and
// local port, e.g. an IMAP port of 40001 gives [IMAP-40001] with server_port set to Dovecot's TLS
// IMAP port; SMTP instead targets the submission port with STARTTLS.
void ProxyWorld::write_config() {
    auto account = [&](const std::string& name) {
        return "[" + name + "]\npermission_url = " + oauth.url("/authorize") + "\ntoken_url = " +
               oauth.url("/token") + "\noauth2_scope = mail offline_access\nredirect_uri = http://localhost:" +
               std::to_string(redirect_port_) + "\nclient_id = " + oauth.client_id + "\n\n";
    };
    // A wrong password fails the login instead of discarding the account's
    // tokens for a new sign-in, so one test's wrong password cannot disturb the others.
    std::string text = "[lantrove]\ndelete_account_token_on_password_error = False\n\n[IMAP-" +
                       std::to_string(ports.imap) +
                       "]\nserver_address = 127.0.0.1\nserver_port = " + std::to_string(dovecot->tls_port()) +
                       "\nlocal_address = 127.0.0.1\n\n[POP-" + std::to_string(ports.pop) +
                       "]\nserver_address = 127.0.0.1\nserver_port = " + std::to_string(dovecot->pop3_tls_port()) +
                       "\nlocal_address = 127.0.0.1\n\n[SMTP-" + std::to_string(ports.smtp) +
                       "]\nserver_address = 127.0.0.1\nserver_port = " +
                       std::to_string(dovecot->submission_port()) +
                       "\nserver_starttls = True\nlocal_address = 127.0.0.1\n\n" + account("alice@example.test") +
                       account("bob@example.test");
    testsupport::write_file(config_, text);
}

void ProxyWorld::start_proxy() {
    // The proxy runs headless with local-server sign-in and debug logging to log_; SSL_CERT_FILE
    // names Dovecot's CA so the proxy can verify its TLS connections to Dovecot, and its console
    // output goes to stdout.log in the temporary directory.
    proxy_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{LANTROVE_PROGRAM, "--config-file", config_.string(), "--no-gui",
                                 "--local-server-auth", "--log-file", log_.string(), "--debug"},
        std::map<std::string, std::string>{{"SSL_CERT_FILE", dovecot->ca_file().string()}},
        dir_->path() / "stdout.log", dir_->path());
    // Polls every 20 ms for up to 20 s; if the proxy exits or the deadline passes, it throws with
    // the proxy's captured console output.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(accepts(ports.imap) && accepts(ports.pop) && accepts(ports.smtp))) {
        if (!proxy_->running() || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the proxy did not start: " +
                                     testsupport::read_file(dir_->path() / "stdout.log"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::pair<int, std::string> ProxyWorld::stop_proxy() {
    // Returns the exit status with the console output; start_proxy can be called again afterwards
    // and replaces proxy_ with a new child.
    int status = proxy_->stop();
    return {status, testsupport::read_file(dir_->path() / "stdout.log")};
}

std::string ProxyWorld::log() const {
    // Gives an empty string until the proxy has created its log file.
    return fs::exists(log_) ? testsupport::read_file(log_) : std::string();
}

std::size_t ProxyWorld::log_size() const {
    std::error_code ec;
    // The error_code overload makes a missing log file count as size 0 instead of throwing, so an
    // offset taken before the first write means the start of the log.
    auto size = fs::file_size(log_, ec);
    return ec ? 0 : static_cast<std::size_t>(size);
}

std::string ProxyWorld::log_since(std::size_t from) const {
    std::string text = log();
    // from is a byte offset; an offset at or past the end gives an empty string.
    return from < text.size() ? text.substr(from) : std::string();
}

// Re-reads the log after from every 20 ms until wait runs out, and returns false on timeout. It
// acts only on a marker line already ended by a newline, so it never uses a half-written URL. The
// URL after the marker loses any trailing CR and spaces, is followed to its redirect, and that
// redirect is delivered back.
bool ProxyWorld::complete_sign_in(const std::string& account, std::size_t from, std::chrono::seconds wait) {
    const std::string marker = "Please visit the following URL to authenticate account " + account + ": ";
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = log_since(from);
        auto at = text.find(marker);
        if (at != std::string::npos) {
            auto end = text.find('\n', at);
            if (end != std::string::npos) {
                // The URL starts right after the marker and ends just before the newline.
                std::string url = text.substr(at + marker.size(), end - at - marker.size());
                while (!url.empty() && (url.back() == '\r' || url.back() == ' ')) url.pop_back();
                lantrove::testing::deliver_redirect(lantrove::testing::browse_to_redirect(url));
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// authorised_ is set only after success, so later calls for that account return at once, while a
// failed call leaves it unset and a later call tries again. The log offset is taken before the
// client starts, so its sign-in line cannot fall before from.
void ProxyWorld::authorise(const std::string& account, const std::string& password) {
    if (authorised_[account]) return;
    std::size_t from = log_size();
    testsupport::ProcResult result;
    // The IMAP login blocks until the browser step completes, so it runs on its own thread; result
    // is captured by reference and read only after join.
    std::thread client([&] {
        result = run_client({"imap", "--port", std::to_string(ports.imap), "--user", account, "--password",
                             password});
    });
    bool signed_in = complete_sign_in(account, from);
    // join waits even when complete_sign_in timed out; the client is bounded by run_client's own
    // timeout.
    client.join();
    // Both must hold: the sign-in URL was found and followed, and the client exited with 0; the
    // error carries the client's output and the log written since from.
    if (!signed_in || result.status != 0)
        throw std::runtime_error("sign-in of " + account + " failed: " + result.out + result.err + "\n" +
                                 log_since(from));
    authorised_[account] = true;
}

}  // namespace msproxy_e2e
