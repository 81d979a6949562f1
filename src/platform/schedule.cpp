/*
 * Installs recurring tasks and log-on autostart entries for the current user. install_tasks asks
 * whether a systemd user manager answers. If so, it writes a .service and .timer pair per task and
 * enables the timers. If not, it rewrites the crontab, replacing the lines tagged with a per-task
 * marker and keeping every other line. External commands go through run, which maps a spawn
 * failure to exit code 127 and a time-out to ScheduleError. Text bound for a unit file, crontab
 * line or desktop entry is escaped for that format, and files are written through a temporary file
 * and a rename.
 */
#include "platform/schedule.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "platform/process.h"

namespace ostrel::platform {
namespace fs = std::filesystem;
namespace {

// For commands that change state (crontab install, daemon-reload, enable); queries use the shorter
// limit.
constexpr std::chrono::seconds kCreateLimit{30};
constexpr std::chrono::seconds kQueryLimit{20};
// Appended to each cron line written here. The leading space and the task name after the colon let
// has_marker tell one task's line from any other.
constexpr std::string_view kCronMarker = " # ostrel-task:";

// Returns an empty string for input that is all whitespace, where find_first_not_of gives npos.
std::string trimmed(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

// A command that cannot be started comes back as rc 127 with the spawn error in err, so callers
// handle it like a command that failed. Only a time-out throws.
Captured run(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    std::string error;
    auto r = run_captured(argv, {}, limit, 65536, &error);
    if (!r) {
        Captured failed;
        failed.rc = 127;
        failed.err = error;
        return failed;
    }
    // The message names the program and its first argument, for example "systemctl --user did not
    // answer in time".
    if (r->timed_out) throw ScheduleError(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " did not answer in time");
    return *r;
}

// Prefers stdout and falls back to stderr, so a message printed only on stderr still reaches the
// outcome.
std::string said(const Captured& c) {
    std::string out = trimmed(c.out);
    return out.empty() ? trimmed(c.err) : out;
}

// "7:05" -> "07:05"; nothing for anything that is not a time of day (the
// value comes from settings.yaml and must not reach a unit file or crontab as it is).
std::optional<std::pair<int, int>> parse_time(const std::string& text) {
    // Takes one or two hour digits and exactly two minute digits. "7:05" and "07:05" both give (7,
    // 5); "705", ":05", "123:00" and "7:5" are rejected.
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 2 || text.size() - colon - 1 != 2) return std::nullopt;
    // Every character other than the first colon must be a digit, so a second colon fails here and
    // stoi below sees only digits.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != colon && (text[i] < '0' || text[i] > '9')) return std::nullopt;
    const int h = std::stoi(text.substr(0, colon));
    const int m = std::stoi(text.substr(colon + 1));
    // Values cannot be negative; for example "24:00" and "12:60" are rejected.
    if (h > 23 || m > 59) return std::nullopt;
    return std::make_pair(h, m);
}

// Zero-pads to two digits for OnCalendar: 7 becomes "07".
std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

fs::path unit_dir() { return config_home() / "systemd" / "user"; }

// systemd unit value: specifiers and variables expand, so '%' and '$' are doubled.
std::string unit_escape(std::string_view s) {
    // For example "50%" becomes "50%%" and "$HOME" becomes "$$HOME".
    std::string out;
    for (char c : s) {
        if (c == '%') out += "%%";
        else if (c == '$') out += "$$";
        else out += c;
    }
    return out;
}

// Quotes one ExecStart argument. Specifier escaping comes first, then quote and backslash get a
// backslash, a newline becomes \n, and the result is wrapped in double quotes, so a"b becomes
// "a\"b".
std::string exec_quote(std::string_view arg) {
    std::string out = "\"";
    for (char c : unit_escape(arg)) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Single-quotes one argument for the shell that runs the cron line; an embedded quote closes,
// escapes and reopens, so it's becomes 'it'\''s'.
std::string shell_quote(std::string_view arg) {
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'') out += "'\\''";
        else if (c == '%') out += "\\%";  // cron turns a bare % into a line break
        else out += c;
    }
    return out + "'";
}

// Desktop Entry string value escaping.
std::string desktop_value(std::string_view s) {
    // Backslash and the three control characters become two-character escapes; everything else
    // passes unchanged.
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

// One Exec argument by the Desktop Entry quoting rules.
std::string desktop_arg(std::string_view arg) {
    // An empty argument, or one holding any of these characters, is double-quoted; any other
    // argument is left bare.
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
    if (quote) out += '"';
    for (char c : arg) {
        // Doubled whether quoted or bare, so it is never taken for an Exec field code.
        if (c == '%') {
            out += "%%";
            continue;
        }
        // Inside quotes these four characters get a backslash: a$b becomes "a\$b".
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

// Writes to path plus ".tmp" and renames it over path, so readers see either the old or the new
// content. A failed flush throws runtime_error; create_directories and rename throw
// filesystem_error.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
        if (!f.flush()) throw std::runtime_error("cannot write " + path.string());
    }
    fs::rename(tmp, path);
}

// For example "ostrel-poll" gives " # ostrel-task:ostrel-poll".
std::string marker(const std::string& name) { return std::string(kCronMarker) + name; }

// Matches a marker only at the end of the trimmed line. With names {"ostrel-poll"}, a line ending
// in "# ostrel-task:ostrel-poll" matches, but one ending in "# ostrel-task:ostrel-poll2" does not.
bool has_marker(std::string_view line, const std::vector<std::string>& names) {
    const std::string t = trimmed(line);
    for (const auto& n : names) {
        const std::string m = marker(n);
        if (t.size() >= m.size() && t.compare(t.size() - m.size(), m.size(), m) == 0) return true;
    }
    return false;
}

// The current crontab; empty when the user has none. Throws when it exists but cannot be read
// (writing then would lose the user's own lines).
std::string read_crontab() {
    // crontab -l exits non-zero both when the user has no table and on real errors, so its stderr
    // text tells the two apart. A spawn failure (rc 127) ends in the throw.
    const Captured c = run({"crontab", "-l"}, kQueryLimit);
    if (c.rc == 0) return c.out;
    if (c.err.find("no crontab") != std::string::npos) return {};
    throw std::runtime_error("crontab -l failed: " + said(c));
}

std::vector<TaskOutcome> install_cron(const std::vector<ScheduledTask>& tasks, const std::vector<std::string>& legacy,
                                      const fs::path& workdir) {
    // Lines for both legacy and current names are stripped, so renamed tasks leave no stale lines
    // and reinstalling adds no duplicates.
    std::vector<std::string> ours = legacy;
    for (const auto& t : tasks) ours.push_back(t.name);
    std::vector<TaskOutcome> outcomes(tasks.size());
    std::string current;
    try {
        current = read_crontab();
    } catch (const std::runtime_error& e) {
        // Nothing is written when the crontab cannot be read; every outcome carries the reason and
        // keeps ok false.
        for (auto& o : outcomes) o.output = e.what();
        return outcomes;
    }
    std::string next;
    std::istringstream lines(current);
    // Lines are rejoined with "\n", so a last line without a newline gains one.
    for (std::string line; std::getline(lines, line);)
        if (!has_marker(line, ours)) next += line + "\n";
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        try {
            // A task with an invalid daily_at keeps its reason in its outcome and gets no line;
            // the other tasks are still added.
            next += crontab_line(tasks[i], workdir) + "\n";
        } catch (const std::invalid_argument& e) {
            outcomes[i].output = tasks[i].name + ": " + e.what();
        }
    }
    // The process id in the name keeps two processes from sharing this file.
    const fs::path file = fs::temp_directory_path() / ("ostrel-crontab-" + std::to_string(::getpid()));
    write_text(file, next);
    // crontab replaces the whole table with the file's content; every task takes its outcome from
    // this one result.
    const Captured c = run({"crontab", file.string()}, kCreateLimit);
    std::error_code ec;
    fs::remove(file, ec);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        // Tasks already rejected for their time keep that message and ok false.
        if (!outcomes[i].output.empty()) continue;
        outcomes[i].ok = c.rc == 0;
        outcomes[i].output = c.rc == 0 ? tasks[i].name + " added to crontab" : said(c);
    }
    return outcomes;
}

