// Proxy log destinations and formats.
#include "lantrove/log.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

namespace lantrove {
namespace {

// Where Log::write sends each message after echoing it to standard output; Log::initialise picks
// one on each call.
enum class Destination { file, syslog, standard_error };

// Process-wide logging settings. The level is atomic so Log::write can filter without taking the
// mutex. Destination, file, program_name and syslog_open are read and changed only under the
// mutex.
struct LogState {
    std::mutex mutex;
    std::atomic<LogLevel> level{LogLevel::info};
    Destination destination = Destination::standard_error;
    std::unique_ptr<RotatingFile> file;
    std::string program_name = "lantrove";
    bool syslog_open = false;
};

// A function-local static, so the state is built on first use, whatever order static objects in
// other files are initialised in.
LogState& state() {
    static LogState s;
    return s;
}

// Formats the current local time as "YYYY-MM-DD HH:MM:SS", optionally followed by a comma and
// milliseconds: 12345 ms since the epoch adds ",345". localtime_r keeps concurrent callers from
// sharing one static tm.
std::string local_time(bool with_millis) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    if (!with_millis) return buf;
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return fmt::format("{},{:03d}", buf, static_cast<int>(millis));
}

// Maps the proxy's four levels onto syslog priorities; any other value is sent as LOG_INFO.
int syslog_priority(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return LOG_DEBUG;
        case LogLevel::info:
            return LOG_INFO;
        case LogLevel::warning:
            return LOG_WARNING;
        case LogLevel::error:
            return LOG_ERR;
    }
    return LOG_INFO;
}

// Writes one byte in visible form: CR, LF and tab as \r, \n and \t, and anything else as \x plus
// two lowercase hex digits, so 0x1b becomes "\x1b" and a space becomes "\x20".
void append_escaped(std::string& out, unsigned char c) {
    static const char* hex = "0123456789abcdef";
    switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
    }
}

