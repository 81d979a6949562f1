// Process-wide proxy log. Every line is echoed to standard output when it
// passes the level, and handed to one destination: a rotating file when a
// log file is named, otherwise the system log (/dev/log) or standard error.
// The file's line format is read by the proxy manager, so keep it stable:
// every message is one line (control characters in it are escaped).
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace lantrove {

inline constexpr std::string_view APP_NAME = "Lantrove";

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40 };

// "lantrove.log" that rolls over to "lantrove.log.1" .. ".N" before a line
// would take it to max_bytes or more. Not thread-safe on its own; Log locks.
class RotatingFile {
  public:
    RotatingFile(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count);
    void write_line(std::string_view line);
    const std::filesystem::path& path() const { return path_; }

  private:
    void roll_over();
    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int backup_count_;
};

class Log {
  public:
    static constexpr std::string_view LOGGER_NAME = "lantrove";
    static constexpr std::uintmax_t MAX_LOG_SIZE = 33554432;
    static constexpr int MAX_LOG_FILES = 10;
    static constexpr std::size_t SYSLOG_MESSAGE_LIMIT = 2048;

    // With a path: rotating file. Without: syslog at /dev/log, else stderr.
    // The size limits are parameters only so tests need not write 32 MiB.
    static void initialise(std::optional<std::filesystem::path> log_file = std::nullopt,
                           std::uintmax_t max_bytes = MAX_LOG_SIZE, int backup_count = MAX_LOG_FILES);
    static LogLevel get_level();
    static void set_level(LogLevel level);
    // Program file name quoted in the syslog over-length note.
    static void set_program_name(std::string name);

    template <class... Args>
    static void debug(const Args&... args) {
        write(LogLevel::debug, join(args...));
    }
    template <class... Args>
    static void info(const Args&... args) {
        write(LogLevel::info, join(args...));
    }
    template <class... Args>
    static void error(const Args&... args) {
        write(LogLevel::error, join(args...));
    }

    // A user name as log lines show it: backslash, spaces and control characters
    // as \\, \x20 and the like. A mail client chooses its user name freely, and
    // the proxy manager trusts lines of this log that announce a sign-in
    // address: such a name can neither start a line of its own nor carry the
    // words of one of the proxy's messages. Ordinary addresses pass unchanged.
    static std::string escape_user_name(std::string_view name);

    static std::string error_string(const std::exception& error);
    static std::string error_string(std::exception_ptr error);
    static std::string format_host_port(std::string_view host, int port);
    // Kind (type name) and message of the exception being handled, or two empty texts.
    static std::pair<std::string, std::string> get_last_error();

    // A message cut for syslog, with the over-length note; unchanged when short enough.
    static std::string shorten_for_syslog(const std::string& message, std::string_view program_name);

    template <class... Args>
    static std::string join(const Args&... args) {
        std::ostringstream out;
        out << std::boolalpha;
        bool first = true;
        ((out << (first ? "" : " ") << args, first = false), ...);
        return out.str();
    }

  private:
    static void write(LogLevel level, const std::string& message);
};

}  // namespace lantrove
