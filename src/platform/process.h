// Process operations: detached start, liveness, killing a port's listener,
// waiting for a process that is not our child. Nothing outside src/platform
// forks, signals or reads /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

// Absolute path of the running executable.
std::filesystem::path self_exe();

// Variables for which `is_private` is true are left out of the environment
// of every process started here (the configuration layer installs its rule
// for secrets when it loads them). Without a rule, children inherit all.
using EnvFilter = bool (*)(std::string_view name);
void set_child_env_filter(EnvFilter is_private);

// Starts argv detached: its own session, stdin from /dev/null, stdout and
// stderr appended to output_file, no other descriptors inherited, the
// environment without private variables (set_child_env_filter), not our
// child (no zombie to reap). Returns its pid, or nullopt with the reason in
// *error when it could not be started (exec failure included).
std::optional<pid_t> spawn_detached(const std::vector<std::string>& argv,
                                    const std::filesystem::path& output_file,
                                    const std::filesystem::path& cwd = {},
                                    std::string* error = nullptr);

// True while the process exists; a zombie counts as gone.
bool pid_exists(pid_t pid);

// Kills (SIGKILL) whatever process listens in TCP LISTEN state on exactly
// host:port (an IPv4 or IPv6 literal). Returns the pids that were signalled.
std::vector<pid_t> kill_port_listener(const std::string& host, int port);

// Asks whatever listens on exactly host:port to end (SIGTERM) and kills
// (SIGKILL) what still runs after `grace`. Returns the pids that were signalled.
std::vector<pid_t> end_port_listener(const std::string& host, int port, std::chrono::milliseconds grace);

// Pids listening on host:port, without touching them.
std::vector<pid_t> port_listeners(const std::string& host, int port);

// Polls every 100 ms until pid is gone; false when it still runs at the limit.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

// Ends this process at once, without running destructors or atexit handlers.
[[noreturn]] void exit_now(int code);

// A finished run of a command started by run_captured.
struct Captured {
    int rc = -1;             // exit status; 128 + signal when a signal ended it
    std::string out;         // standard output (the last max_bytes of it)
    std::string err;         // standard error (the last max_bytes of it)
    bool timed_out = false;  // the time limit ended it (its process group was killed)
};

// Runs argv (looked up on PATH) in its own process group, stdin from
// /dev/null, the environment without private variables, and waits for it,
// capturing both outputs. Past `limit` the whole group is killed. nullopt
// with the reason in *error when it cannot be started at all.
std::optional<Captured> run_captured(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                                     std::chrono::milliseconds limit, std::size_t max_bytes = 65536,
                                     std::string* error = nullptr);

// Opens an address in the user's browser (xdg-open, detached). Failures are
// returned, never thrown: a headless machine simply has no browser.
bool open_in_browser(const std::string& url, std::string* error = nullptr);

}  // namespace ostrel::platform
