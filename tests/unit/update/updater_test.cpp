// Finding, downloading, verifying and staging an update, against a fake
// update site, for an install folder of the test's own.
#include <gmock/gmock.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "../core/core_fixture.h"
#include "core/fileio.h"
#include "fakes/update/fake_update.h"
#include "update/updater.h"

namespace {
using namespace ostrel;
namespace fs = std::filesystem;
using ::testing::StartsWith;

// version_tuple compares dot-separated numbers in order: 1.10 beats 1.4.0 because 10 > 4 as a
// number. "1.4" is a prefix of "1.4.0" and so compares lower. Malformed strings such as "v1.5",
// "1..5", "1.5-rc" and "" never count as newer.
TEST(VersionTuple, Table) {
    struct Case {
        std::string latest;
        bool newer;  // than 1.4.0
    };
    const std::vector<Case> cases = {
        {"1.10", true},   {"1.4.1", true},   {"2", true},
        {"1.4.0", false}, {"1.4", false},  // a prefix is lower
        {"v1.5", false},  {"1..5", false},   {"1.5-rc", false},
        {"", false},      {"1.3.99", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(updater::version_tuple(c.latest) > updater::version_tuple("1.4.0"), c.newer) << c.latest;
    EXPECT_EQ(updater::version_tuple("1.10.0"), (std::vector<long long>{1, 10, 0}));
}

class Update : public coretest::CoreTest {
  protected:
    testfakes::FakeUpdateSite site;
    testfakes::SigningKey key;
    // The trailing slash is added to the fake site's base address.
    testsupport::EnvGuard url{updater::kUpdateUrlEnv, site.base_url() + "/"};
    // Points the signature check at this test's own key.
    testsupport::EnvGuard pub{updater::kTestKeyEnv, key.public_hex()};
    fs::path exe;
    // kMinExecutableBytes filler puts the build above the size floor, while the "tiny" archives
    // below fall under it and fail as truncated.
    const std::string build = std::string(updater::kMinExecutableBytes, 'N') + "new build";

    void SetUp() override {
        CoreTest::SetUp();
        exe = root() / "ostrel";
        testsupport::write_file(exe, "old build");
        // Mode 0751 lets the staging test prove the new file copies the running file's mode.
        fs::permissions(exe, fs::perms(0751));
    }
    // Publishes an archive together with a valid signature from the test key.
    void publish(const std::string& archive) {
        site.set_archive(archive);
        site.set_signature(key.sign(archive));
    }
    // The install as it was: old file, nothing staged, no leftovers of the download.
    void expect_untouched() {
        EXPECT_EQ(testsupport::read_file(exe), "old build");
        EXPECT_FALSE(fs::exists(root() / "ostrel_new"));
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(root() / "data/update", ec) || ec);
    }
};

TEST_F(Update, LatestVersionAndAvailability) {
    // With no version published the site answers 404 and no version is returned.
    EXPECT_FALSE(updater::latest_version());  // 404
    // Surrounding whitespace is trimmed, and 1.10.0 is newer than the running version.
    site.set_version(" 1.10.0\n");
    EXPECT_EQ(updater::latest_version(), "1.10.0");
    auto a = updater::update_available();
    EXPECT_TRUE(a.available);
    site.set_version("v1.5");
    EXPECT_FALSE(updater::update_available().available);
    site.stop();
    EXPECT_FALSE(updater::latest_version());
}

// The executable may sit in a sub-folder of the archive, under any case.
TEST_F(Update, StagesAVerifiedExecutableBesideTheRunningOne) {
    // The executable sits in a sub-folder under the name "OSTREL" and is still found. It is staged
    // as ostrel_new beside the running file with mode 0751, the old file stays, and the download
    // folder is emptied.
    publish(testfakes::make_zip({{"Ostrel-9.9.9/README.txt", "hi"}, {"Ostrel-9.9.9/OSTREL", build}}));
    auto staged = updater::stage_update(exe);
    ASSERT_TRUE(staged.path) << staged.error;
    EXPECT_EQ(*staged.path, root() / "ostrel_new");
    EXPECT_EQ(testsupport::read_file(root() / "ostrel_new"), build);
    struct stat st {};
    ::stat((root() / "ostrel_new").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0751u);
    EXPECT_EQ(testsupport::read_file(exe), "old build");
    EXPECT_TRUE(fs::is_empty(root() / "data/update"));
}

TEST_F(Update, FailuresLeaveTheInstallAlone) {
    testfakes::SigningKey other;
    const std::string good = testfakes::make_zip({{"ostrel", build}});
    std::string flipped = key.sign(good);
    // Flipping one bit of an otherwise valid signature must fail verification.
    flipped[10] ^= 1;
    const std::string tiny = testfakes::make_zip({{"ostrel", "tiny"}});
    // A file named ostrel.txt and a folder entry "ostrel/" do not count as the executable.
    const std::string no_exe = testfakes::make_zip({{"Ostrel/ostrel.txt", build}, {"ostrel/", ""}});
    struct Case {
        std::string name;
        std::optional<std::string> archive, signature;
        std::string error;  // prefix
    };
    const std::vector<Case> cases = {
        {"bad signature", good, flipped, updater::kSignatureError},
        {"wrong key", good, other.sign(good), updater::kSignatureError},
        {"no signature", good, std::nullopt, updater::kSignatureError},
        {"signature of another archive", good, key.sign(tiny), updater::kSignatureError},
        {"truncated", tiny, key.sign(tiny), updater::kTruncatedError},
        {"no executable", no_exe, key.sign(no_exe), updater::kNoExecutableError},
        {"no archive", std::nullopt, std::nullopt, "download failed: HTTP 404"},
    };
    // Each failure returns no path, an error starting with the expected prefix, and an install
    // left as it was.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site.set_archive(c.archive);
        site.set_signature(c.signature);
        auto staged = updater::stage_update(exe);
        EXPECT_FALSE(staged.path);
        EXPECT_THAT(staged.error, StartsWith(c.error));
        expect_untouched();
    }
    std::string log;
    // The log records the download address and the "update FAILED: " line for the truncated
    // archive.
    for (const auto& e : fs::directory_iterator(root() / "data/logs")) log += core::read_file_text(e.path());
    EXPECT_THAT(log, ::testing::HasSubstr("update: downloading " + site.base_url() + "/Ostrel.zip ..."));
    EXPECT_THAT(log, ::testing::HasSubstr(std::string("update FAILED: ") + updater::kTruncatedError));

    site.stop();
    auto down = updater::stage_update(exe);
    EXPECT_THAT(down.error, StartsWith("download failed: "));
    expect_untouched();
}

TEST_F(Update, SourceTreeRunsNeverDownload) {
    // The false second argument puts paths in the source-tree state. Both staging and installing
    // then refuse with the git message, and the site receives no request.
    core::init_paths_at(root(), false);
    publish(testfakes::make_zip({{"ostrel", build}}));
    EXPECT_EQ(updater::stage_update(exe).error, "running from source — update with git pull");
    EXPECT_EQ(updater::install_update().error, "running from source — update with git pull");
    EXPECT_TRUE(site.requests().empty());
}

// Even root cannot write to a read-only mount (a private one, in a mount
// namespace of this process).
TEST_F(Update, ReadOnlyFolder) {
    // A private mount namespace keeps the read-only bind mount from affecting the host. Without
    // the rights to create one, the test is skipped.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    publish(testfakes::make_zip({{"ostrel", build}}));
    fs::create_directories(root() / "data/update");
    ASSERT_EQ(::mount(root().c_str(), root().c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
    // Remounts the folder read-only, so staging fails with kDiskError. The folder is unmounted
    // before expect_untouched reads it.
    ASSERT_EQ(::mount(nullptr, root().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    auto staged = updater::stage_update(exe);
    EXPECT_EQ(staged.error, updater::kDiskError);
    ::umount2(root().c_str(), MNT_DETACH);
    expect_untouched();
}

}  // namespace
