// Temporary files for writes that replace a file in one step (write beside,
// then rename or link). Each write gets a name of its own: two threads or two
// processes saving the same file never share, truncate or rename away each
// other's temporary file.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace ostrel::platform {

struct TempFile {
    int fd = -1;  // open for writing; the caller closes it
    std::filesystem::path path;
};

// Creates a new file (O_EXCL, mode as filtered by the umask) in the folder of
// `target`, named after it with a random suffix. Throws std::system_error
// naming the target when no file can be created.
TempFile create_temp_beside(const std::filesystem::path& target, mode_t mode);

}  // namespace ostrel::platform
