// File writes that never leave a half-written file behind.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace ostrel::core {

// Writes content to a temporary file beside path, flushes it and renames it
// over path. Creates missing parent folders. Throws std::runtime_error with
// the path named on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

std::string read_file_text(const std::filesystem::path& path);  // "" when absent

}  // namespace ostrel::core
