// The user's own task schedule and log-on autostart on Linux: systemd user
// timers (a .service and a .timer per task under $XDG_CONFIG_HOME/systemd/user),
// or, where `systemctl --user` cannot be reached, one marked line per task in
// the user's crontab (other lines are never touched); XDG autostart entries
// under $XDG_CONFIG_HOME/autostart. `systemctl` and `crontab` are found on PATH.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::platform {

// A scheduler command that did not end within its time limit.
class ScheduleError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ScheduledTask {
    std::string name;                   // "ostrel-poll"
    std::vector<std::string> command;   // program and arguments
    std::optional<std::string> daily_at;  // "HH:MM"; nothing: every 15 minutes
};

struct TaskOutcome {
    bool ok = false;
    std::string output;  // what the scheduler said, trimmed
};

// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path config_home();

// `systemctl --user` answers (a user manager is running for this session).
bool user_systemd_available();

// Removes the legacy tasks (results ignored), then creates or replaces every
// task, run in `workdir`. One outcome per task, in order. A task whose time is
// not a valid HH:MM is not installed (its outcome says why). Throws
// ScheduleError when a scheduler command hangs past its limit.
std::vector<TaskOutcome> install_tasks(const std::vector<ScheduledTask>& tasks,
                                       const std::vector<std::string>& legacy_names,
                                       const std::filesystem::path& workdir);

// The names of `names` that are installed, in order. Throws ScheduleError
// (time-out) or std::runtime_error (crontab unreadable).
std::vector<std::string> installed_tasks(const std::vector<std::string>& names);

// The unit files and the crontab line of a task (exposed for tests).
std::string service_unit(const ScheduledTask& task, const std::filesystem::path& workdir);
std::string timer_unit(const ScheduledTask& task);
std::string crontab_line(const ScheduledTask& task, const std::filesystem::path& workdir);

// Autostart entries: $XDG_CONFIG_HOME/autostart/<name>.desktop.
std::filesystem::path autostart_file(const std::string& name);
void write_autostart(const std::string& name, const std::string& title, const std::vector<std::string>& command,
                     const std::filesystem::path& workdir);
std::string autostart_entry(const std::string& title, const std::vector<std::string>& command,
                            const std::filesystem::path& workdir);

}  // namespace ostrel::platform
