/*
 * Tests the YAML reader and writer and the config accessors built on them. parse_yaml turns text
 * into Json and puts the file name at the start of every error, and emit_yaml writes Json back so
 * that it parses to the same value. settings() merges settings.yaml over built-in defaults on
 * every call; alert_rules, accounts and account_password read their own sources. The Paths tests
 * check how init_paths_at and root_for_executable pick the root, the store and the report and log
 * folders. The Config fixture writes files into the private root's config folder.
 */
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/yaml.h"
#include "core_fixture.h"

namespace {
using namespace ostrel::core;
using testsupport::EnvGuard;
using testsupport::read_file;
using testsupport::write_file;

class Config : public coretest::CoreTest {
  protected:
    void write_config(const std::string& name, const std::string& text) { write_file(root() / "config" / name, text); }
};

// Plain scalars resolve like this: yes/Off become booleans, ~ and an empty value become null, 0x1F
// becomes 31, 1_000 becomes 1000 and 1e3 becomes a float. Quoted values and 08:00 stay strings.
TEST(Yaml, ResolvesPlainScalarsLikeA11Loader) {
    auto j = parse_yaml(
        "a: yes\nb: Off\nc: ~\nd: 12\ne: -3\nf: 0x1F\ng: 1.5\nh: '12'\ni: \"true\"\nj: 08:00\n"
        "k: a:b\nl:\nm: [1, two]\nn: {x: 1}\no: 1_000\np: 1e3\n",
        "t");
    EXPECT_EQ(j["a"], true);
    EXPECT_EQ(j["b"], false);
    EXPECT_TRUE(j["c"].is_null());
    EXPECT_EQ(j["d"], 12);
    EXPECT_EQ(j["e"], -3);
    EXPECT_EQ(j["f"], 31);
    EXPECT_EQ(j["g"], 1.5);
    EXPECT_EQ(j["h"], "12");
    EXPECT_EQ(j["i"], "true");
    EXPECT_EQ(j["j"], "08:00");
    EXPECT_EQ(j["k"], "a:b");
    EXPECT_TRUE(j["l"].is_null());
    EXPECT_EQ(j["m"], Json::parse(R"([1, "two"])"));
    EXPECT_EQ(j["o"], 1000);
    EXPECT_EQ(j["p"], 1000.0);
    // Stray bytes become U+FFFD so the value can always be sent on as JSON (found by fuzzing).
    auto bad = parse_yaml("k\xff: \"v\xfe\"\n", "t");
    EXPECT_EQ(bad.dump(), "{\"k\uFFFD\":\"v\uFFFD\"}");
    // Noncharacters the YAML reader refuses on the way back in become U+FFFD too.
    auto nonchar = parse_yaml("a: \"x\xF0\x9F\xBF\xBF\xEF\xBF\xBE\xEF\xB7\x90\"\n", "t");
    EXPECT_EQ(nonchar["a"], "x\uFFFD\uFFFD\uFFFD");
    // After the replacement, emitting and parsing again gives the same value.
    EXPECT_EQ(parse_yaml(emit_yaml(nonchar), "t"), nonchar);
    // An empty document, or one holding only a comment, gives an empty object rather than null.
    EXPECT_EQ(parse_yaml("", "t"), Json::object());
    EXPECT_EQ(parse_yaml("# only a comment\n", "t"), Json::object());
}

TEST(Yaml, RoundTripKeepsOrderTypesAndUtf8) {
    Json j = Json::parse(R"({"zeta": 1, "alpha": {"b": "Grüße 日本", "a": ["x", "08:00", "yes", "", "12", "- y", "a: b"]},
                            "mid": true, "n": null, "f": 2.0, "empty": [], "obj": {}})");
    std::string text = emit_yaml(j);
    EXPECT_NE(text.find("Grüße 日本"), std::string::npos) << text;  // UTF-8, not escapes
    // The only brace in the output belongs to the empty map "{}", so every other map is written in
    // block style.
    EXPECT_EQ(text.find('{'), text.find("{}"));                       // block style except empties
    // Keys keep their insertion order rather than being sorted.
    EXPECT_LT(text.find("zeta"), text.find("alpha"));
    // Strings that look like other types ("08:00", "yes", "12", "- y", "a: b" and "") must come
    // back as strings, so the emitter has to quote them.
    EXPECT_EQ(parse_yaml(text, "t"), j) << text;
}

TEST(Yaml, HostileDocumentsFailWithTheFileName) {
    // An unclosed flow list, a nested mapping on one line, a language tag and broken indentation
    // each throw ConfigError, with the message starting with the file name.
    for (const char* bad : {"a: [1, 2\n", "a: b: c\n", "key: !!python/object:os.system 'ls'\n", "- a\n -b: [\n"}) {
        try {
            parse_yaml(bad, "config/settings.yaml");
            ADD_FAILURE() << bad;
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("config/settings.yaml: ", 0), 0u) << e.what();
        }
    }
    // Alias expansion is bounded ("billion laughs").
    std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    char prev = 'a';
    for (char c = 'b'; c <= 'j'; ++c, ++prev) {
        laughs += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + prev;
        laughs += "]\n";
    }
    EXPECT_THROW(parse_yaml(laughs, "t"), ConfigError);
}

