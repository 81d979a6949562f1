// The installed executable, run as a process from a copy in an empty folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support.h"

namespace {
namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::run_process;
using testsupport::write_file;

class Launcher : public ::testing::Test {
  protected:
    testsupport::TempDir tmp{"ostrel-launch"};
    fs::path root = tmp.path() / "install";
    fs::path exe = testsupport::install_copy(root);
    std::map<std::string, std::string> env{{"XDG_DATA_HOME", (tmp.path() / "user1").string()}, {"QUENBY_DB", ""}};

    // A listening socket on 127.0.0.1 that keeps its port taken while the test runs. It
    // allows port sharing as a server library may: another dashboard must still be refused.
    struct HeldPort {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int port = 0;
        HeldPort() {
            const int yes = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::listen(fd, 1);
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
        }
        ~HeldPort() { ::close(fd); }
    };
    int free_port() { return testsupport::free_loopback_port(); }
    void dashboard_port(int port) {
        write_file(root / "config/settings.yaml", "dashboard:\n  port: " + std::to_string(port) + "\n");
    }

    testsupport::ProcResult run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
        args.insert(args.begin(), exe.string());
        auto e = env;
        e.insert(extra.begin(), extra.end());
        return run_process(args, e, tmp.path());
    }
};

TEST_F(Launcher, FirstStartLaysOutConfigAndNeverOverwrites) {
    auto r = run({"--job", "nosuch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unknown job: nosuch\n");
    for (const char* f : {"settings.yaml", "alerts.yaml", "accounts.example.yaml"})
        EXPECT_TRUE(fs::exists(root / "config" / f)) << f;
    EXPECT_FALSE(fs::exists(root / "config/accounts.yaml"));
    EXPECT_NE(read_file(root / "config/settings.yaml").find("port: 3737"), std::string::npos);

    write_file(root / "config/settings.yaml", "dashboard:\n  port: 4000\n");
    fs::remove(root / "config/alerts.yaml");
    run({"--job", "nosuch"});
    EXPECT_EQ(read_file(root / "config/settings.yaml"), "dashboard:\n  port: 4000\n");
    EXPECT_TRUE(fs::exists(root / "config/alerts.yaml"));
}

TEST_F(Launcher, ModeOrderAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--serve", "--job", "delete_unsub"}, 0, "delete: disabled — enable 'Delete all from sender' in Settings first"},
        {{"--job", "poll", "--assistant"}, 1, "no bot token — set up Telegram on the Settings tab"},
        // The hand-over wins over the job, and replaces only an installed executable given by its full path.
        {{"--job", "poll", "--finish-update", "12", "x"}, 1, "finish-update: x is not an installed executable"},
        {{"--finish-update", "12x", "/bin/true"}, 2, "usage: ostrel --finish-update <pid> <target>"},
        {{"--job", "sweep", "--job", "poll"}, 0, "sweep: nothing queued"},
        {{"--job", "nosuch"}, 1, "unknown job: nosuch\n"},
        {{"--job"}, 2, "usage: ostrel --job <name>"},
        {{"--finish-update", "12"}, 2, "usage: ostrel --finish-update <pid> <target>"},
        // Flags match whole arguments only: this is the dashboard, which finds its port taken.
        {{"--jobs", "poll"}, 1, "cannot listen on 127.0.0.1:"},
    };
    HeldPort taken;
    dashboard_port(taken.port);
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_NE((r.err + r.out).find(c.err), std::string::npos) << c.args[0] << ": " << r.err << r.out;
    }
}

