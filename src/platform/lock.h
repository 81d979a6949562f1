// An advisory lock on a file, held by this process until released or exit
// (the kernel drops it when the process dies, so a crash never leaves it set).
#pragma once

#include <filesystem>
#include <optional>

namespace ostrel::platform {

class FileLock {
  public:
    // Taken without waiting; nothing when another process holds it.
    static std::optional<FileLock> try_acquire(const std::filesystem::path& path);
    FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    ~FileLock();

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace ostrel::platform
