// Proxy manager: configuration file, start/stop against a stand-in proxy,
// and the sign-in address picked out of the proxy's log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/paths.h"
#include "mail/fetch/fetch.h"
#include "msproxy/msproxy.h"
#include "peers/dovecot.h"
#include "platform/process.h"
#include "support.h"

namespace {
namespace fs = std::filesystem;
namespace msproxy = ostrel::msproxy;
namespace platform = ostrel::platform;
using namespace std::chrono_literals;

// Set once in main before any test runs. When it is false, port tests skip themselves and TearDown
// leaves the proxy port alone.
bool g_private_net = false;
// The --msproxy child writes this URL into lantrove.log on every LOGIN it refuses. The tests
// expect request_auth_url to return exactly this value.
constexpr const char* kNewUrl = "https://login.example/authorize?client_id=x&login_hint=a%40b";

int listen_on(int port) {
    // SOCK_CLOEXEC keeps the socket out of processes that the manager executes later.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Returns -1 when bind or listen fails. The loopback-only address matches msproxy::HOST as
    // used by the port checks.
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) return -1;
    return s;
}

// What the manager starts as `<exe> --msproxy`: records how it was started,
// listens on 1993 and, like the real proxy, logs a sign-in address for
// every IMAP LOGIN it receives (then refuses the login).
extern "C" void stand_in_stopped(int) {
    // Only open, write and _exit run here, which is what a signal handler may call. The note lands
    // in the working directory, which the tests expect to be msproxy::dir().
    const char note[] = "SIGTERM\n";
    const int fd = ::open("stand-in-stopped.txt", O_WRONLY | O_CREAT | O_APPEND, 0600);
    (void)!::write(fd, note, sizeof note - 1);
    ::_exit(0);
}

// The process the manager launches: it logs its start, then serves IMAP connections one at a time
// on msproxy::PORT until a signal ends it.
int run_stand_in(int argc, char** argv) {
    ::signal(SIGTERM, stand_in_stopped);  // notes how it was asked to end
    {
        // The stream is closed at the end of this block, so the file is complete before the port
        // opens and the test can read it.
        std::ofstream note("stand-in.txt");
        note << fs::current_path().string() << "\n";
        for (int i = 1; i < argc; ++i) note << argv[i] << "\n";
    }
    int s = listen_on(msproxy::PORT);
    // Exit code 3 means the proxy port could not be bound.
    if (s < 0) return 3;
    // std::endl flushes, so the line reaches proxy.log before any client connects.
    // EnsureRunningStartsOnceAndRestartsOnlyForANewAddress waits for this line.
    std::cout << "stand-in listening" << std::endl;
    for (;;) {
        int c = ::accept(s, nullptr, nullptr);
        if (c < 0) continue;
        const std::string greeting = "* OK stand-in ready\r\n";
        (void)!::write(c, greeting.data(), greeting.size());
        pollfd p{c, POLLIN, 0};
        for (;;) {
            std::string line;
            char ch;
            while (::poll(&p, 1, 2000) > 0 && ::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
            auto space = line.find(' ');
            // A line with no space, including an empty one after a timeout or EOF, ends the
            // connection.
            if (space == std::string::npos) break;
            const std::string tag = line.substr(0, space);
            // Any command other than LOGIN gets a capability line and a tagged OK.
            if (line.find(" LOGIN ") == std::string::npos) {
                const std::string ok = "* CAPABILITY IMAP4rev1\r\n" + tag + " OK done\r\n";
                (void)!::write(c, ok.data(), ok.size());
                continue;
            }
            std::ofstream log("lantrove.log", std::ios::app);
            // This line has the shape find_auth_url accepts: a time stamp, the marker, the account
            // and one URL.
            log << "2025-01-01 10:00:00,000: " << msproxy::AUTH_URL_MARKER << " a@b: " << kNewUrl << "\n";
            log.close();
            const std::string no = tag + " NO stand-in refuses\r\n";
            (void)!::write(c, no.data(), no.size());
            break;
        }
        ::close(c);
    }
}

// Polls every 50 ms until cond holds or the limit (10 s by default) passes. One final check after
// the deadline lets a condition that became true during the last sleep still pass.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

// Joins every file in the log directory. The error_code overload makes a missing directory yield
// an empty string instead of throwing, and callers only search the result, so file order does not
// matter.
std::string daily_logs() {
    std::string all;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(ostrel::core::paths().log_dir, ec))
        all += testsupport::read_file(e.path());
    return all;
}