std::vector<TaskOutcome> install_systemd(const std::vector<ScheduledTask>& tasks,
                                         const std::vector<std::string>& legacy, const fs::path& workdir) {
    // A legacy task is handled only when its timer file exists. It is then disabled (result
    // ignored) and both of its unit files are removed.
    for (const auto& name : legacy) {
        const fs::path timer = unit_dir() / (name + ".timer");
        std::error_code ec;
        if (!fs::exists(timer, ec)) continue;
        run({"systemctl", "--user", "disable", "--now", name + ".timer"}, kQueryLimit);
        fs::remove(timer, ec);
        fs::remove(unit_dir() / (name + ".service"), ec);
    }
    std::vector<TaskOutcome> outcomes(tasks.size());
    // Marks the tasks whose two files were both written; only those are enabled below.
    std::vector<bool> written(tasks.size(), false);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        try {
            // The timer text is built first, so an invalid time throws before any file for that
            // task is written.
            const std::string timer = timer_unit(tasks[i]);
            write_text(unit_dir() / (tasks[i].name + ".service"), service_unit(tasks[i], workdir));
            write_text(unit_dir() / (tasks[i].name + ".timer"), timer);
            written[i] = true;
        } catch (const std::exception& e) {
            outcomes[i].output = tasks[i].name + ": " + e.what();
        }
    }
    // One reload after all writes lets systemd see the new and changed units before they are
    // enabled; its result is ignored.
    run({"systemctl", "--user", "daemon-reload"}, kCreateLimit);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (!written[i]) continue;
        // --now also starts the timer at once, not only at the next log-on.
        const Captured c = run({"systemctl", "--user", "enable", "--now", tasks[i].name + ".timer"}, kCreateLimit);
        outcomes[i].ok = c.rc == 0;
        outcomes[i].output = said(c);
        // When systemctl prints nothing, a default message is used instead.
        if (outcomes[i].output.empty()) outcomes[i].output = tasks[i].name + " enabled";
    }
    return outcomes;
}

}  // namespace