TEST_F(Config, SettingsDefaultsAndOverrides) {
    // With no file present, every value comes from the defaults.
    auto s = settings();  // no file at all
    EXPECT_EQ(setting_int(s, "dashboard.port"), 3737);
    EXPECT_EQ(setting_text(s, "dashboard.host"), "127.0.0.1");
    EXPECT_EQ(setting_list(s, "digest.times"), (std::vector<std::string>{"08:00", "18:00"}));
    EXPECT_FALSE(setting_opt_text(s, "llm.model"));
    // Without a configured model, the key is absent rather than null.
    EXPECT_FALSE(s["llm"].contains("model"));
    EXPECT_TRUE(setting_bool(s, "signature.enabled"));
    EXPECT_EQ(setting_number(s, "llm.timeout_s"), 120.0);

    // A partly given llm section merges with its defaults, the empty digest section gives all of
    // its defaults, and unknown keys such as custom.kept are kept.
    write_config("settings.yaml",
                 "llm:\n  model: qwen\n  timeout_s: 2.5\ndigest:\nretention:\n  noise_body_days: 0\n"
                 "custom:\n  kept: 1\n");
    s = settings();
    EXPECT_EQ(setting_opt_text(s, "llm.model"), "qwen");
    EXPECT_EQ(setting_text(s, "llm.base_url"), "http://localhost:11434/v1");  // section partly given
    EXPECT_EQ(setting_number(s, "llm.timeout_s"), 2.5);
    EXPECT_EQ(setting_int(s, "digest.max_item_age_days"), 30);  // empty section means defaults
    EXPECT_EQ(setting_int(s, "retention.noise_body_days"), 0);
    EXPECT_EQ(s["custom"]["kept"], 1);

    // Read afresh on every call.
    write_config("settings.yaml", "dashboard:\n  port: 4000\n");
    EXPECT_EQ(setting_int(settings(), "dashboard.port"), 4000);
}

// A quoted "3800" becomes the integer 3800, the list given for host falls back to the default, and
// "high" maps to 4. The string "yes" counts as true, "maybe" as false, and a single times string
// falls back to the two default times.
TEST_F(Config, WrongTypesFallBackOrCoerce) {
    write_config("settings.yaml",
                 "dashboard:\n  port: \"3800\"\n  host: [a]\nalerts:\n  min_importance: high\n"
                 "organize:\n  gmail_labels: \"yes\"\n  enable_delete: maybe\ndigest:\n  times: \"08:00\"\n"
                 "retention:\n  noise_body_days: \"\"\n");
    auto s = settings();
    EXPECT_EQ(setting_int(s, "dashboard.port"), 3800);
    EXPECT_EQ(setting_text(s, "dashboard.host"), "127.0.0.1");
    EXPECT_EQ(setting_int(s, "alerts.min_importance"), 4);
    EXPECT_TRUE(setting_bool(s, "organize.gmail_labels"));
    EXPECT_FALSE(setting_bool(s, "organize.enable_delete"));
    EXPECT_EQ(setting_list(s, "digest.times").size(), 2u);
    // A blank string gives the supplied fallback, while a real value such as port 3800 is returned
    // as it is.
    EXPECT_EQ(setting_int_blank_as(s, "retention.noise_body_days", 0), 0);  // blank is not absent
    EXPECT_EQ(setting_int_blank_as(s, "dashboard.port", 0), 3800);
}

TEST_F(Config, BrokenFilesAreErrorsNamingTheFile) {
    write_config("settings.yaml", "dashboard: [\n");
    EXPECT_THROW(settings(), ConfigError);
    // A file whose top level is a list rather than a mapping is an error that names alerts.yaml.
    write_config("alerts.yaml", "- just\n- a list\n");
    try {
        alert_rules();
        FAIL();
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("alerts.yaml"), std::string::npos);
    }
}

TEST_F(Config, AlertRulesAlwaysHaveTheFourKeys) {
    auto r = alert_rules();
    EXPECT_EQ(r["vip_senders"], Json::array());
    EXPECT_EQ(r["keyword_rules"], Json::object());
    write_config("alerts.yaml", "vip_senders: [boss@x.example]\nkeyword_rules:\n  urgent: [asap]\n");
    r = alert_rules();
    EXPECT_EQ(r["vip_senders"][0], "boss@x.example");
    EXPECT_EQ(r["keyword_rules"]["urgent"][0], "asap");
    // A key missing from the file is still present, as an empty array.
    EXPECT_EQ(r["alert_categories"], Json::array());
}

