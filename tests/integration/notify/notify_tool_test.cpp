// The development notifier tool as a process, from a copied install folder,
// against the Telegram fake.
#include <gtest/gtest.h>

#include "fakes/telegram/fake_telegram.h"
#include "support.h"

namespace {
namespace fs = std::filesystem;

// Each test copies the built notifier into a fresh install folder and runs it from there, so the
// tool reads and rewrites the .env in that folder only.
class NotifyTool : public ::testing::Test {
  protected:
    testfakes::FakeTelegram fake;
    testsupport::TempDir tmp{"ostrel-notify-tool"};
    fs::path root = tmp.path() / "install";
    // Data goes under the temporary XDG directory, QUENBY_DB is set blank, and the Telegram API
    // URL points at the fake.
    std::map<std::string, std::string> env;

    void SetUp() override {
        fs::create_directories(root);
        fs::copy_file(testsupport::bin_dir() / "ostrel-notify", root / "ostrel-notify");
        env = {{"XDG_DATA_HOME", (tmp.path() / "xdg").string()},
               {"QUENBY_DB", ""},
               {"OSTREL_TELEGRAM_API_URL", fake.base_url()}};
    }
    testsupport::ProcResult run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {(root / "ostrel-notify").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The tool runs with the install folder as its working directory and a 30 s timeout.
        return testsupport::run_process(argv, env, root, 30);
    }
};

TEST_F(NotifyTool, WhoamiAndTestMessage) {
    testsupport::write_file(root / ".env", "TELEGRAM_BOT_TOKEN=4242:secret-token\nTELEGRAM_CHAT_ID=42\n");
    fake.set_valid_token("4242:secret-token");
    // The fake's pending update from chat 42, sent by alice, is what --whoami reports.
    fake.push_message(42, "alice", "/start");

    auto who = run({"--whoami"});
    ASSERT_EQ(who.status, 0) << who.err;
    EXPECT_EQ(who.out, "chat_id=42  (alice)\n\nPut the right one in .env as TELEGRAM_CHAT_ID=<id>\n");
    // The token was protected in .env on the first start, and never printed.
    EXPECT_EQ(testsupport::read_file(root / ".env").find("secret-token"), std::string::npos);
    // The token must not appear in the .env file after the first run, nor on stderr.
    EXPECT_EQ(who.err.find("secret-token"), std::string::npos);

    auto sent = run({"--test"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "sent\n");
    // Takes the first sendMessage request the fake recorded.
    auto req = fake.requests("sendMessage").at(0);
    EXPECT_EQ(req.param("chat_id"), "42");
    EXPECT_EQ(req.param("parse_mode"), "MarkdownV2");
    // MarkdownV2 needs the final period escaped, hence the backslash before it.
    EXPECT_EQ(req.param("text"), "✅ Ostrel test — Telegram wiring works\\.");

    // With the fake answering sendMessage with 400, the tool exits 1 and its last line of output
    // is FAILED.
    fake.set_send_status(400);
    auto failed = run({"--test"});
    EXPECT_EQ(failed.status, 1);
    // Searching back from size()-2 skips the final newline and finds the one before the last line:
    // for "x\nFAILED\n", size 9, rfind from 7 finds index 1, and substr(2) is "FAILED\n".
    EXPECT_EQ(failed.out.substr(failed.out.rfind('\n', failed.out.size() - 2) + 1), "FAILED\n") << failed.out;
}

TEST_F(NotifyTool, UsageAndMissingChat) {
    // No arguments, an unknown flag, and both flags together each print the usage line and exit 1.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"--bogus"}, {"--test", "--whoami"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "usage: ostrel-notify --whoami | --test\n");
    }

    // A token without a chat id makes --test exit 1 before any request reaches the fake.
    testsupport::write_file(root / ".env", "TELEGRAM_BOT_TOKEN=4242:secret-token\n");
    auto r = run({"--test"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "TELEGRAM_CHAT_ID missing in .env — run: build/ostrel-notify --whoami\n");
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
