/*
 * Runs the Python SMTP peer as a child process and reads back what it stored. The constructor
 * makes a self-signed certificate, picks four distinct loopback ports and calls start(), which
 * forks, execs python3 with those settings and polls until the plain listener answers 220. The
 * script writes each message into the output folder as an .eml file with a .json sidecar, which
 * messages() and wait_for() read and clear() deletes. stop() ends the child with SIGTERM, then
 * SIGKILL, and runs again from the destructor as a no-op once pid_ is -1.
 */
#include "peers/smtp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "support.h"

namespace testpeers {

namespace {

// The plain listener greets with "220".
bool greets(std::uint16_t port) {
    // Connects, waits up to 2 s for data and reads exactly three bytes; a refused connection, a
    // silent server or a short read all count as not ready. QUIT is sent whatever was read, and a
    // failed send is ignored.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        pollfd p{fd, POLLIN, 0};
        char buf[4] = {};
        if (::poll(&p, 1, 2000) > 0 && ::recv(fd, buf, 3, MSG_WAITALL) == 3)
            ok = std::strncmp(buf, "220", 3) == 0;
        (void)!::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
    }
    ::close(fd);
    return ok;
}

}  // namespace

SmtpServer::SmtpServer(std::string user, std::string password, std::uint16_t tls_port)
    : user_(std::move(user)), password_(std::move(password)) {
    dir_ = std::make_unique<testsupport::TempDir>("ostrel-smtp");
    cert_ = dir_->path() / "cert.pem";
    key_ = dir_->path() / "key.pem";
    out_ = dir_->path() / "out";
    // The script is handed out_ as its output folder; the tmp subfolder is made here, before it
    // starts.
    fs::create_directories(out_ / "tmp");
    auto r = testsupport::run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key_.string(),
                                       "-out", cert_.string(), "-days", "3650", "-subj", "/CN=localhost",
                                       "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
    // One call yields four ports that differ from one another. A non-zero tls_port replaces
    // ports[0], which then goes unused.
    auto ports = testsupport::free_loopback_ports(4);
    tls_port_ = tls_port ? tls_port : ports[0];
    starttls_port_ = ports[1];
    plain_port_ = ports[2];
    open_port_ = ports[3];
    start();
}

SmtpServer::~SmtpServer() {
    stop();
}

SmtpServer& SmtpServer::shared() {
    // Built on the first call and destroyed at process exit, whose destructor stops the script.
    static SmtpServer instance;
    return instance;
}

void SmtpServer::start() {
    fs::path script = testsupport::source_dir() / "tests/peers/smtp_server.py";
    std::vector<std::string> args = {"/usr/bin/python3",
                                     script.string(),
                                     "--host",
                                     host(),
                                     "--tls-port",
                                     std::to_string(tls_port_),
                                     "--starttls-port",
                                     std::to_string(starttls_port_),
                                     "--plain-port",
                                     std::to_string(plain_port_),
                                     "--open-port",
                                     std::to_string(open_port_),
                                     "--cert",
                                     cert_.string(),
                                     "--key",
                                     key_.string(),
                                     "--out",
                                     out_.string(),
                                     "--user",
                                     user_,
                                     "--password",
                                     password_};
    std::vector<char*> argv;
    // Pointers into args stay valid because args lives until execv, and the forked child has its
    // own copy of the memory.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The log path is built before fork so the child only calls open, dup2 and execv before exec.
    std::string log = (dir_->path() / "server.log").string();
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with the test process even when it crashes
        // If the parent died between fork and prctl, the child has already been reparented and the
        // death signal would never arrive, so it leaves at once.
        if (getppid() != parent) _exit(1);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            // stdout and stderr go to server.log, which the start-up error messages include.
            dup2(fd, 1);
            dup2(fd, 2);
        }
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        // 127 tells an exec failure apart from the script's own exit codes.
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The listeners start in order; the plain one greeting means all are up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // A child that has already exited is reaped here and reported with its log, instead of
        // waiting out the 20 s.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("smtp_server.py exited at start: " + testsupport::read_file(log));
        }
        if (greets(plain_port_)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Kills the unresponsive child so it does not outlive the failed start.
    stop();
    throw std::runtime_error("smtp_server.py did not greet in time: " + testsupport::read_file(log));
}

void SmtpServer::stop() {
    // pid_ of -1 means never started, already stopped or already reaped, so repeated calls and the
    // destructor do nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int status = 0;
        // Reaping here ends the wait as soon as the child exits; after 10 s of 10 ms polls it is
        // killed and waited for without a time-out, so no zombie is left.
        if (waitpid(pid_, &status, WNOHANG) == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

std::vector<SmtpMessage> SmtpServer::messages() const {
    std::vector<fs::path> files;
    // Only .eml files directly in out_ count; the tmp subfolder is not recursed into.
    for (const auto& e : fs::directory_iterator(out_))
        if (e.path().extension() == ".eml") files.push_back(e.path());
    std::sort(files.begin(), files.end());  // names begin with the arrival time
    std::vector<SmtpMessage> out;
    for (const fs::path& f : files) {
        SmtpMessage m;
        m.raw = testsupport::read_file(f);
        // Each .eml must have a .json sidecar with the same stem; a missing or malformed one makes
        // parse throw.
        auto side = nlohmann::json::parse(testsupport::read_file(fs::path(f).replace_extension(".json")));
        // value() falls back to "" and an empty list when a key is absent.
        m.mail_from = side.value("mail_from", "");
        m.rcpt_tos = side.value("rcpt_tos", std::vector<std::string>{});
        // auth_user is copied only when it is a string, so null or a missing key leave it "".
        if (side["auth_user"].is_string()) m.auth_user = side["auth_user"].get<std::string>();
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<SmtpMessage> SmtpServer::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto got = messages();
        // At the deadline it returns whatever is there, possibly fewer than count, so callers must
        // check the size; count 0 returns at once.
        if (got.size() >= count || std::chrono::steady_clock::now() > deadline) return got;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void SmtpServer::clear() {
    // Removes only regular files, so the tmp subfolder stays for later deliveries.
    for (const auto& e : fs::directory_iterator(out_))
        if (e.is_regular_file()) fs::remove(e.path());
}

}  // namespace testpeers
