// The development fetch tool as a process, from a copied install folder.
#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/sqlite.h"
#include "peers/dovecot.h"
#include "support.h"

namespace {
namespace fs = std::filesystem;

// Runs the built ostrel-fetch binary from a copied install folder, with config and .env written
// beside it. "off" is disabled, so the first run syncs only "tool" and reports 2 new across 1
// account.
TEST(FetchTool, SyncsTheEnabledAccountsOfAnInstall) {
    testpeers::DovecotOptions o;
    o.users = {{"tool", "pw tool"}, {"off", "x"}};
    testpeers::Dovecot dovecot(o);
    dovecot.seed("tool", "INBOX", {{"Message-ID: <t1@x>\r\nFrom: a@example.test\r\nSubject: one\r\n\r\nbody\r\n"},
                                   {"Message-ID: <t2@x>\r\nFrom: b@example.test\r\nSubject: two\r\n\r\nbody\r\n"}});

    testsupport::TempDir tmp("ostrel-fetch-tool");
    fs::path root = tmp.path() / "install";
    fs::create_directories(root);
    fs::copy_file(testsupport::bin_dir() / "ostrel-fetch", root / "ostrel-fetch");
    std::string port = std::to_string(dovecot.plain_port());
    testsupport::write_file(root / "config/accounts.yaml",
        "accounts:\n  - name: tool\n    email: tool@example.test\n    host: 127.0.0.1\n    port: " + port +
        "\n    username: tool\n  - name: off\n    email: off@example.test\n    host: 127.0.0.1\n    port: " + port +
        "\n    username: off\n    enabled: false\n");
    // The password contains a space, so it is quoted in the .env line.
    testsupport::write_file(root / ".env", "QUENBY_PW_TOOL=\"pw tool\"\n");
    // QUENBY_DB is passed empty and XDG_DATA_HOME points into the temporary folder, so the process
    // finds only the store of this install.
    std::map<std::string, std::string> env = {{"XDG_DATA_HOME", (tmp.path() / "xdg").string()}, {"QUENBY_DB", ""}};

    auto r = testsupport::run_process({(root / "ostrel-fetch").string()}, env, root);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("] fetch done: 2 new across 1 account(s)\n"), std::string::npos) << r.out;
    // After the first run, the plaintext password no longer appears in .env.
    EXPECT_EQ(testsupport::read_file(root / ".env").find("pw tool"), std::string::npos);  // protected on start

    // Naming a disabled account is refused as unknown, with exit status 1 and one line on stderr.
    auto unknown = testsupport::run_process({(root / "ostrel-fetch").string(), "--account", "off"}, env, root);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "unknown account off\n");

    // Both messages are already stored, so a second run adds nothing.
    auto again = testsupport::run_process({(root / "ostrel-fetch").string(), "--account", "tool"}, env, root);
    EXPECT_NE(again.out.find("] fetch done: 0 new across 1 account(s)\n"), std::string::npos) << again.out;

    // Paths are set the same way as the tool's so the test reads the very store file it wrote.
    ostrel::core::init_paths_at(root);
    testsupport::EnvGuard xdg("XDG_DATA_HOME", (tmp.path() / "xdg").string());
    ostrel::sql::Db c(root / "data/mail.db");
    c.busy_timeout(30000);  // a process the test started may still hold the store
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM messages WHERE account = 'tool'"), 2);
}

}  // namespace