TEST_F(Config, AccountsLabelsAndPasswords) {
    EXPECT_TRUE(accounts().empty());  // no accounts.yaml
    write_config("accounts.yaml", R"(accounts:
  - name: home
    email: Me@Gmail.com
    display: me@gmail.COM
    host: imap.GMAIL.com
  - name: work_mail
    email: me@corp.example.co.uk
    display: "  Work  "
    port: "1143"
    enabled: false
  - name: nomail
  - email: nameless@x.example
  - name: bare
    display: ""
    email: a@b
)");
    // accounts() leaves out work_mail, which is disabled, and the entry with no name, leaving
    // home, nomail and bare; accounts(false) adds work_mail back, making 4.
    auto enabled = accounts();
    ASSERT_EQ(enabled.size(), 3u);
    EXPECT_EQ(enabled[0].name, "home");
    // Defaults fill in the gaps: port 993, a username taken from the email, and password auth.
    EXPECT_EQ(enabled[0].port, 993);
    EXPECT_EQ(enabled[0].username, "Me@Gmail.com");
    EXPECT_EQ(enabled[0].auth, "password");
    EXPECT_TRUE(enabled[0].is_gmail());
    auto all = accounts(false);
    ASSERT_EQ(all.size(), 4u);
    // The port given as a quoted string is turned into a number.
    EXPECT_EQ(all[1].port, 1143);
    EXPECT_FALSE(all[1].enabled);

    // display equal to the address (any case) -> short form; blank display trimmed away.
    EXPECT_EQ(account_label("home"), "Me@Gmail");
    EXPECT_EQ(account_label("work_mail"), "Work");
    EXPECT_EQ(account_label("nomail"), "nomail");
    EXPECT_EQ(account_label("bare"), "a@b");
    // A name that matches no account is returned unchanged as its own label.
    EXPECT_EQ(account_label("unknown"), "unknown");

    // The variable name is QUENBY_PW_ followed by the account name in upper case; when it is
    // unset, a ConfigError with exactly this message is thrown.
    EnvGuard pw("QUENBY_PW_WORK_MAIL", std::nullopt);
    try {
        account_password(all[1]);
        FAIL();
    } catch (const ConfigError& e) {
        EXPECT_STREQ(e.what(), "missing QUENBY_PW_WORK_MAIL in .env for account 'work_mail'");
    }
    EnvGuard pw2("QUENBY_PW_WORK_MAIL", "hunter2");
    EXPECT_EQ(account_password(all[1]), "hunter2");
}

TEST_F(Config, SaveYamlWritesTheConfigFolder) {
    Json m = Json::parse(R"({"accounts": [{"name": "a", "display": "Zoë"}]})");
    // save_yaml writes into the config folder, keeping non-ASCII text as UTF-8 rather than
    // escapes.
    save_yaml("accounts.yaml", m);
    EXPECT_EQ(load_yaml("accounts.yaml"), m);
    EXPECT_NE(read_file(root() / "config/accounts.yaml").find("Zoë"), std::string::npos);
    // Loading a file that does not exist gives an empty object.
    EXPECT_EQ(load_yaml("absent.yaml"), Json::object());
}

TEST(Paths, QuenbyDbMovesStoreAndReports) {
    testsupport::TempDir tmp;
    {
        // QUENBY_DB moves the store, and the reports folder moves with it next to the store, while
        // logs stay under the root.
        EnvGuard db("QUENBY_DB", (tmp.path() / "elsewhere/store.db").string());
        const auto& p = init_paths_at(tmp.path() / "root");
        EXPECT_EQ(p.db_path, tmp.path() / "elsewhere/store.db");
        EXPECT_EQ(p.report_dir, tmp.path() / "elsewhere/reports");
        EXPECT_EQ(p.log_dir, tmp.path() / "root/data/logs");
    }
    // An empty QUENBY_DB counts as unset, so the store goes back to data/mail.db under the root.
    EnvGuard db("QUENBY_DB", "");
    const auto& p = init_paths_at(tmp.path() / "root");
    EXPECT_EQ(p.db_path, tmp.path() / "root/data/mail.db");
    EXPECT_EQ(p.report_dir, tmp.path() / "root/data/reports");
}

TEST(Paths, RootRuleForBuildTreeAndInstall) {
    testsupport::TempDir tmp;
    auto src = tmp.path() / "src";
    std::filesystem::create_directories(src);
    write_file(tmp.path() / "src/build/CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=" + src.string() + "\n");
    // An executable inside a build folder whose CMakeCache.txt names the source folder takes that
    // source folder as its root and is not frozen, even when it sits in a subfolder of the build
    // folder.
    auto dev = root_for_executable(tmp.path() / "src/build/ostrel");
    EXPECT_EQ(dev.root, src);
    EXPECT_FALSE(dev.frozen);
    auto dev_sub = root_for_executable(tmp.path() / "src/build/bench/tool");
    EXPECT_EQ(dev_sub.root, src);
    // Without such a cache, the executable's own folder is the root and the result is frozen.
    auto installed = root_for_executable(tmp.path() / "opt/ostrel/ostrel");
    EXPECT_EQ(installed.root, tmp.path() / "opt/ostrel");
    EXPECT_TRUE(installed.frozen);
}

}  // namespace
