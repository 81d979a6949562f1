// A running proxy in front of a real Dovecot that accepts only OAuth tokens
// for its "@example.test" users: the OAuth provider is the in-process fake,
// whose introspection endpoint Dovecot asks about every bearer token, and
// Dovecot's submission service relays to the SMTP peer's open sink.
//
// Clients log in to the proxy with an invented password; the first login of
// an account waits for the browser sign-in, which authorise() plays by
// following the sign-in address from the proxy's log.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_oauth_server.h"
#include "peers/dovecot.h"
#include "peers/smtp_server.h"
#include "support.h"

namespace msproxy_e2e {

namespace fs = std::filesystem;

// Runs tests/integration/msproxy/mail_clients.py; the parsed JSON is in `out`.
testsupport::ProcResult run_client(const std::vector<std::string>& args, int timeout_s = 120);

struct Ports {
    int imap = 0, pop = 0, smtp = 0;
};

class ProxyWorld {
  public:
    static ProxyWorld& get();

    lantrove::testing::FakeOAuthServer oauth;
    testpeers::SmtpServer sink;
    std::unique_ptr<testpeers::Dovecot> dovecot;
    Ports ports;

    // The proxy's log so far.
    std::string log() const;
    // Lines of the log after `from` bytes.
    std::string log_since(std::size_t from) const;
    std::size_t log_size() const;

    // Logs `account` in once with `password` through IMAP while playing the
    // browser sign-in; throws when that fails. Idempotent per account.
    void authorise(const std::string& account, const std::string& password);
    // Plays the browser for the next sign-in line of `account` written after `from`.
    bool complete_sign_in(const std::string& account, std::size_t from,
                          std::chrono::seconds wait = std::chrono::seconds(30));

    bool proxy_running() { return proxy_->running(); }
    // Stops the proxy with SIGTERM; its exit status and everything it printed.
    std::pair<int, std::string> stop_proxy();
    void start_proxy();
    const fs::path& config_file() const { return config_; }

  private:
    ProxyWorld();
    void write_config();

    std::unique_ptr<testsupport::TempDir> dir_;
    fs::path config_, log_;
    std::unique_ptr<testsupport::Child> proxy_;
    std::map<std::string, bool> authorised_;
    int redirect_port_ = 0;
};

// The test messages seeded into alice@example.test's INBOX.
inline constexpr int kSeeded = 3;

}  // namespace msproxy_e2e
