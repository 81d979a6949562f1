/*
 * Writes a file by filling a temporary file created beside the target and renaming it over the
 * target, so readers see either the old content or the whole new content; the temporary file is
 * removed on every failure. Also reads a whole file into a string and strips group and other
 * permission bits from a path or a folder tree.
 */
#include "core/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/tempfile.h"

namespace ostrel::core {

std::filesystem::path write_temp_beside(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    std::error_code ec;
    // A failure to create the parent folder is ignored here.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    platform::TempFile tmp = platform::create_temp_beside(path, mode);
    const char* p = content.data();
    std::size_t left = content.size();
    int err = 0;
    // Short writes continue from where they stopped, EINTR retries, and a zero return counts as
    // EIO so the loop cannot spin.
    while (left > 0) {
        ssize_t n = ::write(tmp.fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // A close error is kept only when no write error came first, so the first cause is reported.
    if (::close(tmp.fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.path.c_str());
        throw std::runtime_error("Could not write \"" + path.string() + "\": " + std::strerror(err));
    }
    return tmp.path;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    auto tmp = write_temp_beside(path, content, mode);
    // Both paths are in the same folder, so rename replaces the target in one step.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error("Could not write \"" + path.string() + "\": " + std::strerror(err));
    }
}

std::string read_file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file reads as "".
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool open_to_others(const std::filesystem::path& path) {
    struct stat st{};
    // True when any group or other bit is set; a path that cannot be stat'ed gives false.
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0;
}

void make_private(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
    // A non-folder stops after its own bits. Symbolic links are skipped so nothing outside the
    // tree is changed, unreadable subfolders are passed over, and the walk stops at its first
    // error.
    if (!fs::is_directory(path, ec)) return;
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->is_symlink(ec)) continue;
        std::error_code ignored;
        fs::permissions(it->path(), fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ignored);
    }
}

}  // namespace ostrel::core
