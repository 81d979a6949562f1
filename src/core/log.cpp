/*
 * Formats each message as one line stamped with utcnow() and passed through valid_utf8, writes it
 * to standard output, then appends it to a daily file that is reopened on every call.
 */
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "core/paths.h"
#include "core/text.h"

namespace ostrel::core {
namespace {

// Loops because write may take only part of the data; EINTR retries, while any other error or a
// zero-byte write drops the rest.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void log(std::string_view message) {
    std::string line = "[" + utcnow() + "] " + valid_utf8(message) + "\n";
    write_all(STDOUT_FILENO, line);
    const auto& dir = paths().log_dir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string file = (dir / (local_now("%Y%m%d") + ".log")).string();
    // O_APPEND makes each write land at the end even with several writers.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // When the file cannot be opened, the line has still reached standard output; only the file
    // copy is lost.
    if (fd < 0) return;
    write_all(fd, line);
    ::close(fd);
}

void log_account(std::string_view account, std::string_view message) {
    log("[" + std::string(account) + "] " + std::string(message));
}

std::string short_error(std::string_view text, std::size_t max_chars) { return utf8_cut(text, max_chars); }

}  // namespace ostrel::core
