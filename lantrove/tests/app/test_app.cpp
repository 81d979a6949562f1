// The proxy application as a process: start-up with its listeners, the
// configuration errors that end it, signals, the command line, and the
// order of the lines a local-server authorisation writes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "lantrove/app.h"
#include "test_support.h"

namespace lantrove::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 20 ms until the condition holds or the limit passes. It then checks once more, so a
// condition met right at the deadline still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// True when a connection to the loopback port succeeds, meaning something listens there.
bool accepts(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

// Each search starts one past the last hit, so overlapping matches are counted too.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The `lantrove` program, its standard output and error in one file.
class Proxy {
  public:
    // The child appends output and errors to one file, reads from /dev/null and runs the program,
    // exiting with 127 if exec fails. Arguments are copied because execv takes non-const pointers.
    Proxy(const std::vector<std::string>& args, const fs::path& output) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            std::vector<char*> argv;
            std::string program = LANTROVE_PROGRAM;
            argv.push_back(program.data());
            std::vector<std::string> copy = args;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    // A child not yet reaped through wait is killed and reaped, so no process outlives the test.
    ~Proxy() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void signal(int number) { ::kill(pid_, number); }
    // Exit status once ended within the limit, else nothing.
    std::optional<int> wait(std::chrono::milliseconds limit = 10s) {
        // The status is cached because waitpid reports an exit only once.
        if (status_) return status_;
        eventually(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_)
                    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_.has_value();
            },
            limit);
        return status_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A temporary directory holding config, log and output paths, plus two ports from free_port for
// the IMAP and SMTP listeners.
struct World {
    TempDir dir;
    fs::path config = dir / "lantrove.config";
    fs::path log = dir / "lantrove.log";
    fs::path output = dir / "output.txt";
    int imap_port = free_port();
    int smtp_port = free_port();

    // The leading comment line later shows whether the proxy rewrote the file. server_port is a
    // parameter so a case can supply an invalid one.
    std::string servers(const std::string& server_port = "993") const {
        return "# written by hand\n[IMAP-" + std::to_string(imap_port) +
               "]\nserver_address = 127.0.0.1\nserver_port = " + server_port +
               "\nlocal_address = 127.0.0.1\n\n[SMTP-" + std::to_string(smtp_port) +
               "]\nserver_address = 127.0.0.1\nserver_port = 587\nserver_starttls = True\nlocal_address = "
               "127.0.0.1\n\n";
    }
    std::vector<std::string> args() const {
        // --local-server-auth appears only in this list; the second proxy in the first test builds
        // its own arguments without it.
        return {"--config-file",       config.string(), "--no-gui",
                "--local-server-auth", "--log-file",    log.string()};
    }
    // Empty until the proxy has created the log file.
    std::string log_text() const { return fs::exists(log) ? read_text(log) : std::string(); }
};

TEST(App, RunsItsListenersReloadsOnHangUpAndSavesOnTerminate) {
    World w;
    write_text(w.config, w.servers() + "[a@b]\nclient_id = x\n");
    Proxy proxy(w.args(), w.output);
    // Both listeners must accept before the log is checked. On failure, the output file is shown.
    ASSERT_TRUE(eventually([&] { return accepts(w.imap_port) && accepts(w.smtp_port); }))
        << read_text(w.output);
    ASSERT_TRUE(eventually([&] { return count(w.log_text(), "Initialised Lantrove") == 1; })) << w.log_text();
    EXPECT_NE(
        w.log_text().find("Initialising Lantrove (version 2026-07-03) from config file " + w.config.string()),
        std::string::npos);
    // Every line is echoed to standard output as well.
    EXPECT_NE(
        read_text(w.output).find("Initialised Lantrove - listening for authentication requests. Connect your "
                                 "email client to begin"),
        std::string::npos);

    // A second proxy with the same ports gives up by itself.
    World second;
    // Same config and ports as the running proxy, but a separate log and output.
    Proxy again({"--config-file", w.config.string(), "--no-gui", "--log-file", second.log.string()},
                second.output);
    // Exit status 1, both sections reported, and no initialisation line.
    EXPECT_EQ(again.wait(), 1);
    const auto text = second.log_text();
    for (const auto& section : {"IMAP-" + std::to_string(w.imap_port), "SMTP-" + std::to_string(w.smtp_port)})
        EXPECT_NE(text.find("Error: unable to start " + section + " server:"), std::string::npos) << text;
    EXPECT_NE(
        text.find("Abandoning setup as one or more servers failed to start - is the proxy already running?"),
        std::string::npos);
    EXPECT_EQ(text.find("Initialised"), std::string::npos);

    // SIGHUP reloads: a second "Initialised Lantrove" appears and the listeners accept again.
    proxy.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return count(w.log_text(), "Initialised Lantrove") == 2; })) << w.log_text();
    EXPECT_TRUE(eventually([&] { return accepts(w.imap_port) && accepts(w.smtp_port); }));

    // SIGUSR1 is expected to log the debug mode line.
    proxy.signal(SIGUSR1);
    EXPECT_TRUE(
        eventually([&] { return w.log_text().find("Setting debug mode: true") != std::string::npos; }));

    // SIGTERM ends the process with status 0 and saves the configuration on the way out.
    proxy.signal(SIGTERM);
    EXPECT_EQ(proxy.wait(), 0);
    EXPECT_NE(w.log_text().find("Stopping Lantrove"), std::string::npos);
    // Saved on the way out: rewritten by the proxy, so the hand-written comment is gone.
    const auto saved = read_text(w.config);
    EXPECT_EQ(saved.find("# written by hand"), std::string::npos) << saved;
    EXPECT_NE(saved.find("[a@b]\nclient_id = x\n"), std::string::npos) << saved;
    // The listeners are gone once the process has exited.
    EXPECT_FALSE(accepts(w.imap_port));
}

