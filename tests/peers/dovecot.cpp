/*
 * Runs a private Dovecot IMAP server for tests. The constructor makes a temporary folder, a test
 * CA, a second CA with the same name, and a server certificate. It then picks free loopback ports,
 * writes the users file and dovecot.conf from the options, forks dovecot in the foreground and
 * waits until the plain port greets. shared() keeps one instance for the whole process. seed
 * writes Maildir files directly, while doveadm and its wrappers act through the same config. stop,
 * also called from the destructor, sends SIGTERM and falls back to SIGKILL after 10 seconds.
 */
#include "peers/dovecot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support.h"

namespace testpeers {

namespace {

// Dovecot refuses to run mail processes as root.
constexpr uid_t kMailUid = 65534;
// The same id as mail_uid and mail_gid in the generated config.
constexpr gid_t kMailGid = 65534;

// Full path of a program: PATH, then the sbin folders (dovecot lives in /usr/sbin).
std::string program(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // PATH is searched first; the fixed folders are appended after it.
    path += ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    std::size_t start = 0;
    // Uses <= so the entry after the last colon is tried too. Empty entries are skipped by the end
    // > start test.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        fs::path candidate = fs::path(path.substr(start, end - start)) / name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    throw std::runtime_error(name + " not found (install dovecot-core, dovecot-imapd, openssl)");
}

void run_checked(std::vector<std::string> argv) {
    argv[0] = program(argv[0]);
    auto r = testsupport::run_process(argv, {}, {}, 60);
    // The error carries stderr, then stdout.
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err + r.out);
}

// A test CA (its own trust anchor), as the client's CA file will name it.
void make_ca(const fs::path& cert, const fs::path& key, const std::string& cn) {
    // Self-signed P-256 certificate with an unencrypted key (-nodes), valid for 3650 days. It is
    // marked as a CA that may sign certificates and CRLs.
    run_checked({"openssl",
                 "req",
                 "-x509",
                 "-newkey",
                 "ec",
                 "-pkeyopt",
                 "ec_paramgen_curve:prime256v1",
                 "-nodes",
                 "-keyout",
                 key.string(),
                 "-out",
                 cert.string(),
                 "-days",
                 "3650",
                 "-subj",
                 "/CN=" + cn,
                 "-addext",
                 "basicConstraints=critical,CA:TRUE",
                 "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
}

// A server certificate for `san`, signed by the CA.
void make_server_cert(const fs::path& dir, const fs::path& ca_cert, const fs::path& ca_key,
                      const std::string& san) {
    fs::path key = dir / "key.pem", csr = dir / "server.csr", ext = dir / "server.ext";
    // Extension file making a leaf certificate for server authentication, with san as its
    // subjectAltName.
    testsupport::write_file(ext,
                            "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                            "extendedKeyUsage=serverAuth\nsubjectAltName=" +
                                san + "\n");
    run_checked({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key.string(), "-out", csr.string(), "-subj", "/CN=localhost"});
    // Signs the request with the CA. -CAcreateserial writes a serial file beside the CA
    // certificate.
    run_checked({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_cert.string(), "-CAkey",
                 ca_key.string(), "-CAcreateserial", "-days", "3650", "-extfile", ext.string(), "-out",
                 (dir / "cert.pem").string()});
}

void chown_tree(const fs::path& p) {
    // Changes only this one path, not a tree; callers walk subfolders themselves.
    if (::chown(p.c_str(), kMailUid, kMailGid) != 0) throw std::runtime_error("chown failed: " + p.string());
}

// Bytes greeting on the plain port begin with "* OK".
bool greets(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        pollfd p{fd, POLLIN, 0};
        char buf[16] = {};
        // Waits up to 2000 ms for data, then needs exactly four bytes.
        if (::poll(&p, 1, 2000) > 0 && ::recv(fd, buf, 4, MSG_WAITALL) == 4)
            ok = std::strncmp(buf, "* OK", 4) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

// Returns false when unshare or either ioctl fails. Loopback starts down in a new network
// namespace, so its flags are read, IFF_UP is added, and the flags are written back.
bool enter_private_network_namespace() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return ok;
}

Dovecot::Dovecot(DovecotOptions options) : options_(std::move(options)) {
    // Removed with the object, taking the certificates, config and mail with it.
    dir_ = std::make_unique<testsupport::TempDir>("ostrel-dc");
    // Every parent of the mail folders must be traversable by the mail uid.
    fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    for (const char* sub : {"tls", "state", "log", "run", "mail"}) fs::create_directories(dir() / sub);
    // World-writable, since mail processes run as the mail uid.
    fs::permissions(dir() / "mail", fs::perms::all);
    // The certificate names localhost, 127.0.0.1, 127.0.0.2 and ::1, not mismatch_host().
    ca_file_ = dir() / "tls" / "ca.pem";
    other_ca_file_ = dir() / "tls" / "other-ca.pem";
    make_ca(ca_file_, dir() / "tls" / "ca.key", "Ostrel Test CA");
    make_ca(other_ca_file_, dir() / "tls" / "other-ca.key", "Ostrel Test CA");  // same name, other key
    make_server_cert(dir() / "tls", ca_file_, dir() / "tls" / "ca.key",
                     "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:::1");
    // Five ports are reserved, but the POP3 and submission ones are used only when those options
    // are set.
    auto ports = testsupport::free_loopback_ports(5);
    // A fixed tls_port in the options overrides the free port.
    tls_port_ = options_.tls_port ? options_.tls_port : ports[0];
    plain_port_ = ports[1];
    if (options_.pop3) pop3_tls_port_ = ports[2];
    if (options_.submission_relay_port) {
        submission_port_ = ports[3];
        submissions_port_ = ports[4];
    }
    write_config();
    start();
}

Dovecot::~Dovecot() {
    stop();
}

// Function-local static: built on the first call and destroyed at exit, which stops dovecot.
Dovecot& Dovecot::shared() {
    static Dovecot instance;
    return instance;
}

fs::path Dovecot::maildir(const std::string& user, const std::string& folder) const {
    fs::path base = dir() / "mail" / user / "Maildir";
    return folder == "INBOX" ? base : base / folder;  // LAYOUT=fs: folders are plain sub-folders
}

void Dovecot::write_config() {
    std::string users;
    for (const DovecotUser& u : options_.users) {
        // One passwd-file line per user: plain password, empty uid, gid and gecos fields, and the
        // home folder at mail/<name>.
        users += u.name + ":{PLAIN}" + u.password + "::::" + (dir() / "mail" / u.name).string() + "::\n";
        fs::create_directories(dir() / "mail" / u.name);
        chown_tree(dir() / "mail" / u.name);
    }
    testsupport::write_file(dir() / "users", users);

    std::string mailboxes;
    for (const SpecialFolder& f : options_.folders) {
        // Each listed folder is created and subscribed automatically, with a special_use flag when
        // one is given.
        mailboxes += "  mailbox \"" + f.name + "\" {\n    auto = subscribe\n";
        if (!f.flag.empty()) mailboxes += "    special_use = " + f.flag + "\n";
        mailboxes += "  }\n";
    }
    conf_ = dir() / "dovecot.conf";
    // Values in capitals are filled in below.
    std::string conf = R"(instance_name = dovecot-PLAIN_PORT
protocols = PROTOCOLS
listen = 127.0.0.1, 127.0.0.2, 127.0.0.3
base_dir = DIR/run
state_dir = DIR/state
log_path = DIR/log/dovecot.log
ssl = yes
ssl_cert = <DIR/tls/cert.pem
ssl_key = <DIR/tls/key.pem
disable_plaintext_auth = no
auth_mechanisms = plain login OAUTH2_MECHANISMS
auth_failure_delay = 0
mail_uid = 65534
mail_gid = 65534
first_valid_uid = 1
first_valid_gid = 1
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u DIR/users
PASSWORD_MECHANISMS}
OAUTH2_PASSDB
userdb {
  driver = passwd-file
  args = username_format=%u DIR/users
}
mail_location = maildir:~/Maildir:LAYOUT=fs
mail_fsync = never
namespace inbox {
  inbox = yes
  separator = /
MAILBOXES}
protocol imap {
  mail_max_userip_connections = 1000
IMAP_EXTRA}
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
service imap-login {
  inet_listener imap {
    port = PLAIN_PORT
  }
  inet_listener imaps {
    port = TLS_PORT
    ssl = yes
  }
}
EXTRA_SERVICES)";
    std::string protocols = "imap", oauth2_passdb, password_mechanisms, oauth2_mechanisms, services;
    // With an introspection URL, the passwd-file passdb is limited to plain and login, and an
    // oauth2 passdb answers xoauth2 and oauthbearer.
    if (!options_.oauth2_introspection_url.empty()) {
        oauth2_mechanisms = "xoauth2 oauthbearer";
        password_mechanisms = "  mechanisms = plain login\n";
        oauth2_passdb = "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " +
                        (dir() / "oauth2.conf.ext").string() + "\n}\n";
        testsupport::write_file(dir() / "oauth2.conf.ext",
                                "introspection_mode = post\nintrospection_url = " +
                                    options_.oauth2_introspection_url +
                                    "\nusername_attribute = username\nactive_attribute = active\n"
                                    "active_value = true\n");
    }
    if (options_.pop3) {
        protocols += " pop3";
        // The plain POP3 listener gets port 0, so only pop3s listens.
        services += "service pop3-login {\n  inet_listener pop3 {\n    port = 0\n  }\n"
                    "  inet_listener pop3s {\n    port = " +
                    std::to_string(pop3_tls_port_) + "\n    ssl = yes\n  }\n}\n";
    }
    if (options_.submission_relay_port) {
        protocols += " submission";
        // Submission relays to the given port and listens on both a plain and an implicit-TLS
        // port.
        services += "hostname = localhost\nsubmission_relay_host = 127.0.0.1\nsubmission_relay_port = " +
                    std::to_string(options_.submission_relay_port) +
                    "\nsubmission_relay_trusted = yes\nservice submission-login {\n"
                    "  inet_listener submission {\n    port = " +
                    std::to_string(submission_port_) +
                    "\n  }\n  inet_listener submissions {\n    port = " + std::to_string(submissions_port_) +
                    "\n    ssl = yes\n  }\n}\n";
    }
    std::string imap_extra;
    // With move off, an explicit capability list is advertised, and MOVE is not in it.
    if (!options_.move)
        imap_extra = "  imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ UIDPLUS "
                     "NAMESPACE CHILDREN UNSELECT SPECIAL-USE LIST-EXTENDED ESEARCH\n";
    // MAILBOXES last: folder names are not placeholders.
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"DIR", dir().string()},
                                     {"PROTOCOLS", protocols},
                                     {"PASSWORD_MECHANISMS", password_mechanisms},
                                     {"OAUTH2_PASSDB", oauth2_passdb},
                                     {"OAUTH2_MECHANISMS", oauth2_mechanisms},
                                     {"IMAP_EXTRA", imap_extra},
                                     {"EXTRA_SERVICES", services},
                                     {"PLAIN_PORT", std::to_string(plain_port_)},
                                     {"TLS_PORT", std::to_string(tls_port_)},
                                     {"MAILBOXES", mailboxes}}) {
        // Replaces every occurrence. The next search starts after the inserted text, so a value
        // containing its own key is not expanded again.
        for (std::size_t pos = conf.find(key); pos != std::string::npos;
             pos = conf.find(key, pos + value.size()))
            conf.replace(pos, key.size(), value);
    }
    testsupport::write_file(conf_, conf);
}

