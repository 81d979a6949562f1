/*
 * Tests AppConfig, the process-wide configuration loaded from an INI-style file with an optional
 * separate cache store. The load helper writes the file, sets the paths and unloads, so the next
 * AppConfig::get() parses the new text. The tests cover how sections are classed as servers or
 * accounts, catch-all lookup, how save merges its own changes into a file that another writer
 * changed meanwhile, separate cache files that hold only cached keys, logging of failed writes,
 * and the parse error on a bad line.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "lantrove/config.h"
#include "lantrove/log.h"
#include "test_support.h"

namespace lantrove {
namespace {

using lantrove::testing::LogCapture;
using lantrove::testing::read_text;
using lantrove::testing::TempDir;
using lantrove::testing::write_text;

// dir is declared before config_path, whose initialiser uses it.
class AppConfigTest : public ::testing::Test {
  protected:
    // Unloading after set_paths drops the parsed state, so the next get() reads this text and
    // cache store.
    void load(const std::string& text, std::optional<std::string> cache_store = std::nullopt) {
        write_text(config_path, text);
        AppConfig::set_paths(config_path, cache_store);
        AppConfig::unload();
    }
    void TearDown() override { AppConfig::unload(); }
    LogCapture log;
    TempDir dir;
    std::filesystem::path config_path = dir / "lantrove.config";
};

TEST_F(AppConfigTest, SectionKinds) {
    load(
        "[lantrove]\n[IMAP-1993]\nserver_address = a\n[imap-1993]\n[SMTP-1587]\n[POP-]\n[SMTP-15x]\n"
        "[user@example.com]\n[@example.com]\n[@]\n[other]\n");
    // A server section needs an upper-case protocol name, a dash and a numeric port. "imap-1993",
    // "POP-" and "SMTP-15x" are none of these, and they are not accounts either.
    EXPECT_EQ(AppConfig::servers(), (std::vector<std::string>{"IMAP-1993", "SMTP-1587"}));
    // Any section name containing '@' counts as an account, including "@example.com" and the bare
    // "@". "lantrove" and "other" count as neither.
    EXPECT_EQ(AppConfig::accounts(), (std::vector<std::string>{"user@example.com", "@example.com", "@"}));
}

TEST_F(AppConfigTest, CatchAllLookup) {
    const std::string sections =
        "[a@example.com]\nown = mine\n[@example.com]\nown = domain\ndomain_only = d\n[@]\nany_only = any\n"
        "domain_only = any\n";
    load("[lantrove]\nallow_catch_all_accounts = true\n" + sections);
    auto config = AppConfig::get();
    struct Case {
        const char* account;
        const char* option;
        std::optional<std::string> expected;
    };
    for (const auto& c : std::vector<Case>{{"a@example.com", "own", "mine"},
                                           {"b@example.com", "own", "domain"},
                                           {"b@example.com", "domain_only", "d"},
                                           {"b@other.org", "domain_only", "any"},
                                           {"b@other.org", "any_only", "any"},
                                           {"b@other.org", "missing", "fallback"}})
        EXPECT_EQ(AppConfig::get_option_with_catch_all_fallback(*config, c.account, c.option,
                                                                std::string("fallback")),
                  c.expected.value_or("fallback"))
            << c.account << " " << c.option;

    load("[lantrove]\nallow_catch_all_accounts = false\n" + sections);
    config = AppConfig::get();
    EXPECT_EQ(AppConfig::get_option_with_catch_all_fallback(*config, "b@example.com", "own"), std::nullopt);
    EXPECT_EQ(AppConfig::get_option_with_catch_all_fallback(*config, "a@example.com", "own"), "mine");
}

TEST_F(AppConfigTest, SavingInPlaceDropsComments) {
    load("# my notes\n[lantrove]\n[a@b]\ntoken_url = t\n");
    auto config = AppConfig::get();
    config->set("a@b", "access_token", "gAAAA-encrypted");
    AppConfig::save();
    // Comments are lost on save, every section is followed by a blank line, and a new key goes
    // after the existing ones.
    EXPECT_EQ(read_text(config_path),
              "[lantrove]\n\n[a@b]\ntoken_url = t\naccess_token = gAAAA-encrypted\n\n");
}

TEST_F(AppConfigTest, SavingKeepsWhatAnotherWriterSavedMeanwhile) {
    load("[IMAP-1993]\nserver_address = x\n[a@b]\ntoken_url = t\naccess_token = old\nrefresh_token = r\n");
    auto config = AppConfig::get();
    config->set("a@b", "access_token", "new");
    config->remove_option("a@b", "refresh_token");
    config->set("a@b", "last_activity", "1700000000");
    // Meanwhile the proxy manager upgrades a setting and adds an account and the global section.
    write_text(config_path,
               "[lantrove]\ndelete_account_token_on_password_error = False\n[IMAP-1993]\nserver_address = x\n"
               "[a@b]\ntoken_url = t2\naccess_token = old\nrefresh_token = r\n[c@d]\nclient_id = i\n");
    // Save rereads the file and applies only this process's changes (the new access_token, the
    // removed refresh_token and the added last_activity). It keeps token_url = t2, the [lantrove]
    // section and the [c@d] section that the other writer added.
    AppConfig::save();
    EXPECT_EQ(
        read_text(config_path),
        "[lantrove]\ndelete_account_token_on_password_error = False\n\n[IMAP-1993]\nserver_address = x\n\n"
        "[a@b]\ntoken_url = t2\naccess_token = new\nlast_activity = 1700000000\n\n[c@d]\nclient_id = i\n\n");
    // The saved file is readable and writable by its owner only.
    EXPECT_EQ(std::filesystem::status(config_path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Written through a temporary file that is gone again; the lock file stays.
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"lantrove.config", "lantrove.config.lock"}));

    // A file cut short by a crash elsewhere is written afresh from memory.
    write_text(config_path, "[a@b]\ntoken_url = t2\naccess_tok");
    AppConfig::save();
    // Unloading and reading again shows that the rewritten file holds the value from memory.
    AppConfig::unload();
    EXPECT_EQ(AppConfig::get()->get("a@b", "access_token"), "new");
}

TEST_F(AppConfigTest, SeparateCacheFileHoldsOnlyCachedKeys) {
    const auto cache_path = dir / "cache.ini";
    const std::string config_text =
        "# keep me\n[IMAP-1993]\nserver_address = x\n[a@b]\ntoken_url = t\n[c@d]\nclient_id = i\n";
    write_text(cache_path,
               "[a@b]\naccess_token = cached\nclient_id = ignored\n[stranger@x]\nrefresh_token = r\n");
    load(config_text, cache_path.string());
    auto config = AppConfig::get();
    EXPECT_EQ(config->get("a@b", "access_token"), "cached");
    // client_id in the cache file is ignored because it is not a cached key.
    EXPECT_EQ(config->get("a@b", "client_id"), std::nullopt);  // only cached keys are merged
    EXPECT_FALSE(config->has_section("stranger@x"));           // catch-all off: nowhere to go

    config->set("a@b", "refresh_token", "rt");
    AppConfig::save();
    // The config file keeps even its comment, because cached keys go only to the cache file.
    EXPECT_EQ(read_text(config_path), config_text);  // untouched
    // c@d has no cached keys and is left out; the server section never goes to the cache.
    EXPECT_EQ(read_text(cache_path), "[a@b]\naccess_token = cached\nrefresh_token = rt\n\n");
}

TEST_F(AppConfigTest, CatchAllAddsCachedAccounts) {
    const auto cache_path = dir / "cache.ini";
    write_text(cache_path, "[new@example.com]\naccess_token = x\n");
    load("[lantrove]\nallow_catch_all_accounts = yes\n[@example.com]\ntoken_url = t\n", cache_path.string());
    EXPECT_EQ(AppConfig::get()->get("new@example.com", "access_token"), "x");
}

TEST_F(AppConfigTest, UnwritableFilesAreLoggedNotFatal) {
    load("[a@b]\ntoken_url = t\n");
    AppConfig::get()->set("a@b", "access_token", "x");
    // A folder in the file's place cannot be written, even by root.
    std::filesystem::remove(config_path);
    std::filesystem::create_directory(config_path);
    // Saving over a directory fails. The failure is logged, and the value set in memory stays
    // readable.
    AppConfig::save();
    EXPECT_TRUE(log.contains("Error saving state to config file at " + config_path.string() +
                             " - is the file writable?"));
    EXPECT_EQ(AppConfig::get()->get("a@b", "access_token"), "x");

    std::filesystem::remove(config_path);
    const auto cache_path = dir / "no-such-dir" / "cache.ini";
    // The cache file's parent directory does not exist, so saving the cache fails and is logged
    // the same way.
    load("[a@b]\ntoken_url = t\n", cache_path.string());
    AppConfig::get()->set("a@b", "access_token", "x");
    AppConfig::save();
    EXPECT_TRUE(log.contains("Error saving state to cache store file at " + cache_path.string() +
                             " - is the file writable?"));
}

TEST_F(AppConfigTest, UnparsableConfigurationRaises) {
    load("[a@b]\nnot a key value line\n");
    // The parse error comes from get(), which parses the file, not from load().
    EXPECT_THROW(AppConfig::get(), ParseError);
}

}  // namespace
}  // namespace lantrove