TEST(App, ConfigurationsThatCannotRunEndTheProcess) {
    World w;
    const std::string imap = "IMAP-" + std::to_string(w.imap_port);
    const std::string smtp = "SMTP-" + std::to_string(w.smtp_port);
    // Each case is a configuration, or none, plus the log lines that must appear in the given
    // order.
    struct Case {
        const char* name;
        std::optional<std::string> config;  // nothing: no file
        std::vector<std::string> expected;  // in this order
    } cases[] = {
        {"missing file",
         std::nullopt,
         {"Lantrove config file not found - see",
          "No server configuration(s) found in " + w.config.string() + " - exiting"}},
        {"remote port 0",
         w.servers("0"),
         {"Error: invalid value 0 for remote server port in section " + imap,
          "Invalid server configuration(s) found in " + w.config.string() + " - exiting"}},
        {"no remote address",
         "[" + imap + "]\nserver_port = 993\n",
         {"Error: remote server address is missing in section " + imap, "Invalid server configuration(s)"}},
        {"local STARTTLS without certificate",
         "[" + smtp + "]\nserver_address = 127.0.0.1\nserver_port = 587\nlocal_starttls = True\n",
         {"Error: you have set `local_starttls` but did not provide both `local_certificate_path` and "
          "`local_key_path` values in section " +
              smtp,
          "Invalid server configuration(s)"}},
        {"unparsable",
         "[" + imap + "]\nserver_port = 1\n[" + imap + "]\n",
         {"Unable to load configuration file:", "Unparsable server configuration(s) found in"}},
        {"no server sections", "[a@b]\nclient_id = x\n", {"No server configuration(s) found in"}},
    };
    // Log and config are removed per case, so no file is left over from the previous run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(w.log);
        fs::remove(w.config);
        if (c.config) write_text(w.config, *c.config);
        Proxy proxy(w.args(), w.output);
        EXPECT_EQ(proxy.wait(), 1);
        const auto text = w.log_text();
        std::size_t at = 0;
        // Each search starts where the previous line was found, so the lines must appear in order.
        for (const auto& line : c.expected) {
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\n" << text;
        }
        EXPECT_EQ(text.find("Initialised"), std::string::npos);
        // None of these configurations may leave a listener behind.
        EXPECT_FALSE(accepts(w.imap_port));
        // A proxy that never ran leaves the file as it was.
        if (c.config) {
            EXPECT_EQ(read_text(w.config), *c.config);
        }
    }
}