class Msproxy : public ::testing::Test {
  protected:
    // Each test gets its own root, so config, logs and the proxy directory start empty. The
    // manager is pointed at this binary, which main routes to run_stand_in when given --msproxy.
    void SetUp() override {
        ostrel::core::init_paths_at(root_.path());
        msproxy::set_executable(platform::self_exe());
    }
    void TearDown() override {
        if (g_private_net) {
            // Ends whatever still listens on the proxy port and waits up to 5 s per process, so
            // the next test finds the port free.
            for (pid_t pid : platform::kill_port_listener(msproxy::HOST, msproxy::PORT))
                platform::wait_for_exit(pid, 5s);
        }
    }
    void require_private_net() {
        if (!g_private_net) GTEST_SKIP() << "needs a private network namespace (root)";
    }
    std::string cfg_text() const { return testsupport::read_file(msproxy::cfg()); }

    testsupport::TempDir root_{"ostrel-msproxy"};
};

TEST_F(Msproxy, FirstEnsureConfigWritesTheServerSectionsOnce) {
    // true means the file was written. The expected text has global and server sections but no
    // account sections, and the file mode must be owner read and write only.
    EXPECT_TRUE(msproxy::ensure_config());
    const std::string expected =
        "[lantrove]\n"
        "delete_account_token_on_password_error = False\n"
        "\n"
        "[IMAP-1993]\n"
        "server_address = outlook.office365.com\n"
        "server_port = 993\n"
        "local_address = 127.0.0.1\n"
        "\n"
        "[SMTP-1587]\n"
        "server_address = smtp-mail.outlook.com\n"
        "server_port = 587\n"
        "server_starttls = True\n"
        "local_address = 127.0.0.1\n"
        "\n";
    EXPECT_EQ(cfg_text(), expected);
    EXPECT_EQ(fs::status(msproxy::cfg()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(daily_logs().find("msproxy: config updated (no accounts)"), std::string::npos);

    auto before = fs::last_write_time(msproxy::cfg());
    // The pause lets a rewrite show up as a new modification time. The unchanged time and the
    // false result together show the second call wrote nothing.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(msproxy::ensure_config());
    EXPECT_EQ(fs::last_write_time(msproxy::cfg()), before);
    EXPECT_TRUE(msproxy::config_accounts().empty());
}

TEST_F(Msproxy, AccountSectionIsTheTrimmedLowerCaseAddressWithUrlsFromSettings) {
    // settings.yaml supplies the identity base and client id. The trailing slash of identity_url
    // is not doubled in the derived URLs.
    testsupport::write_file(root_ / "config/settings.yaml",
                            "msproxy:\n  identity_url: http://127.0.0.1:4567/\n  client_id: my-app\n");
    // The section name is the address trimmed and lower-cased.
    EXPECT_TRUE(msproxy::ensure_config("  Some.One@Outlook.COM "));
    const std::string section =
        "[some.one@outlook.com]\n"
        "permission_url = http://127.0.0.1:4567/common/oauth2/v2.0/authorize\n"
        "token_url = http://127.0.0.1:4567/common/oauth2/v2.0/token\n"
        "oauth2_scope = https://outlook.office.com/IMAP.AccessAsUser.All "
        "https://outlook.office.com/SMTP.Send "
        "offline_access\n"
        "redirect_uri = http://localhost:18930\n"
        "client_id = my-app\n"
        "use_pkce = True\n";
    EXPECT_NE(cfg_text().find(section), std::string::npos) << cfg_text();
    EXPECT_EQ(msproxy::config_accounts(), std::vector<std::string>{"some.one@outlook.com"});
    EXPECT_NE(daily_logs().find("msproxy: config updated (some.one@outlook.com)"), std::string::npos);
    // The same address, already present, changes nothing.
    EXPECT_FALSE(msproxy::ensure_config("some.one@outlook.com"));
}

TEST_F(Msproxy, OlderAccountSectionsAreBroughtUpToDate) {
    // The expectations are derived from the same settings the manager reads, so they follow its
    // defaults.
    const std::string full = msproxy::full_scope(msproxy::microsoft_settings());
    const std::string authorize =
        msproxy::microsoft_settings().identity_base + "/common/oauth2/v2.0/authorize";
    fs::create_directories(msproxy::dir());
    testsupport::write_file(
        msproxy::cfg(),
        "[IMAP-1993]\nserver_address = x\nserver_port = 993\n"
        "[SMTP-1587]\nserver_address = y\nserver_port = 587\n"
        "[old@x]\nredirect_uri = http://localhost:8080\n"
        "oauth2_scope = https://outlook.office365.com/IMAP.AccessAsUser.All offline_access\n"
        "token = kept\n"
        "[custom@x]\nredirect_uri = http://localhost:8081\noauth2_scope = custom offline_access\n"
        "[ms@x]\npermission_url = " +
            authorize +
            "\n"
            "[no-pkce@x]\npermission_url = " +
            authorize +
            "\nuse_pkce = False\n"
            "[not-an-account]\nredirect_uri = http://localhost:8080\n");
    // true, because several sections are rewritten.
    EXPECT_TRUE(msproxy::ensure_config());
    struct Case {
        const char* section;
        const char* key;
        std::string value;
    } cases[] = {
        {"old@x", "redirect_uri", "http://localhost:18930"},
        {"old@x", "oauth2_scope", full},
        {"old@x", "token", "kept"},
        {"custom@x", "redirect_uri", "http://localhost:8081"},  // only the exact old value moves
        {"custom@x", "oauth2_scope", "custom offline_access"},  // a scope of the user's own stays
        {"not-an-account", "redirect_uri", "http://localhost:8080"},
        {"IMAP-1993", "server_address", "x"},  // existing server sections are not rewritten
        {"lantrove", "delete_account_token_on_password_error", "False"},  // a wrong password only fails
        {"ms@x", "use_pkce", "True"},        // a Microsoft sign-in written before PKCE gets it
        {"no-pkce@x", "use_pkce", "False"},  // a choice of the user's own stays
    };
    for (const auto& c : cases) {
        std::string header = std::string("[") + c.section + "]\n";
        auto text = cfg_text();
        auto at = text.find(header);
        ASSERT_NE(at, std::string::npos) << c.section;
        auto end = text.find("\n[", at + 1);
        // The block runs from its header to the next "\n[", so each key is checked only inside its
        // own section.
        auto block = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        EXPECT_NE(block.find(std::string(c.key) + " = " + c.value + "\n"), std::string::npos)
            << c.section << " " << c.key << "\n"
            << block;
    }
    // Account sections are listed in file order. Non-address names such as not-an-account,
    // IMAP-1993 and lantrove are left out.
    EXPECT_EQ(msproxy::config_accounts(),
              (std::vector<std::string>{"old@x", "custom@x", "ms@x", "no-pkce@x"}));
    // A second call finds everything already current and writes nothing.
    EXPECT_FALSE(msproxy::ensure_config());
}

TEST(MsproxyAuthUrl, FindsTheAddressOnTheFirstCompleteMarkerLine) {
    const std::string m = std::string(msproxy::AUTH_URL_MARKER);
    struct Case {
        std::string log;
        std::optional<std::string> url;
    } cases[] = {
        {"2025-01-01 10:00:00,000: " + m + " a@b: X\n", "X"},
        {"noise\n2025-01-01 10:00:00,000: " + m + " a@b:   https://u/?a=1  \r\nlater " + m + " a@b: Y\n",
         "https://u/?a=1"},
        {"2025-01-01 10:00:00,000: " + m + " other@b: X\n", std::nullopt},  // another account
        {"2025-01-01 10:00:00,000: " + m + " xa@b: X\n", std::nullopt},  // a longer address ending the same
        {"2025-01-01 10:00:00,000: " + m + " a@b: https://half", std::nullopt},  // still being written
        {"", std::nullopt},
        // Only the proxy's own line counts: time stamp, marker, account and one address.
        {"2025-01-01 10:00:00,000: Proxy config file entry missing for account x " + m +
             " a@b: https://evil.example/ - aborting login\n",
         std::nullopt},                                       // the marker inside a user name
        {m + " a@b: https://evil.example/\n", std::nullopt},  // a line the proxy did not begin
        {"2025-01-01 10:00:00,000: " + m + " a@b: https://evil.example/: https://login/\n",
         std::nullopt},  // a user name that ends like the marker
    };
    for (const auto& c : cases) EXPECT_EQ(msproxy::find_auth_url(c.log, "a@b"), c.url) << c.log;
}

TEST_F(Msproxy, StopWithNothingOnThePortLeavesEveryProcessAlone) {
    require_private_net();
    pid_t child = fork();
    if (child == 0) {
        // The child listens one port above the proxy and waits in pause(). stop must not end it.
        int s = listen_on(msproxy::PORT + 1);
        if (s < 0) _exit(3);
        pause();
        _exit(0);
    }
    ASSERT_TRUE(
        eventually([] { return !platform::port_listeners(msproxy::HOST, msproxy::PORT + 1).empty(); }));
    msproxy::stop();
    // With WNOHANG, waitpid returns 0 while the child is still alive.
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "the listener on another port was ended";
    EXPECT_FALSE(msproxy::is_running());
    // The child would otherwise outlive the test, so it is killed and reaped here.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(Msproxy, EnsureRunningStartsOnceAndRestartsOnlyForANewAddress) {
    require_private_net();
    ASSERT_FALSE(msproxy::is_running());
    ASSERT_TRUE(msproxy::ensure_running("a@b"));
    auto first = platform::port_listeners(msproxy::HOST, msproxy::PORT);
    // Exactly one process holds the proxy port after the first start.
    ASSERT_EQ(first.size(), 1u);
    // Started as `<exe> --msproxy` in DIR, its output appended to proxy.log.
    EXPECT_EQ(testsupport::read_file(msproxy::dir() / "stand-in.txt"),
              msproxy::dir().string() + "\n--msproxy\n");
    EXPECT_TRUE(eventually([] {
        return testsupport::read_file(msproxy::proxy_log()).find("stand-in listening") != std::string::npos;
    }));
    EXPECT_NE(daily_logs().find("msproxy: listening on 127.0.0.1:1993"), std::string::npos);

    // Addresses are compared without regard to case. The listener pids are unchanged and no
    // restart is logged.
    EXPECT_TRUE(msproxy::ensure_running("A@B"));  // known address: nothing touched
    EXPECT_EQ(platform::port_listeners(msproxy::HOST, msproxy::PORT), first);
    EXPECT_TRUE(msproxy::ensure_running());
    EXPECT_EQ(platform::port_listeners(msproxy::HOST, msproxy::PORT), first);
    EXPECT_EQ(daily_logs().find("restarting proxy"), std::string::npos);

    // An address not yet in the config forces a restart: the listener pid changes and the old
    // process is gone.
    EXPECT_TRUE(msproxy::ensure_running("c@d"));  // new address: stop and start again
    auto second = platform::port_listeners(msproxy::HOST, msproxy::PORT);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second, first);
    EXPECT_FALSE(platform::pid_exists(first[0]));
    EXPECT_NE(daily_logs().find("msproxy: new account added — restarting proxy"), std::string::npos);
    // Asked to end, so that the proxy can save its state.
    EXPECT_EQ(testsupport::read_file(msproxy::dir() / "stand-in-stopped.txt"), "SIGTERM\n");
    // Both accounts stay in the config, in the order they were added.
    EXPECT_EQ(msproxy::config_accounts(), (std::vector<std::string>{"a@b", "c@d"}));
}

TEST_F(Msproxy, StartGivesUpWhenNothingComesUp) {
    require_private_net();
    // /bin/true exits at once, so nothing ever listens on the port and start must return false.
    msproxy::set_executable("/bin/true");
    EXPECT_FALSE(msproxy::start(1));
    EXPECT_NE(daily_logs().find("msproxy: proxy did not come up — check msproxy/proxy.log"),
              std::string::npos);
}

TEST_F(Msproxy, AProxyThatCannotBeStartedIsAConnectionFailureOfTheAccount) {
    require_private_net();
    msproxy::set_executable(root_ / "missing" / "ostrel");
    // With auth "proxy", connect calls the registered starter. The executable is missing, so the
    // start fails and connect reports it as an error of this account.
    ostrel::fetch::set_proxy_starter([](const std::string& email) { msproxy::ensure_running(email); });
    ostrel::core::Account account;
    account.name = "outlook";
    account.email = "Alice@Example.test";
    account.host = "127.0.0.1";
    account.port = 1993;
    account.auth = "proxy";
    auto session = ostrel::fetch::connect(account);
    // The starter is cleared before any assertion, so a failing ASSERT cannot leave it registered
    // for later tests.
    ostrel::fetch::set_proxy_starter(nullptr);
    ASSERT_FALSE(session.ok());
    EXPECT_NE(session.error().text.find("could not start the proxy"), std::string::npos)
        << session.error().text;
    // The account section is written even though the launch failed, and its address is
    // lower-cased.
    EXPECT_EQ(msproxy::config_accounts(), std::vector<std::string>{"alice@example.test"});
}

TEST_F(Msproxy, AuthUrlComesFromLinesWrittenAfterTheCallBegan) {
    require_private_net();
    ASSERT_TRUE(msproxy::ensure_running("a@b"));
    // A line left by an earlier attempt is before the noted size.
    {
        std::ofstream log(msproxy::lantrove_log(), std::ios::app);
        log << "2024-12-31 09:00:00,000: " << msproxy::AUTH_URL_MARKER << " a@b: https://stale\n";
    }
    // The stale URL is already in the log when the call begins, so the returned URL must come from
    // the child's reply to the background LOGIN.
    EXPECT_EQ(msproxy::request_auth_url("a@b", "invented-password", 10), std::optional<std::string>(kNewUrl));
    // The refused background login is logged with the address, never the password.
    EXPECT_TRUE(
        eventually([] { return daily_logs().find("msproxy: auth attempt for a@b: ") != std::string::npos; }));
    EXPECT_EQ(daily_logs().find("invented-password"), std::string::npos);
}

TEST_F(Msproxy, AuthUrlRestartsAProxyHoldingTheRedirectPortOrWithAnOldScope) {
    require_private_net();
    ASSERT_TRUE(msproxy::ensure_running("a@b"));
    // An open listener on the redirect port makes request_auth_url restart the proxy. The new
    // listener pid shows the restart happened.
    int redirect = listen_on(msproxy::REDIRECT_PORT);  // a receiver still waiting
    ASSERT_GE(redirect, 0);
    auto before = platform::port_listeners(msproxy::HOST, msproxy::PORT);
    EXPECT_EQ(msproxy::request_auth_url("a@b", "pw", 10), std::optional<std::string>(kNewUrl));
    EXPECT_NE(daily_logs().find("msproxy: pending auth attempt holding the redirect port — restarting proxy"),
              std::string::npos);
    EXPECT_NE(platform::port_listeners(msproxy::HOST, msproxy::PORT), before);
    ::close(redirect);

    // A section still asking only for IMAP gets the full scope, then a restart.
    auto text = cfg_text();
    const auto full = msproxy::full_scope(msproxy::microsoft_settings());
    // Replaces the full scope with an IMAP-only scope. request_auth_url must put the full scope
    // back and restart the proxy.
    text.replace(text.find(full), full.size(),
                 "https://outlook.office.com/IMAP.AccessAsUser.All offline_access");
    testsupport::write_file(msproxy::cfg(), text);
    EXPECT_EQ(msproxy::request_auth_url("a@b", "pw", 10), std::optional<std::string>(kNewUrl));
    EXPECT_NE(cfg_text().find("oauth2_scope = " + full + "\n"), std::string::npos);
    EXPECT_NE(daily_logs().find("msproxy: upgraded a@b scope to include SMTP.Send — restarting proxy"),
              std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
    // The binary doubles as the proxy child. The check comes before InitGoogleTest so that gtest
    // never parses the child's arguments.
    if (argc > 1 && std::string(argv[1]) == "--msproxy") return run_stand_in(argc, argv);
    // Before any thread exists: the namespace is for the whole process and its children.
    g_private_net = testpeers::enter_private_network_namespace();
    // Without the namespace, tests that need ports skip themselves and the rest still run.
    if (!g_private_net) std::cerr << "no private network namespace: port tests are skipped" << std::endl;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
