// The schedule and autostart files, installed against stand-in `systemctl`
// and `crontab` commands on PATH (scripts that record their arguments), never
// the real user's. Unit files are checked with systemd-analyze, autostart
// entries with desktop-file-validate, where those tools are installed.
#include "platform/schedule.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include "support.h"

namespace {
using namespace ostrel::platform;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// systemctl: answers --user only when FAKE_SYSTEMD=up; "enable --now X" marks X enabled.
constexpr const char* kSystemctl = R"(#!/bin/sh
echo "$*" >> "$FAKE_LOG"
[ "$FAKE_SYSTEMD" = up ] || { echo "Failed to connect to bus: No medium found" >&2; exit 1; }
case "$2" in
  enable) echo "$4" >> "$FAKE_DIR/enabled"; echo "Created symlink $4" >&2 ;;
  is-enabled) grep -qx "$3" "$FAKE_DIR/enabled" 2>/dev/null || exit 1 ;;
esac
exit 0
)";
// crontab: -l prints the stored table (or "no crontab"); a file argument replaces it.
constexpr const char* kCrontab = R"(#!/bin/sh
echo "crontab $*" >> "$FAKE_LOG"
if [ "$1" = -l ]; then
  [ -f "$FAKE_DIR/tab" ] || { echo "no crontab for tester" >&2; exit 1; }
  cat "$FAKE_DIR/tab"; exit 0
fi
cp "$1" "$FAKE_DIR/tab"
)";

// Each test gets its own temp tree: a bin folder whose systemctl and crontab scripts log their
// arguments to FAKE_LOG and keep state in FAKE_DIR, and an XDG_CONFIG_HOME under the temp dir so
// unit and autostart files land there.
class Schedule : public ::testing::Test {
  protected:
    testsupport::TempDir tmp{"ostrel-schedule"};
    fs::path bin = tmp.path() / "bin";
    fs::path root = tmp.path() / "My Ostrel";  // a blank in the install folder
    testsupport::EnvGuard config{"XDG_CONFIG_HOME", (tmp.path() / "config").string()};
    testsupport::EnvGuard log{"FAKE_LOG", (tmp.path() / "calls.log").string()};
    testsupport::EnvGuard dir{"FAKE_DIR", tmp.path().string()};
    // These are optional so they can be set later: PATH once SetUp has written the scripts, and
    // FAKE_SYSTEMD by systemd_up, where emplace replaces any earlier value.
    std::optional<testsupport::EnvGuard> path;
    std::optional<testsupport::EnvGuard> systemd;

    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(root);
        // Mode 0755 makes the scripts executable so a PATH lookup can run them.
        for (auto [name, text] : {std::pair{"systemctl", kSystemctl}, std::pair{"crontab", kCrontab}}) {
            testsupport::write_file(bin / name, text);
            ::chmod((bin / name).c_str(), 0755);
        }
        // bin comes first so these scripts are found before any real systemctl or crontab in
        // /usr/bin or /bin.
        path.emplace("PATH", bin.string() + ":/usr/bin:/bin");
    }
    // With down, the systemctl script fails every call as if no user bus were reachable, which
    // sends install_tasks to crontab.
    void systemd_up(bool up) { systemd.emplace("FAKE_SYSTEMD", up ? "up" : "down"); }
    // The untimed task runs every 15 minutes under both backends; pm lets a test pass a malformed
    // time for the third task.
    std::vector<ScheduledTask> tasks(const std::string& pm = "18:00") {
        const std::string exe = (root / "ostrel").string();
        return {{"ostrel-poll", {exe, "--job", "poll"}, std::nullopt},
                {"ostrel-digest-am", {exe, "--job", "digest"}, "7:30"},
                {"ostrel-digest-pm", {exe, "--job", "digest"}, pm}};
    }
    std::string calls() { return testsupport::read_file(tmp.path() / "calls.log"); }
};

