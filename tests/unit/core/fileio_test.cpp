// Whole-file replacement: readers and concurrent writers never see or leave a
// mixed or half-written file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/fileio.h"
#include "support.h"

namespace {
namespace fs = std::filesystem;
using ostrel::core::read_file_text;
using ostrel::core::write_file_atomic;

// Threads of one process saving the same file: each save must succeed and the
// file must end up as one writer's whole content, with no temporary file left.
TEST(FileIo, ConcurrentSavesOfOneFileNeverShareATemporaryFile) {
    testsupport::TempDir tmp;
    const fs::path target = tmp.path() / "sub" / "settings.yaml";
    constexpr int kThreads = 4, kSaves = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string content(64 * 1024, static_cast<char>('a' + t));
            for (int i = 0; i < kSaves; ++i) {
                try {
                    write_file_atomic(target, content, 0600);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    std::string text = read_file_text(target);
    ASSERT_EQ(text.size(), 64u * 1024);
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos) << "content of two writers mixed";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"settings.yaml"});
}

TEST(FileIo, ModeIsFilteredByTheUmask) {
    testsupport::TempDir tmp;
    mode_t old = ::umask(077);
    write_file_atomic(tmp.path() / "a", "x", 0644);
    ::umask(022);
    write_file_atomic(tmp.path() / "b", "x", 0600);
    ::umask(old);
    struct stat st{};
    ASSERT_EQ(::stat((tmp.path() / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((tmp.path() / "b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
