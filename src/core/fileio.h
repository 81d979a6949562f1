// File writes that never leave a half-written file behind.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace ostrel::core {

// Writes content to a new temporary file beside path (a name of its own for
// every write) and returns that file's name. Creates missing parent folders;
// the mode is filtered by the umask. Throws std::runtime_error with the path
// named on failure, leaving no temporary file behind.
std::filesystem::path write_temp_beside(const std::filesystem::path& path, std::string_view content, mode_t mode);

// write_temp_beside, then renamed over path: readers see the old file or the
// new one, never a half-written one.
void write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

std::string read_file_text(const std::filesystem::path& path);  // "" when absent

// True when path (followed if a link) exists and group or others have any
// permission on it.
bool open_to_others(const std::filesystem::path& path);

// Takes group and other permissions off path and, for a folder, off
// everything below it (links inside are left alone). Best effort: what
// cannot be changed stays as it is.
void make_private(const std::filesystem::path& path);

}  // namespace ostrel::core