void Dovecot::start() {
    std::string out = (dir() / "log" / "stdout.log").string();
    std::string exe = program("dovecot");
    // Read before fork, so that the child can tell whether its parent died before prctl took
    // effect.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // End with the test process even when it crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent is already gone, so the death signal would never come.
        if (getppid() != parent) _exit(1);
        // Dovecot's stdout and stderr are appended to stdout.log, which wait_ready reports if
        // startup fails.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        // -F keeps dovecot in the foreground, so pid_ is dovecot itself, and SIGTERM and waitpid
        // reach it.
        execl(exe.c_str(), "dovecot", "-F", "-c", conf_.c_str(), static_cast<char*>(nullptr));
        // Reached only if exec failed.
        _exit(127);
    }
    wait_ready();
}

void Dovecot::wait_ready() {
    // Polls every 10 ms for up to 20 seconds. An early exit is reported with both logs; a timeout
    // stops the process first.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child was already reaped, so stop must not signal it.
            pid_ = -1;
            throw std::runtime_error(
                "dovecot exited at start: " + testsupport::read_file(dir() / "log" / "stdout.log") + log());
        }
        if (greets(plain_port_)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    throw std::runtime_error("dovecot did not greet in time: " + log());
}

void Dovecot::stop() {
    // Does nothing once stopped or never started, so calling it twice is harmless.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
}