TEST(App, CommandLine) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;  // expected in standard output and error
    } cases[] = {
        {{"--version"}, 0, "Lantrove 2026-07-03\n"},
        {{"--help"}, 0, "logging, debugging and help:\n"},
        {{"--no-gui", "--bogus"}, 2, "error: unrecognized arguments: --bogus"},
        {{"--config-file"}, 2, "error: argument --config-file: expected one argument"},
        // Without --no-gui the menu-bar interface would start; this build has none.
        {{"--config-file", (dir / "x.config").string()}, 1, "--no-gui"},
    };
    // Each case gets a fresh output file. Status 2 marks argument errors and 1 a run that cannot
    // start.
    for (const auto& c : cases) {
        const fs::path output = dir / "output.txt";
        fs::remove(output);
        Proxy proxy(c.args, output);
        // The first argument labels a failing case.
        EXPECT_EQ(proxy.wait(), c.status) << c.args[0];
        EXPECT_NE(read_text(output).find(c.output), std::string::npos) << read_text(output);
    }
    EXPECT_EQ(version_string(), "2026-07-03");
}

TEST(App, LocalServerAuthorisationLogsItsLinesInOrder) {
    World w;
    // A server that accepts connections and never answers: the login is
    // intercepted by the proxy before anything reaches it.
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding the zeroed address leaves port zero, so the system picks a port, which getsockname
    // reads back.
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(server, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
    const int server_port = ntohs(addr.sin_port);
    // Only placed in redirect_uri; nothing listens on it here.
    const int redirect_port = free_port();
    write_text(w.config,
               "[IMAP-" + std::to_string(w.imap_port) +
                   "]\nserver_address = 127.0.0.1\nserver_port = " + std::to_string(server_port) +
                   "\nlocal_address = 127.0.0.1\n\n[a@b]\npermission_url = http://127.0.0.1:9/authorize\n"
                   "token_url = http://127.0.0.1:9/token\noauth2_scope = imap offline_access\n"
                   "redirect_uri = http://localhost:" +
                   std::to_string(redirect_port) + "\nclient_id = app\n");
    Proxy proxy(w.args(), w.output);
    // The IMAP listener must accept before the client connects.
    ASSERT_TRUE(eventually([&] { return accepts(w.imap_port); })) << read_text(w.output);

    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_port = htons(static_cast<std::uint16_t>(w.imap_port));
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The password is quoted in the LOGIN command and must never reach the log.
    const std::string login = "a1 LOGIN a@b \"invented password\"\r\n";
    ASSERT_EQ(::write(client, login.data(), login.size()), static_cast<ssize_t>(login.size()));

    const std::string lines[] = {
        "Authorisation request received for a@b (local server auth mode)",
        "Local server auth mode: please authorise a request for account a@b",
        "Please visit the following URL to authenticate account a@b: http://127.0.0.1:9/authorize?",
    };
    // Waits for the last of the three lines, then checks that all three appear in order.
    ASSERT_TRUE(eventually([&] { return w.log_text().find(lines[2]) != std::string::npos; })) << w.log_text();
    const auto text = w.log_text();
    std::size_t at = 0;
    for (const auto& line : lines) {
        at = text.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("invented password"), std::string::npos);
    // The process still ends with status 0 while an authorisation is outstanding.
    proxy.signal(SIGTERM);
    EXPECT_EQ(proxy.wait(), 0);
    ::close(client);
    ::close(server);
}

}  // namespace
}  // namespace lantrove::testing
