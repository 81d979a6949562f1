/*
 * Exercises protect and unprotect, which seal strings with a per-user key kept at ostrel/user.key
 * under XDG_DATA_HOME. Each test points XDG_DATA_HOME at a fresh temporary directory through
 * EnvGuard, so key creation can be observed from an empty state. The tests cover round trips and
 * random output, the 0600 key and 0700 directory modes, agreement on a single key among concurrent
 * threads, refusal of damaged blobs and of keys that are readable by others or have the wrong
 * size, and the rule that unprotect never creates a key.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/protect.h"
#include "support.h"

namespace {
using ostrel::platform::ProtectError;
using ostrel::platform::protect;
using ostrel::platform::unprotect;
using testsupport::EnvGuard;
using testsupport::TempDir;

TEST(Protect, RoundTripsAndCreatesAPrivateKey) {
    TempDir tmp;
    EnvGuard xdg("XDG_DATA_HOME", tmp.path().string());
    auto blob = protect("secret ✓");
    EXPECT_EQ(unprotect(blob), "secret ✓");
    EXPECT_EQ(unprotect(protect("")), "");
    // The same plaintext must give different blobs on each call.
    EXPECT_NE(protect("x"), protect("x"));  // random nonce

    struct stat st{};
    // The first protect created the key file and its directory, and the modes are checked here.
    ASSERT_EQ(stat((tmp.path() / "ostrel/user.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((tmp.path() / "ostrel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Threads of one process creating the key at once agree on one key.
TEST(Protect, ConcurrentFirstUseCreatesOneKey) {
    TempDir tmp;
    EnvGuard xdg("XDG_DATA_HOME", tmp.path().string());
    constexpr int kThreads = 8;
    std::vector<std::string> blobs(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            try {
                // Each thread seals a different value, so every blob can be matched back to its
                // thread when it is opened below.
                blobs[t] = protect("v" + std::to_string(t));
            } catch (const ProtectError& e) {
                errors[t] = e.detail();
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(errors[t], "") << t;
        if (errors[t].empty()) {
            // Every blob must open with the key left on disk, so no thread can have sealed with a
            // key that was later replaced.
            EXPECT_EQ(unprotect(blobs[t]), "v" + std::to_string(t));
        }
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path() / "ostrel")) ++files;
    EXPECT_EQ(files, 1u);  // the key, no temporary file left
}

TEST(Protect, AnotherUserCannotUnprotect) {
    TempDir a, b;
    std::string blob;
    {
        EnvGuard xdg("XDG_DATA_HOME", a.path().string());
        blob = protect("mine");
    }
    EnvGuard xdg("XDG_DATA_HOME", b.path().string());
    // Giving b a key of its own makes the unprotect below fail because the keys differ, not
    // because no key exists.
    protect("creates b's own key");
    try {
        unprotect(blob);
        FAIL() << "another user's blob opened";
    } catch (const ProtectError& e) {
        // The failure carries a fixed, generic what() text.
        EXPECT_STREQ(e.what(), "DPAPI operation failed");
    }
}

TEST(Protect, FailsCleanlyOnDamageAndUnsafeKeys) {
    TempDir tmp;
    EnvGuard xdg("XDG_DATA_HOME", tmp.path().string());
    auto blob = protect("value");
    std::string flipped = blob;
    // Flips one bit in the middle byte of the blob.
    flipped[flipped.size() / 2] ^= 0x40;
    // Rejects an empty blob, a one-byte 0x01 prefix with too little after it, a blob with a
    // flipped bit, and a blob cut short by one byte.
    for (const std::string& bad : {std::string(), std::string("\x01short"), flipped, blob.substr(0, blob.size() - 1)})
        EXPECT_THROW(unprotect(bad), ProtectError);

    auto key = tmp.path() / "ostrel/user.key";
    // With the key readable by others, both directions throw, not only unprotect.
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);  // readable by others: refuse it
    EXPECT_THROW(unprotect(blob), ProtectError);
    EXPECT_THROW(protect("x"), ProtectError);
    // The mode is restored so that the next failure comes only from the key's wrong size.
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
    testsupport::write_file(key, "too short");
    EXPECT_THROW(unprotect(blob), ProtectError);
}

TEST(Protect, NoKeyYetMeansNothingToUnprotect) {
    TempDir tmp;
    EnvGuard xdg("XDG_DATA_HOME", tmp.path().string());
    // The blob has a plausible shape, a 0x01 prefix and 40 bytes, so the failure comes from the
    // missing key.
    EXPECT_THROW(unprotect(std::string("\x01") + std::string(40, 'a')), ProtectError);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "ostrel/user.key"));  // unprotect never creates one
}

}  // namespace
