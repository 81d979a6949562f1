/*
 * Creates a new file beside the target under a random name, trying up to eight names with O_EXCL
 * so that an existing file is never opened or truncated.
 */
#include "platform/tempfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <system_error>

namespace ostrel::platform {

TempFile create_temp_beside(const std::filesystem::path& target, mode_t mode) {
    std::random_device random;
    int err = 0;
    // A collision needs the same 64 random bits; retrying covers a leftover of a crashed writer.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Combines two random_device draws into the suffix, printed as 16 hex digits.
        std::uint64_t suffix = (std::uint64_t{random()} << 32) ^ random();
        std::filesystem::path path = fmt::format("{}.tmp-{}-{:016x}", target.string(), ::getpid(), suffix);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) return {fd, path};
        err = errno;
        // Only a name clash is retried; any other error, such as a missing folder, stops at once
        // with its errno.
        if (err != EEXIST) break;
    }
    throw std::system_error(err, std::generic_category(), "Could not write \"" + target.string() + "\"");
}

}  // namespace ostrel::platform
