// A private SMTP server for sending tests: tests/peers/smtp_server.py
// (aiosmtpd) on ephemeral 127.0.0.1 ports, with an implicit-TLS, a STARTTLS
// and a plain listener, AUTH required for one user, plus an open relay
// sink (plain, no AUTH). Delivered messages are
// read back from its output folder. Stopped by SIGTERM to its pid.
//
//   auto& smtp = testpeers::SmtpServer::shared();
//   ... send to smtp.host():smtp.tls_port() trusting smtp.ca_file() ...
//   auto got = smtp.wait_for(1);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace testpeers {

namespace fs = std::filesystem;

struct SmtpMessage {
    std::string raw;        // as received (CRLF)
    std::string mail_from;  // envelope sender
    std::vector<std::string> rcpt_tos;
    std::string auth_user;  // "" when none
};

class SmtpServer {
  public:
    // Recipients whose local part is this are refused with 550.
    static constexpr const char* kRefusedLocalPart = "refuse";

    // The one user it accepts; the default is the Dovecot fixture's first
    // user, so a test account logs in to both with one password. tls_port 0:
    // a free ephemeral port; 465 needs root and a private network namespace.
    explicit SmtpServer(std::string user = "alice", std::string password = "secret",
                        std::uint16_t tls_port = 0);
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    // Started on first use, stopped when the process exits.
    static SmtpServer& shared();

    static const char* host() { return "127.0.0.1"; }
    std::uint16_t tls_port() const { return tls_port_; }            // implicit TLS
    std::uint16_t starttls_port() const { return starttls_port_; }  // STARTTLS required
    std::uint16_t plain_port() const { return plain_port_; }        // no TLS offered
    std::uint16_t open_port() const { return open_port_; }          // no TLS, no AUTH: a relay sink
    const fs::path& ca_file() const { return cert_; }  // self-signed; names localhost and 127.0.0.1
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

    // Delivered so far, in arrival order.
    std::vector<SmtpMessage> messages() const;
    // Waits until at least `count` messages are there (or the time-out passes).
    std::vector<SmtpMessage> wait_for(std::size_t count,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    // Forgets what was delivered so far.
    void clear();
    void stop();

  private:
    void start();

    std::unique_ptr<testsupport::TempDir> dir_;
    fs::path cert_, key_, out_;
    std::string user_;
    std::string password_;
    std::uint16_t tls_port_ = 0, starttls_port_ = 0, plain_port_ = 0, open_port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace testpeers
