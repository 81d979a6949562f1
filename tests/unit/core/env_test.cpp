/*
 * Tests the .env handling. parse_env_text reads KEY=VALUE lines, and is_secret_key decides which
 * keys count as secrets. load_env copies values from the file into the process environment and
 * rewrites plain secrets in the file as "dpapi:" protected values; set_env_var edits one line and
 * the environment together. Spawned children do not inherit secrets, and unset_secret_env drops
 * them from the current process. The EnvFile fixture unsets the variables involved and restores
 * them after each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "core/env.h"
#include "core_fixture.h"
#include "fernet.h"
#include "platform/process.h"
#include "platform/protect.h"

namespace {
using namespace ostrel::core;
using testsupport::EnvGuard;
using testsupport::read_file;
using testsupport::write_file;

// getenv_s returns "<unset>" for a missing variable, so tests can tell an unset variable from an
// empty one.
std::string getenv_s(const char* k) {
    const char* v = std::getenv(k);
    return v ? v : "<unset>";
}

TEST(EnvParse, ReadsTheCommonDialect) {
    struct Case {
        const char* line;
        const char* key;
        const char* value;
    };
    // Double quotes process escapes while single quotes keep them literally. # starts a comment
    // only after whitespace or a closing quote, an export prefix is dropped, and an unterminated
    // quote is kept as literal text.
    const std::vector<Case> cases = {
        {"A=plain", "A", "plain"},
        {"  B = spaced  ", "B", "spaced"},
        {"C=\"double \\\"q\\\" \\n\"", "C", "double \"q\" \n"},
        {"D='single \\n kept'", "D", "single \\n kept"},
        {"E=value # comment", "E", "value"},
        {"F=a#b", "F", "a#b"},
        {"G=\"quoted # not comment\" # comment", "G", "quoted # not comment"},
        {"export H=exported", "H", "exported"},
        {"I=", "I", ""},
        {"J=a=b=c", "J", "a=b=c"},
        {"K=\"unterminated", "K", "\"unterminated"},
    };
    for (const auto& c : cases) {
        auto entries = parse_env_text(c.line);
        ASSERT_EQ(entries.size(), 1u) << c.line;
        EXPECT_EQ(entries[0].key, c.key) << c.line;
        EXPECT_EQ(entries[0].value, c.value) << c.line;
    }
    // Comments, lines without "=", a BOM and CRLF line ends.
    auto entries = parse_env_text("\xEF\xBB\xBF# c=1\r\nnot a pair\r\n=novalue\r\nX=1\r\n  # y=2\r\nY=2");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].key, "X");
    EXPECT_EQ(entries[0].value, "1");
    EXPECT_EQ(entries[1].key, "Y");
}

TEST(EnvParse, SecretKeys) {
    // These lists pin the secret rule by example: the QUENBY_PW_ prefix in any case, _PASSWORD,
    // _SECRET and _TOKEN names, and QUENBY_LLM_KEY exactly. Client ids, chat ids, PW_QUENBY and
    // QUENBY_LLM_KEYS_X do not count.
    for (const char* k : {"QUENBY_PW_HOME", "quenby_pw_home", "MY_FTP_PASSWORD", "QUENBY_GCAL_CLIENT_SECRET",
                          "TELEGRAM_BOT_TOKEN", "telegram_assistant_token", "QUENBY_LLM_KEY"})
        EXPECT_TRUE(is_secret_key(k)) << k;
    for (const char* k : {"TELEGRAM_CHAT_ID", "QUENBY_DB", "QUENBY_GCAL_CLIENT_ID", "PW_QUENBY", "QUENBY_LLM_KEYS_X"})
        EXPECT_FALSE(is_secret_key(k)) << k;
}

class EnvFile : public coretest::CoreTest {
  protected:
    EnvGuard tok{"TELEGRAM_BOT_TOKEN", std::nullopt};
    EnvGuard chat{"TELEGRAM_CHAT_ID", std::nullopt};
    EnvGuard pw{"QUENBY_PW_HOME", std::nullopt};
    EnvGuard pw2{"quenby_pw_work", std::nullopt};
    EnvGuard llm{"QUENBY_LLM_KEY", std::nullopt};
    std::filesystem::path env_path() const { return root() / ".env"; }
};

TEST_F(EnvFile, ProtectsPlainSecretsOnceAndReadsThemBack) {
    write_file(env_path(),
               "# TELEGRAM_BOT_TOKEN=commented-out\r\n"
               "TELEGRAM_BOT_TOKEN=123:abc\r\n"
               "TELEGRAM_CHAT_ID=42\r\n"
               "quenby_pw_work=\"pa ss\"\r\n"
               "QUENBY_LLM_KEY=\r\n");
    load_env();
    EXPECT_EQ(getenv_s("TELEGRAM_BOT_TOKEN"), "123:abc");
    EXPECT_EQ(getenv_s("quenby_pw_work"), "pa ss");  // quotes are not part of the secret
    EXPECT_EQ(getenv_s("TELEGRAM_CHAT_ID"), "42");

    auto text = read_file(env_path());
    // Once loaded, the file no longer holds either plain secret.
    EXPECT_EQ(text.find("123:abc"), std::string::npos);
    EXPECT_EQ(text.find("pa ss"), std::string::npos);
    EXPECT_NE(text.find("# TELEGRAM_BOT_TOKEN=commented-out\n"), std::string::npos);  // comments never rewritten
    // The secret line is rewritten with the "dpapi:" prefix, and CRLF line ends come out as LF.
    EXPECT_NE(text.find("\nTELEGRAM_BOT_TOKEN=dpapi:"), std::string::npos);
    EXPECT_NE(text.find("\nTELEGRAM_CHAT_ID=42\n"), std::string::npos);
    EXPECT_NE(text.find("\nQUENBY_LLM_KEY=\n"), std::string::npos);  // empty stays empty
    EXPECT_EQ(text.back(), '\n');

    // A new process (fresh environment) reads the protected values back; nothing is rewritten.
    unsetenv("TELEGRAM_BOT_TOKEN");
    unsetenv("quenby_pw_work");
    load_env();
    EXPECT_EQ(getenv_s("TELEGRAM_BOT_TOKEN"), "123:abc");
    EXPECT_EQ(getenv_s("quenby_pw_work"), "pa ss");
    // The second load decrypts the protected values and leaves the file identical, so values that
    // are already protected are not protected again.
    EXPECT_EQ(read_file(env_path()), text);
}

TEST_F(EnvFile, DamagedOrForeignProtectedValuesAreSkippedSilently) {
    std::string foreign;
    {
        testsupport::TempDir other;
        // The value is protected under a different XDG_DATA_HOME, so it uses a different user key
        // that this test's key cannot open.
        EnvGuard xdg("XDG_DATA_HOME", other.path().string());
        foreign = "dpapi:" + fernet::b64_encode(ostrel::platform::protect("theirs"));
    }
    write_file(env_path(), "QUENBY_PW_HOME=" + foreign + "\nTELEGRAM_BOT_TOKEN=dpapi:%%%not-base64\n");
    load_env();
    // The variable keeps what the plain reader gave it; the file is left alone.
    EXPECT_EQ(getenv_s("QUENBY_PW_HOME"), foreign);
    EXPECT_EQ(getenv_s("TELEGRAM_BOT_TOKEN"), "dpapi:%%%not-base64");
    EXPECT_EQ(read_file(env_path()), "QUENBY_PW_HOME=" + foreign + "\nTELEGRAM_BOT_TOKEN=dpapi:%%%not-base64\n");
}

TEST_F(EnvFile, ExistingEnvironmentWinsOverPlainValues) {
    EnvGuard pre("TELEGRAM_CHAT_ID", "from-parent");
    write_file(env_path(), "TELEGRAM_CHAT_ID=from-file\n");
    load_env();
    // A variable already set in the environment is not overwritten by the file's value.
    EXPECT_EQ(getenv_s("TELEGRAM_CHAT_ID"), "from-parent");
}

TEST_F(EnvFile, SetEnvVar) {
    write_file(env_path(), "# keep me\nTELEGRAM_CHAT_ID=1\nOTHER=x\n");
    set_env_var("TELEGRAM_CHAT_ID", "2");
    set_env_var("TELEGRAM_CHAT_ID", "3");  // twice leaves one line
    set_env_var("QUENBY_PW_HOME", "s3cret");
    EXPECT_EQ(getenv_s("TELEGRAM_CHAT_ID"), "3");
    EXPECT_EQ(getenv_s("QUENBY_PW_HOME"), "s3cret");
    auto text = read_file(env_path());
    // Updated keys move to the end of the file, only one line remains after two updates, and the
    // new secret is appended in protected form.
    EXPECT_EQ(text.rfind("# keep me\nOTHER=x\nTELEGRAM_CHAT_ID=3\nQUENBY_PW_HOME=dpapi:", 0), 0u) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos);

    // Passing nullopt removes both the variable and its line.
    set_env_var("TELEGRAM_CHAT_ID", std::nullopt);
    EXPECT_EQ(getenv_s("TELEGRAM_CHAT_ID"), "<unset>");
    EXPECT_EQ(read_file(env_path()).find("TELEGRAM_CHAT_ID"), std::string::npos);

    // A plain value may not smuggle in another line.
    EXPECT_THROW(set_env_var("TELEGRAM_CHAT_ID", "1\nQUENBY_PW_HOME=x"), std::invalid_argument);
    // A key that contains "=" is refused as well.
    EXPECT_THROW(set_env_var("BAD=KEY", "1"), std::invalid_argument);
}

TEST_F(EnvFile, SecretsStayOutOfTheEnvironmentOfChildren) {
    write_file(env_path(), "TELEGRAM_BOT_TOKEN=123:abc\nTELEGRAM_CHAT_ID=42\n");
    load_env();  // protects the token, then holds it in the clear
    set_env_var("QUENBY_PW_HOME", "s3cret");
    ASSERT_EQ(getenv_s("TELEGRAM_BOT_TOKEN"), "123:abc");

    auto out = tmp.path() / "child.txt";
    auto pid = ostrel::platform::spawn_detached(
        {"/bin/sh", "-c", "echo \"${TELEGRAM_BOT_TOKEN-none} ${QUENBY_PW_HOME-none} ${TELEGRAM_CHAT_ID-none}\""},
        out);
    ASSERT_TRUE(pid);
    ASSERT_TRUE(ostrel::platform::wait_for_exit(*pid, std::chrono::seconds(10)));
    EXPECT_EQ(read_file(out), "none none 42\n");

    // A mode that needs no secret drops them from its own environment too.
    unset_secret_env();
    EXPECT_EQ(getenv_s("TELEGRAM_BOT_TOKEN"), "<unset>");
    EXPECT_EQ(getenv_s("QUENBY_PW_HOME"), "<unset>");
    EXPECT_EQ(getenv_s("TELEGRAM_CHAT_ID"), "42");
}

TEST_F(EnvFile, SetEnvVarLeavesTheFileWhenProtectionFails) {
    write_file(env_path(), "A=1\n");
    {
        auto key = tmp.path() / "userdata/ostrel/user.key";
        write_file(key, "x");
        // A user key that other users can read is refused, so protection throws ProtectError, and
        // both the .env file and the environment stay as they were.
        chmod(key.c_str(), 0644);  // others can read it: refused
    }
    try {
        set_env_var("QUENBY_PW_HOME", "pw");
        FAIL() << "expected an error";
    } catch (const ostrel::platform::ProtectError& e) {
        EXPECT_STREQ(e.what(), "DPAPI operation failed");
    }
    EXPECT_EQ(read_file(env_path()), "A=1\n");
    EXPECT_EQ(getenv_s("QUENBY_PW_HOME"), "<unset>");
}

}  // namespace
