// Small helpers shared by the test suites: temp folders, files, child processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "ostrel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

  private:
    fs::path path_;
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& content);

// Sets (or with nullopt, unsets) an environment variable for one scope.
class EnvGuard {
  public:
    EnvGuard(std::string name, std::optional<std::string> value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

struct ProcResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // stdout
    std::string err;  // stderr
};

// Runs argv[0] with the arguments, the given extra environment and working
// folder, waiting at most timeout_s seconds (then SIGKILL, status 137).
ProcResult run_process(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env = {},
                       const fs::path& cwd = {}, int timeout_s = 60);

// A program running in the background, its output appended to a file; ended
// by SIGTERM (SIGKILL after 10 s) at stop() or destruction, and by SIGTERM if
// the test process dies first.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const fs::path& output, const fs::path& cwd = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    int pid() const { return pid_; }
    bool running();
    // The exit status (128 + signal when killed).
    int stop();

  private:
    int pid_ = -1;
    int status_ = -1;
};

// TCP ports on 127.0.0.1 that were free a moment ago (bound, read, released),
// distinct, from outside the range the kernel gives outgoing connections.
std::vector<std::uint16_t> free_loopback_ports(int n);
int free_loopback_port();

// The build folder holding the executables under test (build/ or build-asan/).
fs::path bin_dir();
fs::path source_dir();

// Copies build/ostrel into a fresh folder, so the copy's folder is its ROOT.
fs::path install_copy(const fs::path& folder);

}  // namespace testsupport
