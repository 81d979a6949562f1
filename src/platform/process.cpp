#include "platform/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace ostrel::platform {
namespace fs = std::filesystem;
namespace {

// Read by every thread that starts a process; null means no variable is held back.
std::atomic<EnvFilter> g_env_filter{nullptr};

// This process's environment without the private variables, built before
// fork: nothing may allocate in the child of a threaded parent.
std::vector<std::string> child_environment() {
    EnvFilter is_private = g_env_filter.load();
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // The filter sees only the text before the first '='; an entry with no '=' is passed
        // whole.
        if (is_private && is_private(entry.substr(0, entry.find('=')))) continue;
        env.emplace_back(entry);
    }
    return env;
}

// The argument and environment arrays of an exec, owning what they point to.
struct ExecVectors {
    // Initialised before the constructor body runs, so envp can point into these owned strings;
    // args instead point into the caller's argv, which must outlive the exec.
    std::vector<std::string> env = child_environment();
    std::vector<char*> args, envp;
    explicit ExecVectors(const std::vector<std::string>& argv) {
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

// A null error pointer means the caller wants no reason text.
void set_error(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// Loops over short writes and retries on EINTR; a zero-length or failed write returns false.
bool write_all(int fd, const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t len) {
    char* p = static_cast<char*>(data);
    while (len > 0) {
        ssize_t n = ::read(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        // End of file before len bytes counts as failure; the callers use this to tell that
        // nothing was reported.
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

void close_other_fds(int keep_above) {
    struct rlimit rl{};
    // The bound is the soft RLIMIT_NOFILE, or 4096 when that is unlimited or unreadable, and it
    // never exceeds 65536.
    long max_fd = (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
                      ? static_cast<long>(rl.rlim_cur)
                      : 4096;
    if (max_fd > 65536) max_fd = 65536;
    for (long fd = keep_above + 1; fd < max_fd; ++fd) ::close(static_cast<int>(fd));
}

// /proc/net/tcp prints each 32-bit word of the address in host byte order.
std::string proc_hex_ipv4(const in_addr& a) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", a.s_addr);
    return buf;
}

// The same rule is applied per 32-bit word, so an IPv6 address becomes four groups of 8 hex
// digits.
std::string proc_hex_ipv6(const in6_addr& a) {
    std::string out;
    char buf[9];
    for (int w = 0; w < 4; ++w) {
        std::uint32_t word;
        std::memcpy(&word, a.s6_addr + 4 * w, 4);
        std::snprintf(buf, sizeof buf, "%08X", word);
        out += buf;
    }
    return out;
}

// Socket inodes in LISTEN state (0A) whose local address is one of `addrs`.
std::set<std::string> listening_inodes(const std::string& table, const std::set<std::string>& addrs, int port) {
    std::set<std::string> inodes;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    char port_hex[5];
    // Four uppercase hex digits, matching the text after the colon: port 993 becomes "03E1".
    std::snprintf(port_hex, sizeof port_hex, "%04X", port);
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        // Lines with fewer than ten fields are skipped; the tenth field is the socket inode.
        if (!(ls >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
        if (state != "0A") continue;
        auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        if (local.substr(colon + 1) != port_hex) continue;
        if (!addrs.count(local.substr(0, colon))) continue;
        if (inode != "0") inodes.insert(inode);
    }
    return inodes;
}

}  // namespace

void set_child_env_filter(EnvFilter is_private) { g_env_filter.store(is_private); }

// An empty path when /proc/self/exe cannot be read.
fs::path self_exe() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

std::optional<pid_t> spawn_detached(const std::vector<std::string>& argv, const fs::path& output_file,
                                    const fs::path& cwd, std::string* error) {
    if (argv.empty()) {
        set_error(error, "nothing to start");
        return std::nullopt;
    }
    // A failure to create the directory is ignored here; it shows up later as the errno of the
    // failed open of output_file.
    if (output_file.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(output_file.parent_path(), ec);
    }
    // The intermediate child writes the grandchild's pid, or -1 followed by an errno. The
    // grandchild writes an errno only when it fails before or at exec. A successful exec closes
    // the close-on-exec write end, so the parent's second read meets end of file.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        set_error(error, std::string("pipe: ") + std::strerror(errno));
        return std::nullopt;
    }
    ExecVectors exec(argv);  // built before fork: nothing may allocate in the child

    pid_t child = ::fork();
    if (child < 0) {
        set_error(error, std::string("fork: ") + std::strerror(errno));
        ::close(report[0]);
        ::close(report[1]);
        return std::nullopt;
    }
    if (child == 0) {
        // Intermediate child: new session, start the real process, exit so
        // the real one is adopted by init and never becomes our zombie.
        ::close(report[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild < 0) {
            int e = errno;
            pid_t none = -1;
            write_all(report[1], &none, sizeof none);
            write_all(report[1], &e, sizeof e);
            ::_exit(1);
        }
        if (grandchild == 0) {
            // A mask is inherited through exec: the dashboard blocks its stop signals in
            // every thread, and a job it starts must still end on SIGTERM.
            sigset_t none;
            // Clears the mask and then ignores SIGHUP; an ignored disposition survives exec, so a
            // hangup does not end the program.
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGHUP, SIG_IGN);
            int in = ::open("/dev/null", O_RDONLY);
            int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int e = 0;
            // The errno of whichever open failed; the chdir to cwd is tried only when both opens
            // succeeded.
            if (in < 0 || out < 0) e = errno;
            if (!e && (!cwd.empty() && ::chdir(cwd.c_str()) != 0)) e = errno;
            if (!e) {
                ::dup2(in, 0);
                ::dup2(out, 1);
                ::dup2(out, 2);
                // Keep only the report pipe (close-on-exec) beyond stdio.
                int keep = report[1];
                // This loop closes 3 up to the report end, and close_other_fds closes everything
                // above it, so only stdio and the report end remain; the report end closes itself
                // at exec.
                for (int fd = 3; fd < keep; ++fd) ::close(fd);
                close_other_fds(keep);
                ::execve(exec.args[0], exec.args.data(), exec.envp.data());
                e = errno;
            }
            write_all(report[1], &e, sizeof e);
            ::_exit(127);
        }
        // Runs only in the intermediate child, which exits at once; the parent reaps it below.
        write_all(report[1], &grandchild, sizeof grandchild);
        ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    // Waits for the intermediate child and retries on EINTR, so no zombie of it is left behind.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t pid = -1;
    // Blocks until the intermediate child writes; end of file here means it died before writing a
    // pid.
    bool got_pid = read_all(report[0], &pid, sizeof pid);
    int exec_errno = 0;
    // True only when an errno arrived, either from a failed exec or from the intermediate's own
    // failed fork after a -1 pid.
    bool failed = read_all(report[0], &exec_errno, sizeof exec_errno);
    ::close(report[0]);
    if (!got_pid || pid <= 0) {
        // With no pid, the errno sent after -1 gives the reason; if no errno came, EAGAIN is
        // reported.
        set_error(error, std::string("fork: ") + std::strerror(failed ? exec_errno : EAGAIN));
        return std::nullopt;
    }
    if (failed) {
        set_error(error, "cannot start " + argv[0] + ": " + std::strerror(exec_errno));
        return std::nullopt;
    }
    return pid;
}

bool pid_exists(pid_t pid) {
    if (pid <= 0) return false;
    // EPERM means the process exists under another user, so it still counts as alive.
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!std::getline(stat, content)) return true;  // no procfs view: trust kill()
    // The state follows the parenthesised command name, which may itself hold ')'.
    auto close = content.rfind(')');
    // For "42 (a) b) Z 1", rfind finds the last ')' and two characters on is 'Z', so the pid
    // counts as gone; a line too short to hold a state is taken as alive.
    if (close == std::string::npos || close + 2 >= content.size()) return true;
    char state = content[close + 2];
    return state != 'Z' && state != 'X';
}

std::vector<pid_t> port_listeners(const std::string& host, int port) {
    std::set<std::string> v4, v6;
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
        v4.insert(proc_hex_ipv4(a4));
        // An IPv4 listener can also show up in /proc/net/tcp6 as ::ffff:a.b.c.d, so that form is
        // searched as well.
        in6_addr mapped{};
        mapped.s6_addr[10] = 0xff;
        mapped.s6_addr[11] = 0xff;
        std::memcpy(mapped.s6_addr + 12, &a4, 4);
        v6.insert(proc_hex_ipv6(mapped));
    } else if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        v6.insert(proc_hex_ipv6(a6));
    } else {
        // Only address literals are handled; a host name yields no pids.
        return {};
    }
    std::set<std::string> inodes;
    if (!v4.empty()) inodes.merge(listening_inodes("/proc/net/tcp", v4, port));
    inodes.merge(listening_inodes("/proc/net/tcp6", v6, port));
    if (inodes.empty()) return {};

    std::set<std::string> wanted;
    // The /proc fd link of a socket reads "socket:[inode]", so these are the exact strings to
    // match.
    for (const auto& i : inodes) wanted.insert("socket:[" + i + "]");
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return {};
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = ::opendir(fd_dir.c_str());
        // A process whose fd directory cannot be opened, such as another user's, is skipped
        // silently.
        if (!fds) continue;
        while (dirent* f = ::readdir(fds)) {
            char target[128];
            std::string link = fd_dir + "/" + f->d_name;
            ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (wanted.count(target)) {
                pids.push_back(static_cast<pid_t>(pid));
                // One matching descriptor is enough, so each pid is listed at most once.
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return pids;
}

std::vector<pid_t> kill_port_listener(const std::string& host, int port) {
    std::vector<pid_t> killed;
    for (pid_t pid : port_listeners(host, port)) {
        // The calling process is never signalled, even when it holds the socket.
        if (pid == ::getpid()) continue;
        if (::kill(pid, SIGKILL) == 0) killed.push_back(pid);
    }
    return killed;
}

std::vector<pid_t> end_port_listener(const std::string& host, int port, std::chrono::milliseconds grace) {
    std::vector<pid_t> signalled;
    for (pid_t pid : port_listeners(host, port)) {
        if (pid == ::getpid()) continue;
        if (::kill(pid, SIGTERM) == 0) signalled.push_back(pid);
    }
    // A single deadline covers all pids, so the total wait is about grace rather than grace per
    // pid. Once it has passed, each remaining pid is checked once and then killed.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (pid_t pid : signalled) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (wait_for_exit(pid, std::max(left, std::chrono::milliseconds(0)))) continue;
        // A pid still running gets up to one more second after SIGKILL, and it is returned whether
        // or not it ended.
        if (::kill(pid, SIGKILL) == 0) wait_for_exit(pid, std::chrono::seconds(1));
    }
    return signalled;
}

bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Polling works for processes that are not children of this one, for which waitpid cannot be
    // used.
    while (pid_exists(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

void exit_now(int code) { ::_exit(code); }

bool open_in_browser(const std::string& url, std::string* error) {
    // Without a graphical session there is no browser to open, whatever xdg-open would try.
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Only a non-empty DISPLAY or WAYLAND_DISPLAY counts as a graphical session.
    if (!(x11 && *x11) && !(wayland && *wayland)) {
        set_error(error, "no display");
        return false;
    }
    std::string err;
    // Success means xdg-open was started, not that a browser opened; xdg-open's output is
    // discarded.
    auto pid = spawn_detached({"/usr/bin/xdg-open", url}, "/dev/null", {}, &err);
    if (!pid) set_error(error, err);
    return pid.has_value();
}

namespace {

// Keeps only the last `max` bytes: a chatty job must not fill the dashboard's memory.
void append_bounded(std::string& to, const char* data, std::size_t n, std::size_t max) {
    to.append(data, n);
    // Trims only once the text passes twice max, so erasing stays rare. With max 65536, the text
    // grows past 131072 bytes and then keeps its last 65536; run_captured trims again at the end.
    if (to.size() > 2 * max) to.erase(0, to.size() - max);
}

}  // namespace

std::optional<Captured> run_captured(const std::vector<std::string>& argv, const fs::path& cwd,
                                     std::chrono::milliseconds limit, std::size_t max_bytes, std::string* error) {
    if (argv.empty()) {
        set_error(error, "nothing to start");
        return std::nullopt;
    }
    // stdout, stderr and a report pipe that works like spawn_detached's; all are close-on-exec, so
    // the program gets only the ends dup2'd onto stdio.
    int out_pipe[2], err_pipe[2], report[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        set_error(error, std::string("pipe: ") + std::strerror(errno));
        return std::nullopt;
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        set_error(error, std::string("pipe: ") + std::strerror(errno));
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return std::nullopt;
    }
    ExecVectors exec(argv);  // built before fork: nothing may allocate in the child

    pid_t child = ::fork();
    if (child < 0) {
        set_error(error, std::string("fork: ") + std::strerror(errno));
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], report[0], report[1]}) ::close(fd);
        return std::nullopt;
    }
    if (child == 0) {
        ::setsid();  // its own group, so a time-out ends everything it started
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = ::open("/dev/null", O_RDONLY);
        int e = in < 0 ? errno : 0;
        if (!e && !cwd.empty() && ::chdir(cwd.c_str()) != 0) e = errno;
        if (!e) {
            ::dup2(in, 0);
            ::dup2(out_pipe[1], 1);
            ::dup2(err_pipe[1], 2);
            // Together with the next loop, this leaves only stdio and the report write end open;
            // the report end closes itself at exec.
            close_other_fds(report[1]);
            for (int fd = 3; fd < report[1]; ++fd) ::close(fd);
            ::execvpe(exec.args[0], exec.args.data(), exec.envp.data());
            e = errno;
        }
        write_all(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(report[1]);
    int exec_errno = 0;
    // Blocks until exec succeeds (end of file) or the child reports its errno; no output can be
    // waiting before exec.
    const bool exec_failed = read_all(report[0], &exec_errno, sizeof exec_errno);
    ::close(report[0]);

    Captured result;
    // The deadline starts after exec, so the time spent starting the program does not count
    // against limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[8192];
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // A negative pid signals the whole process group, whose id is the child's pid after
            // setsid.
            result.timed_out = true;
            ::kill(-child, SIGKILL);
            break;
        }
        // Waits at most 1 s per round so the deadline is checked again even when nothing arrives;
        // on EINTR the loop simply runs again.
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // POLLHUP and POLLERR also lead to a read, whose 0 or error closes that pipe. A closed
            // entry is set to -1, which poll ignores.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                append_bounded(i == 0 ? result.out : result.err, buf, static_cast<std::size_t>(got), max_bytes);
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    // Reaps the child only after both pipes have closed or the time-out kill was sent, so the
    // status is final.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // An exec failure is reported only after the child is reaped, so no zombie is left.
    if (exec_failed) {
        set_error(error, "cannot start " + argv[0] + ": " + std::strerror(exec_errno));
        return std::nullopt;
    }
    // A time-out also ends what the command left running in its group.
    if (result.timed_out) ::kill(-child, SIGKILL);
    for (std::string* s : {&result.out, &result.err})
        if (s->size() > max_bytes) s->erase(0, s->size() - max_bytes);
    // A normal exit gives its own status; a kill by SIGKILL (9) gives 137.
    result.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return result;
}

}  // namespace ostrel::platform