void Dovecot::seed(const std::string& user, const std::string& folder,
                   const std::vector<SeedMessage>& messages) {
    fs::path md = maildir(user, folder);
    fs::path user_root = dir() / "mail" / user;
    for (const char* sub : {"tmp", "new", "cur"}) fs::create_directories(md / sub);
    // New folders (and their parents) belong to the mail uid.
    for (fs::path p = md; p != user_root && p.has_parent_path(); p = p.parent_path()) {
        chown_tree(p);
        for (const char* sub : {"tmp", "new", "cur"})
            if (fs::exists(p / sub)) chown_tree(p / sub);
    }
    for (const SeedMessage& m : messages) {
        char name[64];
        unsigned long long n = ++seed_counter_;
        // The name is unique from the counter and the pid: n = 1 gives
        // "000000000001.M1P<pid>.ostrel".
        std::snprintf(name, sizeof name, "%012llu.M%lluP%d.ostrel", n, n, static_cast<int>(getpid()));
        // Written in tmp and then renamed into cur, so dovecot never sees a half-written file.
        fs::path tmp = md / "tmp" / name;
        testsupport::write_file(tmp, m.content);
        chown_tree(tmp);
        // The info suffix ":2,S" sets the Seen flag; ":2," sets no flags.
        fs::rename(tmp, md / "cur" / (std::string(name) + (m.seen ? ":2,S" : ":2,")));
    }
}

std::string Dovecot::doveadm(const std::vector<std::string>& args) const {
    // Runs doveadm with this instance's config, so it acts on this server's users and mail.
    std::vector<std::string> argv = {program("doveadm"), "-c", conf_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::run_process(argv, {}, {}, 60);
    if (r.status != 0) throw std::runtime_error("doveadm failed: " + r.err + r.out);
    return r.out;
}

std::string Dovecot::fetch_flags(const std::string& user, const std::string& folder) const {
    // Returns uid and flags for every message in the folder, as doveadm prints them.
    return doveadm({"fetch", "-u", user, "uid flags", "mailbox", folder, "all"});
}

void Dovecot::set_uidvalidity(const std::string& user, const std::string& folder, std::uint32_t value) const {
    doveadm({"mailbox", "update", "-u", user, "--uid-validity", std::to_string(value), folder});
}

std::string Dovecot::log() const {
    // The server's own log, as opposed to the stdout.log that start writes.
    return testsupport::read_file(dir() / "log" / "dovecot.log");
}

}  // namespace testpeers