// ASCII C0 controls and DEL only; bytes 0x80 and above pass through, so UTF-8 text is kept.
bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// One message, one line: text from outside (a server's error, a redirect's
// query) cannot begin a line that looks like the proxy's own.
std::string single_line(const std::string& message) {
    // Fast path: a message without control bytes is returned unchanged, with no copy built byte by
    // byte.
    if (std::none_of(message.begin(), message.end(),
                     [](char c) { return is_control(static_cast<unsigned char>(c)); }))
        return message;
    std::string out;
    out.reserve(message.size() + 16);
    for (const unsigned char c : message) {
        if (is_control(c))
            append_escaped(out, c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

// A non-zero demangler status or a null result falls back to the mangled name. The unique_ptr
// releases the demangler's buffer with free.
std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

RotatingFile::RotatingFile(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {}

// Shifts backups from the top down: name.N is deleted first, then N-1 becomes N, and so on, so no
// rename lands on an existing file. With three backups: .3 removed, .2→.3, .1→.2, log→.1. With
// zero backups the log is deleted. Errors land in ec and are ignored, so a failed step does not
// stop logging.
void RotatingFile::roll_over() {
    std::error_code ec;
    auto numbered = [&](int n) { return std::filesystem::path(path_.string() + "." + std::to_string(n)); };
    std::filesystem::remove(numbered(backup_count_), ec);
    for (int n = backup_count_ - 1; n >= 1; --n) {
        if (std::filesystem::exists(numbered(n), ec))
            std::filesystem::rename(numbered(n), numbered(n + 1), ec);
    }
    if (backup_count_ > 0)
        std::filesystem::rename(path_, numbered(1), ec);
    else
        std::filesystem::remove(path_, ec);
}

// Rolls over first when the file would reach max_bytes with this line and its newline. With
// max_bytes 100, a 90-byte file and a 9-byte line, the total is 100, so it rolls. A file whose
// size cannot be read is appended to without rolling. The stream is opened for each line, so a
// removed file is recreated on the next write.
void RotatingFile::write_line(std::string_view line) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    // An empty file is never rolled over, so one huge line cannot churn out empty backups.
    if (!ec && size > 0 && size + line.size() + 1 >= max_bytes_) roll_over();
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << line << '\n';
}

// Replaces any earlier set-up under the mutex. It drops the old file and closes syslog if open. It
// then uses a file when a path is given, else syslog when /dev/log exists, else standard error.
// Each call resets the level to info, so set_level must come afterwards.
void Log::initialise(std::optional<std::filesystem::path> log_file, std::uintmax_t max_bytes,
                     int backup_count) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.file.reset();
    if (s.syslog_open) {
        closelog();
        s.syslog_open = false;
    }
    if (log_file) {
        s.file = std::make_unique<RotatingFile>(*log_file, max_bytes, backup_count);
        s.destination = Destination::file;
    } else {
        struct stat st {};
        if (::stat("/dev/log", &st) == 0) {
            // The ident must outlive openlog; LOGGER_NAME is a literal.
            openlog(LOGGER_NAME.data(), LOG_PID, LOG_USER);
            s.syslog_open = true;
            s.destination = Destination::syslog;
        } else {
            s.destination = Destination::standard_error;
        }
    }
    s.level = LogLevel::info;
}

LogLevel Log::get_level() {
    return state().level.load();
}

void Log::set_level(LogLevel level) {
    state().level = level;
}

void Log::set_program_name(std::string name) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.program_name = std::move(name);
}

// Messages within SYSLOG_MESSAGE_LIMIT pass unchanged. A longer one keeps a prefix that leaves
// room for the logger name, 9 further bytes and the note. The result is therefore shorter than the
// limit by the name's length plus 9. If the note alone is too large, only the note is sent.
std::string Log::shorten_for_syslog(const std::string& message, std::string_view program_name) {
    if (message.size() <= SYSLOG_MESSAGE_LIMIT) return message;
    const std::string note = fmt::format(
        " [ NOTE: message over syslog length limit truncated to {} characters; run `{} --debug` in a "
        "terminal to see the full output ] ",
        SYSLOG_MESSAGE_LIMIT, program_name);
    const std::size_t overhead = LOGGER_NAME.size() + 9 + note.size();
    const std::size_t keep = overhead < SYSLOG_MESSAGE_LIMIT ? SYSLOG_MESSAGE_LIMIT - overhead : 0;
    return message.substr(0, keep) + note;
}

// Doubles backslashes so they cannot be mistaken for escapes, and writes spaces and controls as
// hex. "a b" logs as "a\x20b", so a user name always stays one word.
std::string Log::escape_user_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const unsigned char c : name) {
        if (c == '\\')
            out += "\\\\";
        else if (c == ' ' || is_control(c))
            append_escaped(out, c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

// Messages below the level return before any lock, and collapsing to one line also happens outside
// the lock. Each accepted message goes to standard output with a seconds-resolution time. It then
// goes to the chosen destination while the mutex is still held, so lines from different threads do
// not interleave.
void Log::write(LogLevel level, const std::string& text) {
    auto& s = state();
    if (static_cast<int>(level) < static_cast<int>(s.level.load())) return;
    const std::string message = single_line(text);
    std::lock_guard lock(s.mutex);
    std::cout << local_time(false) << ": " << message << std::endl;
    switch (s.destination) {
        case Destination::file:
            // Relies on file being set whenever destination is file, which initialise does in the
            // same locked step.
            s.file->write_line(local_time(true) + ": " + message);
            break;
        case Destination::syslog:
            ::syslog(syslog_priority(level), "%s", shorten_for_syslog(message, s.program_name).c_str());
            break;
        case Destination::standard_error:
            std::cerr << message << std::endl;
            break;
    }
}

// Prefers what(); an empty or null message is replaced by the demangled type name plus "()", so
// the log never shows a blank reason.
std::string Log::error_string(const std::exception& error) {
    const char* what = error.what();
    if (what && *what) return what;
    return demangle(typeid(error).name()) + "()";
}

// A null pointer gives an empty string. Otherwise the exception is rethrown to recover its type,
// and anything not derived from std::exception becomes "unknown error".
std::string Log::error_string(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return error_string(e);
    } catch (...) {
        return "unknown error";
    }
}

// Only text that parses as an IPv6 address is bracketed, keeping the port separable: "::1" with
// 993 gives "[::1]:993", and "example.org" gives "example.org:993".
std::string Log::format_host_port(std::string_view host, int port) {
    const std::string h(host);
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return fmt::format("[{}]:{}", h, port);
    return fmt::format("{}:{}", h, port);
}

// Meaningful only inside a catch handler; elsewhere current_exception is null and both strings are
// empty. Non-standard exceptions give "unknown" and an empty text.
std::pair<std::string, std::string> Log::get_last_error() {
    auto current = std::current_exception();
    if (!current) return {};
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return {demangle(typeid(e).name()), e.what()};
    } catch (...) {
        return {"unknown", ""};
    }
}

}  // namespace lantrove