// The second argument of install_tasks lists old task names: quenby-poll.timer is disabled and its
// file deleted, and each new task gets a .timer and a .service that are enabled.
TEST_F(Schedule, SystemdTimersAreWrittenEnabledAndListed) {
    systemd_up(true);
    const fs::path units = tmp.path() / "config/systemd/user";
    fs::create_directories(units);
    testsupport::write_file(units / "quenby-poll.timer", "[Timer]\nOnCalendar=hourly\n");
    const auto out = install_tasks(tasks(), {"quenby-poll", "quenby-digest"}, root);
    ASSERT_EQ(out.size(), 3u);
    for (const auto& o : out) EXPECT_TRUE(o.ok) << o.output;
    EXPECT_FALSE(fs::exists(units / "quenby-poll.timer"));
    EXPECT_THAT(calls(), HasSubstr("--user disable --now quenby-poll.timer"));
    EXPECT_THAT(calls(), HasSubstr("--user enable --now ostrel-digest-pm.timer"));

    const std::string am = testsupport::read_file(units / "ostrel-digest-am.timer");
    // 7:30 is written zero-padded as 07:30:00, and Persistent=true makes systemd run a missed
    // event at the next start.
    EXPECT_THAT(am, HasSubstr("OnCalendar=*-*-* 07:30:00\nPersistent=true\n"));
    EXPECT_THAT(testsupport::read_file(units / "ostrel-poll.timer"), HasSubstr("OnCalendar=*:0/15\n"));
    const std::string service = testsupport::read_file(units / "ostrel-poll.service");
    // Each argument is double-quoted in ExecStart, so the blank in My Ostrel stays inside the
    // program path.
    EXPECT_THAT(service, HasSubstr("ExecStart=\"" + (root / "ostrel").string() + "\" \"--job\" \"poll\"\n"));
    EXPECT_THAT(service, HasSubstr("WorkingDirectory=" + root.string() + "\n"));

    // Only names that are installed come back, in the order asked; other was never installed.
    EXPECT_EQ(installed_tasks({"ostrel-poll", "ostrel-digest-am", "ostrel-digest-pm", "other"}),
              (std::vector<std::string>{"ostrel-poll", "ostrel-digest-am", "ostrel-digest-pm"}));

    // systemd's own checker accepts what was written (it wants the program to exist).
    if (fs::exists("/usr/bin/systemd-analyze")) {
        testsupport::write_file(root / "ostrel", "#!/bin/sh\n");
        ::chmod((root / "ostrel").c_str(), 0755);
        std::vector<std::string> argv = {"/usr/bin/systemd-analyze", "verify", "--man=no"};
        for (const char* n : {"ostrel-poll", "ostrel-digest-am", "ostrel-digest-pm"}) {
            argv.push_back((units / (std::string(n) + ".timer")).string());
            argv.push_back((units / (std::string(n) + ".service")).string());
        }
        auto r = testsupport::run_process(argv);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // An empty stderr means verify raised no warnings either.
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Schedule, TimesThatAreNotTimesOfDayNeverReachAFile) {
    systemd_up(true);
    // The newline would put a second directive into the unit, so the time is refused and no file
    // is written.
    const auto out = install_tasks(tasks("18:00\nExecStartPre=/bin/false"), {}, root);
    // Each task has its own result: the first still installs while only the third fails.
    EXPECT_TRUE(out[0].ok);
    EXPECT_FALSE(out[2].ok);
    EXPECT_THAT(out[2].output, HasSubstr("is not a time of day"));
    EXPECT_FALSE(fs::exists(tmp.path() / "config/systemd/user/ostrel-digest-pm.timer"));
}

TEST_F(Schedule, CrontabFallBackReplacesOnlyItsOwnLines) {
    systemd_up(false);
    // The table holds foreign lines, one tagged with the old name and a stale one tagged
    // ostrel-poll; only lines with an ostrel-task tag belong to install_tasks.
    testsupport::write_file(tmp.path() / "tab",
                            "MAILTO=me\n0 3 * * * /usr/bin/backup --all\n"
                            "*/5 * * * * old --job poll # ostrel-task:quenby-poll\n"
                            "1 1 * * * stale # ostrel-task:ostrel-poll\n");
    const auto out = install_tasks(tasks(), {"quenby-poll"}, root);
    for (const auto& o : out) EXPECT_TRUE(o.ok) << o.output;
    const std::string tab = testsupport::read_file(tmp.path() / "tab");
    EXPECT_THAT(tab, HasSubstr("MAILTO=me\n0 3 * * * /usr/bin/backup --all\n"));
    EXPECT_THAT(tab, Not(HasSubstr("quenby-poll")));
    EXPECT_THAT(tab, Not(HasSubstr("stale")));
    EXPECT_THAT(tab, HasSubstr("*/15 * * * * cd '" + root.string() + "' && '" + (root / "ostrel").string() +
                               "' '--job' 'poll' # ostrel-task:ostrel-poll\n"));
    // 7:30 becomes minute 30, hour 7.
    EXPECT_THAT(tab, HasSubstr("30 7 * * * cd "));
    EXPECT_EQ(installed_tasks({"ostrel-poll", "ostrel-digest-pm", "gone"}),
              (std::vector<std::string>{"ostrel-poll", "ostrel-digest-pm"}));
    // Installing again keeps one line per task.
    (void)install_tasks(tasks(), {}, root);
    const std::string again = testsupport::read_file(tmp.path() / "tab");
    // find and rfind meet only if the tag occurs once, so the second install replaced its line.
    EXPECT_EQ(again.find("ostrel-task:ostrel-poll"), again.rfind("ostrel-task:ostrel-poll"));
}

TEST_F(Schedule, CrontabThatCannotBeReadIsNotOverwritten) {
    systemd_up(false);
    // The crontab script now fails every call, -l included.
    testsupport::write_file(bin / "crontab", "#!/bin/sh\necho 'crontab: permission denied' >&2\nexit 1\n");
    const auto out = install_tasks(tasks(), {}, root);
    EXPECT_FALSE(out[0].ok);
    EXPECT_THAT(out[0].output, HasSubstr("permission denied"));
    // An unreadable table makes installed_tasks throw rather than report that nothing is
    // installed.
    EXPECT_THROW(installed_tasks({"ostrel-poll"}), std::runtime_error);
}

// For /home/x$y\z the quoted form is x\$y\\z, and escaping as a string doubles each backslash to
// x\\$y\\\\z; a percent sign is doubled wherever it stands.
TEST_F(Schedule, AutostartEntriesQuoteByTheDesktopEntryRules) {
    struct Case {
        std::string exe, exec;
    } cases[] = {
        {"/opt/ostrel/ostrel", "Exec=/opt/ostrel/ostrel --serve\n"},
        {"/home/a b/ostrel", "Exec=\"/home/a b/ostrel\" --serve\n"},
        // "$" and "\" are escaped inside quotes, and the backslash once more as a string value.
        {"/home/x$y\\z/ostrel", "Exec=\"/home/x\\\\$y\\\\\\\\z/ostrel\" --serve\n"},
        {"/home/100%/ostrel", "Exec=/home/100%%/ostrel --serve\n"},
    };
    for (const auto& c : cases) {
        const std::string entry = autostart_entry("Ostrel dashboard", {c.exe, "--serve"}, "/home/a b");
        EXPECT_THAT(entry, HasSubstr(c.exec)) << c.exe;
        // The lines after Exec come in this fixed order, and Path keeps its blank unquoted.
        EXPECT_THAT(entry, HasSubstr("\nPath=/home/a b\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n"));
    }
    // The file lands in $XDG_CONFIG_HOME/autostart as <id>.desktop, the same path autostart_file
    // reports.
    write_autostart("ostrel-dashboard", "Ostrel dashboard", {"/home/a b/ostrel", "--serve"}, root);
    const fs::path file = tmp.path() / "config/autostart/ostrel-dashboard.desktop";
    ASSERT_EQ(autostart_file("ostrel-dashboard"), file);
    if (fs::exists("/usr/bin/desktop-file-validate")) {
        auto r = testsupport::run_process({"/usr/bin/desktop-file-validate", file.string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The validator must print nothing, so warnings fail the test too.
        EXPECT_EQ(r.out + r.err, "");
    }
}

}  // namespace
