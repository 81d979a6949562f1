// A private Dovecot for integration tests: own config, test CA and certificate,
// ephemeral ports on 127.0.0.1 (implicit TLS and plain/STARTTLS), users with
// passwords, Maildir seeding and doveadm helpers. Stopped by SIGTERM.
//
//   auto& dc = testpeers::Dovecot::shared();    // one per test process
//   dc.seed("alice", "INBOX", {{"Subject: hi\r\n\r\nbody\r\n"}});
//   connect to dc.host():dc.tls_port() trusting dc.ca_file()
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace testpeers {

namespace fs = std::filesystem;

struct DovecotUser {
    std::string name;
    std::string password;
};

struct SpecialFolder {
    std::string name;  // e.g. "Sent" or "Archive/Sent"
    std::string flag;  // e.g. "\\Sent"; empty: an ordinary auto-created folder
};

struct DovecotOptions {
    // carol's password needs a literal (8-bit) and escapes.
    std::vector<DovecotUser> users = {
        {"alice", "secret"}, {"bob", "hunter2"}, {"carol", "p\"w\\\xc3\xb6 rd"}};
    std::vector<SpecialFolder> folders = {{"Sent", "\\Sent"}, {"Trash", "\\Trash"}};
    // 0: a free ephemeral port. 993 needs root and a private network namespace.
    std::uint16_t tls_port = 0;
    // Non-empty: XOAUTH2 and OAUTHBEARER logins are accepted too, each bearer
    // token checked against this RFC 7662 introspection address (no caching).
    std::string oauth2_introspection_url;
    // POP3 with implicit TLS on pop3_tls_port().
    bool pop3 = false;
    // Non-zero: the submission service (STARTTLS on submission_port(), implicit
    // TLS on submissions_port()) relays accepted mail to this plain SMTP port.
    std::uint16_t submission_relay_port = 0;
    // False: the MOVE extension is not advertised (moves must copy, flag and expunge).
    bool move = true;
};

struct SeedMessage {
    std::string content;  // RFC 5322 text, CRLF or LF
    bool seen = false;
};

// Moves the calling process into a network namespace of its own with only a
// loopback interface (up), so a fixture can bind privileged ports such as 993
// without colliding with anything. Root only; false when not permitted.
// Call it in a forked child: the namespace cannot be left again.
bool enter_private_network_namespace();

class Dovecot {
  public:
    explicit Dovecot(DovecotOptions options = {});
    ~Dovecot();
    Dovecot(const Dovecot&) = delete;
    Dovecot& operator=(const Dovecot&) = delete;

    // Started on first use, stopped when the process exits.
    static Dovecot& shared();

    static const char* host() { return "127.0.0.1"; }
    // Also listens here, but the certificate does not name it: host-name checks fail.
    static const char* mismatch_host() { return "127.0.0.3"; }
    std::uint16_t tls_port() const { return tls_port_; }      // implicit TLS
    std::uint16_t plain_port() const { return plain_port_; }  // plain, STARTTLS offered
    std::uint16_t pop3_tls_port() const { return pop3_tls_port_; }
    std::uint16_t submission_port() const { return submission_port_; }    // STARTTLS
    std::uint16_t submissions_port() const { return submissions_port_; }  // implicit TLS
    const fs::path& ca_file() const { return ca_file_; }  // the test CA that signed the server certificate
    const fs::path& other_ca_file() const { return other_ca_file_; }  // an unrelated CA
    const fs::path& config_file() const { return conf_; }
    const fs::path& dir() const { return dir_->path(); }

    // The user's Maildir folder for a mailbox name ("INBOX", "Archive/Sent").
    fs::path maildir(const std::string& user, const std::string& folder = "INBOX") const;
    // Delivers messages straight into Maildir/cur (tmp + rename), UIDs in list order.
    void seed(const std::string& user, const std::string& folder, const std::vector<SeedMessage>& messages);

    // doveadm -c CONF <args...>; throws when it fails.
    std::string doveadm(const std::vector<std::string>& args) const;
    // "doveadm fetch -u USER 'uid flags' mailbox FOLDER all" as (uid, flags) lines.
    std::string fetch_flags(const std::string& user, const std::string& folder) const;
    void set_uidvalidity(const std::string& user, const std::string& folder, std::uint32_t value) const;

    std::string log() const;
    void stop();

  private:
    void write_config();
    void start();
    void wait_ready();

    DovecotOptions options_;
    std::unique_ptr<testsupport::TempDir> dir_;
    fs::path conf_, ca_file_, other_ca_file_;
    std::uint16_t tls_port_ = 0, plain_port_ = 0;
    std::uint16_t pop3_tls_port_ = 0, submission_port_ = 0, submissions_port_ = 0;
    pid_t pid_ = -1;
    std::uint64_t seed_counter_ = 0;
};

}  // namespace testpeers
