// A packaged install updates itself, as processes: the running dashboard is
// told to install, the fake site serves the same program under release
// 9.9.9, the old process exits, the staged copy replaces the executable and
// the dashboard comes back on its port reporting the new release.
#include <gmock/gmock.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/update/fake_update.h"
#include "platform/process.h"
#include "support.h"
#include "update/updater.h"

namespace {
using namespace ostrel;
namespace fs = std::filesystem;
using testsupport::read_file;

// Each test builds an install folder whose ostrel is a copy of ostrel-update-driver. A settings
// file fixes the dashboard port, and an environment points the updater at the fake site and at the
// test signing key's public half.
class SelfUpdate : public ::testing::Test {
  protected:
    testsupport::TempDir tmp{"ostrel-update"};
    fs::path root = tmp.path() / "install";
    fs::path exe = root / "ostrel";
    int port = testsupport::free_loopback_port();
    testfakes::FakeUpdateSite site;
    testfakes::SigningKey key;
    // The environment handed to each child process.
    std::map<std::string, std::string> env;

    void SetUp() override {
        fs::create_directories(root / "config");
        fs::copy_file(testsupport::bin_dir() / "ostrel-update-driver", exe);
        testsupport::write_file(root / "config/settings.yaml",
                                "dashboard:\n  port: " + std::to_string(port) + "\n");
        env = {{"XDG_DATA_HOME", (tmp.path() / "user").string()},
               {"QUENBY_DB", ""},
               {"DISPLAY", ""},
               {updater::kUpdateUrlEnv, site.base_url()},
               {updater::kTestKeyEnv, key.public_hex()}};
    }
    // Kills whatever still listens on the port, so a dashboard from the test does not outlive it.
    void TearDown() override { platform::kill_port_listener("127.0.0.1", port); }

    // The version the dashboard on the port reports, once it answers.
    std::string served_version(const std::string& not_this = "") {
        // Polls up to 600 times at 50 ms intervals, about 30 seconds. A reply equal to not_this,
        // the old version still answering, is skipped. Returns an empty string on timeout.
        httplib::Client client("127.0.0.1", port);
        for (int i = 0; i < 600; ++i) {
            if (auto r = client.Get("/api/openapi.json"); r && r->status == 200) {
                auto v = nlohmann::json::parse(r->body)["info"]["version"].get<std::string>();
                if (v != not_this) return v;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }
    std::string wait_for_output(const fs::path& log, const std::string& text) {
        std::string out;
        // Re-reads the log every 50 ms until the text appears or 600 tries pass. Returns the last
        // contents read either way.
        for (int i = 0; i < 600 && out.find(text) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            out = read_file(log);
        }
        return out;
    }
};

TEST_F(SelfUpdate, ReplacesTheRunningInstallAndServesTheNewVersion) {
    // A build of the program whose version_next.cpp reports release 9.9.9.
    const std::string next = read_file(testsupport::bin_dir() / "ostrel-nextver");
    const std::string archive = testfakes::make_zip({{"Ostrel-9.9.9/Ostrel", next}});
    site.set_archive(archive);
    site.set_signature(key.sign(archive));
    // Mode 0750 must survive the replacement; the end of the test checks it.
    fs::permissions(exe, fs::perms(0750));

    testsupport::Child old({exe.string(), std::to_string(port)}, env, tmp.path() / "old.log", root);
    const std::string out = wait_for_output(tmp.path() / "old.log", "install: ");
    EXPECT_THAT(out, ::testing::HasSubstr("install: ok")) << out;
    // Waits up to about 30 seconds for the old process to exit by itself.
    for (int i = 0; i < 600 && old.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(old.stop(), 0);  // ended by itself, with status 0

    // Skips answers from the old 1.4.0 process until the new one serves.
    EXPECT_EQ(served_version("1.4.0"), "9.9.9");
    EXPECT_EQ(read_file(exe), next);
    struct stat st {};
    ::stat(exe.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    // Neither the staged executable nor the downloaded archive is left behind.
    EXPECT_FALSE(fs::exists(root / "ostrel_new"));
    EXPECT_FALSE(fs::exists(root / "data/update/Ostrel_new.zip"));
}

TEST_F(SelfUpdate, WrongSignatureStagesNothingAndKeepsServing) {
    // A single entry of kMinExecutableBytes bytes.
    const std::string archive =
        testfakes::make_zip({{"ostrel", std::string(updater::kMinExecutableBytes, 'x')}});
    testfakes::SigningKey other;
    site.set_archive(archive);
    // Signed with a key other than the one the updater was given.
    site.set_signature(other.sign(archive));
    const std::string before = read_file(exe);

    testsupport::Child old({exe.string(), std::to_string(port)}, env, tmp.path() / "old.log", root);
    const std::string out = wait_for_output(tmp.path() / "old.log", "install: ");
    EXPECT_THAT(out, ::testing::HasSubstr(std::string("install: error ") + updater::kSignatureError));
    EXPECT_EQ(served_version(), "1.4.0");
    // The old process keeps serving after the refused install.
    EXPECT_TRUE(old.running());
    EXPECT_EQ(read_file(exe), before);
    EXPECT_FALSE(fs::exists(root / "ostrel_new"));
}

}  // namespace
