#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the trailing XXXXXX in place,
    // so tmpl ends up as the created path.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    // Parent folders are created first, and any existing file is truncated.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is recorded before the change so the destructor can put it back, or unset the
    // variable if it was absent.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

namespace {
void drain(int fd, std::string& into) {
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        // A read interrupted by a signal is retried; EOF or any other error ends the drain.
        if (n < 0 && errno == EINTR) continue;
        break;
    }
}
}  // namespace

ProcResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const fs::path& cwd, int timeout_s) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        // 126 marks a failed chdir and 127 a failed exec, so callers can tell these from the
        // program's own status.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent closes its write ends, so the reader threads see EOF once the child and anything
    // it handed them to exit.
    close(out_pipe[1]);
    close(err_pipe[1]);
    ProcResult r;
    // Both pipes are read on threads while the loop below polls waitpid, so a child writing more
    // than a pipe buffer is not blocked waiting for the parent to read.
    std::thread t_out([&] { drain(out_pipe[0], r.out); });
    std::thread t_err([&] { drain(err_pipe[0], r.err); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int status = 0;
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    t_out.join();
    t_err.join();
    close(out_pipe[0]);
    close(err_pipe[0]);
    // A signal death is reported as 128 plus the signal, e.g. a SIGKILL after the time-out gives
    // 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& output, const fs::path& cwd) {
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) _exit(1);
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
}

Child::~Child() {
    stop();
}

bool Child::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // Reaping caches the exit status in status_ and clears pid_, so later calls and stop() return
    // that status without touching a reused pid.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return false;
    }
    return true;
}

int Child::stop() {
    if (!running()) return status_;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // SIGTERM gets 10 s in 10 ms polls, then SIGKILL and a blocking wait; either way the child is
    // reaped.
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return status_;
}

fs::path bin_dir() {
    const char* d = std::getenv("OSTREL_TEST_BIN_DIR");
    if (!d) throw std::runtime_error("OSTREL_TEST_BIN_DIR not set (run through ctest)");
    return d;
}

fs::path source_dir() {
    const char* d = std::getenv("OSTREL_SOURCE_DIR");
    if (!d) throw std::runtime_error("OSTREL_SOURCE_DIR not set (run through ctest)");
    return d;
}

namespace {

// The start of the kernel's ephemeral range, where outgoing connections take their source ports.
int ephemeral_low() {
    // The file holds the low and high bounds; only the first number is read.
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768;
    in >> low;
    return low;
}

// Returns the bound descriptor, or -1 when the socket cannot be made or the port is taken; port 0
// lets the kernel choose.
int probe(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::vector<std::uint16_t> free_loopback_ports(int n) {
    // Below the ephemeral range: a port found free there could be taken, before
    // the server binds it, as the source port of any connection on the machine.
    static std::mutex lock;
    static std::mt19937 rng(std::random_device{}());
    const int low = ephemeral_low();
    // With the usual range starting at 32768, ports are drawn from 10000 to 32767 (10000 + rng() %
    // 22768); a range starting at or below 12000 falls back to port 0.
    const bool below = low > 12000;
    std::vector<int> fds;
    std::vector<std::uint16_t> ports;
    {
        // The mutex keeps threads in this process from drawing ports at the same time, and 10000
        // attempts bound the loop before it throws.
        std::lock_guard<std::mutex> hold(lock);
        for (int attempt = 0; static_cast<int>(ports.size()) < n && attempt < 10000; ++attempt) {
            const auto port = static_cast<std::uint16_t>(below ? 10000 + rng() % static_cast<unsigned>(low - 10000)
                                                               : 0);
            const int fd = probe(port);
            if (fd < 0) continue;
            sockaddr_in a{};
            socklen_t len = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            fds.push_back(fd);  // held until all are chosen: never the same port twice
            ports.push_back(ntohs(a.sin_port));
        }
    }
    // The sockets close before returning so the servers can bind those ports.
    for (int fd : fds) ::close(fd);
    if (static_cast<int>(ports.size()) < n) throw std::runtime_error("no free port on 127.0.0.1");
    return ports;
}

int free_loopback_port() { return free_loopback_ports(1).front(); }

fs::path install_copy(const fs::path& folder) {
    fs::create_directories(folder);
    fs::path exe = folder / "ostrel";
    // The executable is copied into the given folder as ostrel, overwriting an existing copy;
    // bin_dir() throws if its variable is unset.
    fs::copy_file(bin_dir() / "ostrel", exe, fs::copy_options::overwrite_existing);
    return exe;
}

}  // namespace testsupport