// XDG_CONFIG_HOME counts only when it starts with '/'. Otherwise the result is $HOME/.config, or
// "/.config" when HOME is unset or empty.
fs::path config_home() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return xdg;
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".config";
}

// A time-out counts as unavailable, and so does a systemctl that cannot be started (rc 127).
bool user_systemd_available() {
    try {
        return run({"systemctl", "--user", "show-environment"}, kQueryLimit).rc == 0;
    } catch (const ScheduleError&) {
        return false;
    }
}

// Command {"/opt/o bin/ostrel", "--poll"} gives ExecStart="/opt/o bin/ostrel" "--poll".
std::string service_unit(const ScheduledTask& task, const fs::path& workdir) {
    std::string exec;
    for (const auto& a : task.command) exec += (exec.empty() ? "" : " ") + exec_quote(a);
    return "[Unit]\nDescription=Ostrel " + task.name + "\n\n[Service]\nType=oneshot\nWorkingDirectory=" +
           unit_escape(workdir.string()) + "\nExecStart=" + exec + "\n";
}

// Without daily_at, OnCalendar is "*:0/15", every 15 minutes; "7:05" gives "*-*-* 07:05:00".
// Persistent=true runs a missed trigger when the timer is next active.
std::string timer_unit(const ScheduledTask& task) {
    std::string when = "*:0/15";
    if (task.daily_at) {
        auto t = parse_time(*task.daily_at);
        if (!t) throw std::invalid_argument("'" + *task.daily_at + "' is not a time of day (HH:MM)");
        when = "*-*-* " + two(t->first) + ":" + two(t->second) + ":00";
    }
    return "[Unit]\nDescription=Ostrel " + task.name + " schedule\n\n[Timer]\nOnCalendar=" + when +
           "\nPersistent=true\nUnit=" + task.name + ".service\n\n[Install]\nWantedBy=timers.target\n";
}

// Cron takes minute before hour, so "7:05" gives "5 7 * * *". A whole line reads, for example: 5 7
// * * * cd '/w' && '/bin/x' # ostrel-task:name.
std::string crontab_line(const ScheduledTask& task, const fs::path& workdir) {
    std::string when = "*/15 * * * *";
    if (task.daily_at) {
        auto t = parse_time(*task.daily_at);
        if (!t) throw std::invalid_argument("'" + *task.daily_at + "' is not a time of day (HH:MM)");
        when = std::to_string(t->second) + " " + std::to_string(t->first) + " * * *";
    }
    std::string cmd = "cd " + shell_quote(workdir.string()) + " &&";
    for (const auto& a : task.command) cmd += " " + shell_quote(a);
    return when + " " + cmd + marker(task.name);
}

// systemd is used whenever it answers; legacy names are cleaned up only in the scheduler that gets
// chosen.
std::vector<TaskOutcome> install_tasks(const std::vector<ScheduledTask>& tasks,
                                       const std::vector<std::string>& legacy_names, const fs::path& workdir) {
    if (user_systemd_available()) return install_systemd(tasks, legacy_names, workdir);
    return install_cron(tasks, legacy_names, workdir);
}

// Under systemd a name counts when `is-enabled` exits 0 for its timer. Under cron it counts when
// any line carries its marker. Names keep their given order.
std::vector<std::string> installed_tasks(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    if (user_systemd_available()) {
        for (const auto& n : names)
            if (run({"systemctl", "--user", "is-enabled", n + ".timer"}, kQueryLimit).rc == 0) out.push_back(n);
        return out;
    }
    const std::string tab = read_crontab();
    for (const auto& n : names) {
        std::istringstream lines(tab);
        for (std::string line; std::getline(lines, line);)
            if (has_marker(line, {n})) {
                out.push_back(n);
                break;
            }
    }
    return out;
}

// With XDG_CONFIG_HOME unset and name "ostrel", this is ~/.config/autostart/ostrel.desktop.
fs::path autostart_file(const std::string& name) { return config_home() / "autostart" / (name + ".desktop"); }

// Each argument goes through desktop_arg, then the joined Exec line goes through desktop_value,
// which doubles the backslashes desktop_arg added. So a$b is stored as "a\\$b". NoDisplay keeps
// the entry out of menus.
std::string autostart_entry(const std::string& title, const std::vector<std::string>& command, const fs::path& workdir) {
    std::string exec;
    for (const auto& a : command) exec += (exec.empty() ? "" : " ") + desktop_arg(a);
    return "[Desktop Entry]\nType=Application\nName=" + desktop_value(title) + "\nExec=" + desktop_value(exec) +
           "\nPath=" + desktop_value(workdir.string()) + "\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
}

void write_autostart(const std::string& name, const std::string& title, const std::vector<std::string>& command,
                     const fs::path& workdir) {
    // Goes through write_text, so a half-written entry is never in place.
    write_text(autostart_file(name), autostart_entry(title, command, workdir));
}

}  // namespace ostrel::platform