// The proxy mode wins over the assistant. Its server sections are broken on
// purpose, so the proxy stops at loading instead of taking its fixed ports.
TEST_F(Launcher, ProxyModeComesBeforeTheAssistant) {
    write_file(root / "msproxy/lantrove.config",
               "[IMAP-1993]\nserver_address = 127.0.0.1\nserver_port = 0\n\n"
               "[SMTP-1587]\nserver_address = 127.0.0.1\nserver_port = 0\n");
    auto r = run({"--assistant", "--msproxy"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error: invalid value 0 for remote server port in section IMAP-1993"), std::string::npos)
        << r.out << r.err;
    EXPECT_NE(read_file(root / "msproxy/lantrove.log").find("for remote server port in section IMAP-1993"),
              std::string::npos);
}

// The dashboard modes: --serve answers the page and the API; without --serve and without any
// way to open a browser, the address is logged and the server goes on serving.
TEST_F(Launcher, DashboardServesWithAndWithoutABrowser) {
    for (bool serve : {true, false}) {
        SCOPED_TRACE(serve ? "--serve" : "default mode");
        const int port = free_port();
        dashboard_port(port);
        std::vector<std::string> args = {exe.string()};
        if (serve) args.push_back("--serve");
        auto e = env;
        e["DISPLAY"] = "";
        e["PATH"] = "/nonexistent";  // no xdg-open
        testsupport::Child child(args, e, tmp.path() / "serve.log", tmp.path());
        httplib::Client client("127.0.0.1", port);
        auto index = client.Get("/");
        for (int i = 0; i < 200 && !index; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            index = client.Get("/");
        }
        ASSERT_TRUE(index) << read_file(tmp.path() / "serve.log");
        EXPECT_EQ(index->status, 200);
        EXPECT_NE(index->body.find("<script type=\"module\" src=\"/static/app.js?v="), std::string::npos);
        auto overview = client.Get("/api/overview");
        ASSERT_TRUE(overview);
        EXPECT_EQ(overview->body, R"({"accounts":[],"by_day":[],"noise":{"noise":null,"total":0}})");
        if (!serve) {
            // The opener waits 1.5 s, then finds no browser and says where to go.
            std::string log;
            for (int i = 0; i < 100 && log.find("no browser could be opened") == std::string::npos; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                log = read_file(tmp.path() / "serve.log");
            }
            EXPECT_NE(log.find("open http://127.0.0.1:" + std::to_string(port) + " yourself"), std::string::npos) << log;
            EXPECT_EQ(client.Get("/api/accounts")->status, 200);  // still serving
        }
        // SIGTERM ends it cleanly.
        EXPECT_EQ(child.stop(), 0);
        EXPECT_NE(read_file(tmp.path() / "serve.log").find("dashboard: stopped"), std::string::npos);
    }
}

TEST_F(Launcher, FinishUpdateNeverCreatesConfig) {
    run({"--finish-update", "12", "x"});
    EXPECT_FALSE(fs::exists(root / "config"));
}

TEST_F(Launcher, SecretsAreProtectedAtTheNextStartForThisUserOnly) {
    write_file(root / ".env", "TELEGRAM_BOT_TOKEN=123:plain\nTELEGRAM_CHAT_ID=42\n");
    run({"--job", "nosuch"});
    auto text = read_file(root / ".env");
    EXPECT_EQ(text.find("123:plain"), std::string::npos);
    EXPECT_EQ(text.rfind("TELEGRAM_BOT_TOKEN=dpapi:", 0), 0u) << text;
    EXPECT_NE(text.find("\nTELEGRAM_CHAT_ID=42\n"), std::string::npos);

    // Another user (own key folder) starts the same install: the value stays
    // protected and the file is not rewritten.
    run({"--job", "nosuch"}, {{"XDG_DATA_HOME", (tmp.path() / "user2").string()}});
    EXPECT_EQ(read_file(root / ".env"), text);
}

// Mail, summaries and tokens sit in these files in clear: only the user may
// read them, whatever umask the user started the program with.
TEST_F(Launcher, StoreBackupsAndProxyFilesArePrivateToTheUser) {
    auto mode_of = [](const fs::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };
    const mode_t old_umask = ::umask(022);
    auto r = run({"--job", "poll"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<fs::path> archives;
    for (const auto& e : fs::directory_iterator(root / "data/backups")) archives.push_back(e.path());
    ASSERT_EQ(archives.size(), 1u);
    const fs::path log = *fs::directory_iterator(root / "data/logs");
    for (const fs::path& dir : {root / "data", root / "data/backups", root / "data/logs"})
        EXPECT_EQ(mode_of(dir), 0700) << dir;
    for (const fs::path& file : {root / "data/mail.db", root / "data/body.key", archives[0], log})
        EXPECT_EQ(mode_of(file), 0600) << file;

    // An install from an older release, all open to others, is closed at the next start.
    write_file(root / "msproxy/lantrove.log", "x");
    write_file(root / "data/mail.db-wal", "");
    for (const auto& e : fs::recursive_directory_iterator(root / "data"))
        fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
    for (const fs::path& dir : {root / "data", root / "msproxy"}) fs::permissions(dir, fs::perms(0755));
    fs::permissions(root / "msproxy/lantrove.log", fs::perms(0644));
    run({"--job", "nosuch"});
    ::umask(old_umask);
    for (const fs::path& dir : {root / "data", root / "data/backups", root / "msproxy"})
        EXPECT_EQ(mode_of(dir), 0700) << dir;
    for (const fs::path& file : {root / "data/mail.db", root / "data/mail.db-wal", archives[0],
                                 root / "msproxy/lantrove.log"})
        EXPECT_EQ(mode_of(file), 0600) << file;
}

TEST_F(Launcher, BrokenEnvAndConfigNeverCrash) {
    write_file(root / ".env", "\xEF\xBB\xBFnot a pair\r\n=\r\nQUENBY_PW_X=dpapi:@@@\r\n\"quoted\"=1\r\n");
    write_file(root / "config/settings.yaml", "dashboard: [\n");
    auto r = run({"--job", "poll"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("config/settings.yaml: "), std::string::npos) << r.err;  // the poll names the broken file
    EXPECT_EQ(r.err.find("Segmentation"), std::string::npos);
}

}  // namespace
