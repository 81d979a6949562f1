// Account configuration through real HTTP, logging in to the shared Dovecot:
// tests, adding (only after a working login, the password protected in .env),
// CSV import with good and bad rows, switching, deleting and re-testing.
#include "core/config.h"
#include "core/env.h"
#include "mail/fetch/fetch.h"
#include "mail_fixture.h"

namespace {
using namespace ostrel;
using core::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class Accounts : public dashtest::MailDashboard {
  protected:
    // Every name an account of these tests derives, unset around each test.
    testsupport::EnvGuard pw1{"QUENBY_PW_ALICE_EXAMPLE_TEST", std::nullopt};
    testsupport::EnvGuard pw2{"QUENBY_PW_BOB_EXAMPLE_TEST", std::nullopt};
    testsupport::EnvGuard pw3{"QUENBY_PW_CAROL_EXAMPLE_TEST", std::nullopt};

    void SetUp() override {
        MailDashboard::SetUp();
        // Every test starts with no accounts configured.
        testsupport::write_file(root() / "config/accounts.yaml", "");
    }
    Json account_in(const std::string& email, const std::string& user, const std::string& password, int port = 0) {
        // port 0 means the shared Dovecot's plain port; any other value, such as dead_port(),
        // replaces it.
        return {{"email", email},
                {"host", "127.0.0.1"},
                {"port", port ? port : dc.plain_port()},
                {"username", user},
                {"password", password}};
    }
    std::string env_file() { return testsupport::read_file(root() / ".env"); }
    std::string accounts_file() { return testsupport::read_file(root() / "config/accounts.yaml"); }
    Json patch(const std::string& path, const std::string& body) {
        return json(client->Patch(path.c_str(), {{"Origin", origin}}, body, "application/json"));
    }
    Json del(const std::string& path) { return json(client->Delete(path.c_str(), {{"Origin", origin}})); }
};

TEST_F(Accounts, LoginTestsAnswerTheServersOwnWords) {
    dc.seed("alice", "INBOX", {{"Subject: one\r\n\r\nbody\r\n"}, {"Subject: two\r\n\r\nbody\r\n"}});
    const std::string status = dc.doveadm({"-f", "flow", "mailbox", "status", "-u", "alice", "messages", "INBOX"});
    // The expected count is read from Dovecot itself, the number after '=' in doveadm's flow
    // output, rather than assumed from the two seeded messages.
    const int inbox = std::stoi(status.substr(status.find('=') + 1));
    struct Case {
        Json body;
        Json expect;  // ok with inbox, or the start of the error text
    } cases[] = {
        {account_in("alice@example.test", "alice", "secret"), Json{{"ok", true}, {"inbox", inbox}}},
        {account_in("alice@example.test", "alice", "wrong"), "[AUTHENTICATIONFAILED] Authentication failed."},
        {account_in("alice@example.test", "alice", "secret", dead_port()), "connect"},
    };
    for (const auto& c : cases) {
        Json got = post("/api/config/accounts/test", c.body.dump());
        if (c.expect.is_object()) {
            EXPECT_EQ(got, c.expect);
        } else {
            EXPECT_EQ(got["ok"], false);
            EXPECT_THAT(got["error"].get<std::string>(), HasSubstr(c.expect.get<std::string>())) << got;
        }
    }
    EXPECT_EQ(accounts_file(), "");  // a test stores nothing
}

TEST_F(Accounts, AddStoresThePasswordProtectedAndOnlyAfterAWorkingLogin) {
    // A failed login stores nothing.
    EXPECT_EQ(post("/api/config/accounts", account_in("alice@example.test", "alice", "wrong").dump())["ok"], false);
    EXPECT_EQ(accounts_file(), "");

    Json added = post("/api/config/accounts", account_in("alice@example.test", "alice", "secret").dump());
    EXPECT_EQ(added["ok"], true) << added;
    EXPECT_EQ(added["name"], "alice_example_test");
    // The password goes into .env behind a dpapi: prefix, and its plain text appears in neither
    // file.
    EXPECT_THAT(env_file(), HasSubstr("QUENBY_PW_ALICE_EXAMPLE_TEST=dpapi:"));
    EXPECT_THAT(env_file() + accounts_file(), Not(HasSubstr("secret")));
    const Json file = core::load_yaml("accounts.yaml");
    // The stored record gets the derived name, the email as display, auth password and enabled
    // true, with no password field.
    EXPECT_EQ(file["accounts"][0],
              Json::parse(R"({"name":"alice_example_test","display":"alice@example.test","email":"alice@example.test",
                 "host":"127.0.0.1","port":)" + std::to_string(dc.plain_port()) +
                          R"(,"username":"alice","auth":"password","enabled":true})"));

    // Another spelling of the same address derives the same name.
    Json again = post("/api/config/accounts", account_in("Alice@Example-Test", "alice", "secret").dump());
    EXPECT_EQ(again, failure("account 'alice_example_test' already exists"));

    Json list = get_json("/api/config/accounts");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["has_password"], true);
    EXPECT_EQ(list[0]["fail_streak"], 0);
    // last_ok is null because no poll has run yet.
    EXPECT_EQ(list[0]["last_ok"], nullptr);
    EXPECT_FALSE(list[0].contains("password"));

    // The poll's own login uses what was stored.
    auto account = core::find_account("alice_example_test");
    ASSERT_TRUE(account);
    EXPECT_TRUE(fetch::connect(*account).ok());
}

TEST_F(Accounts, ImportTestsEveryRowAndSavesTheWorkingOnes) {
    const std::string port = std::to_string(dc.plain_port());
    // Header names match despite the UTF-8 byte-order mark, padding spaces and mixed case, and
    // they come in any order.
    const std::string csv =
        "\xEF\xBB\xBF Email , PASSWORD ,Host,port,username,display\r\n"
        "alice@example.test,secret,127.0.0.1," + port + ",alice,\"Alice, at home\",\r\n"  // extra comma
        "bob@example.test,wrong,127.0.0.1," + port + ",bob\r\n"
        "carol@example.test,,127.0.0.1," + port + ",carol\r\n"
        "dave@example.test,x,127.0.0.1,99x,dave\r\n"
        "erin@nowhere.example,x,,,\r\n"
        "not-an-address,x,127.0.0.1,1,x\r\n"
        "ALICE@example.test,secret,127.0.0.1," + port + ",alice\r\n";
    Json r = post("/api/config/accounts/import", Json{{"csv_text", csv}}.dump());
    ASSERT_EQ(r["ok"], true) << r;
    // Seven data rows: one added and six failed, reported in input order.
    EXPECT_EQ(r["added"], 1);
    EXPECT_EQ(r["failed"], 6);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"alice@example.test", ""},
        {"bob@example.test", "[AUTHENTICATIONFAILED]"},
        {"carol@example.test", "missing password"},
        {"dave@example.test", "bad port '99x'"},
        {"erin@nowhere.example", "unknown provider — add a host column for this row"},
        {"not-an-address", "missing/invalid email"},
        {"ALICE@example.test", "account 'alice_example_test' already exists"},
    };
    ASSERT_EQ(r["rows"].size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const Json& row = r["rows"][i];
        EXPECT_EQ(row["line"], i + 2);
        EXPECT_EQ(row["email"], want[i].first);
        if (want[i].second.empty()) {
            EXPECT_EQ(row["added"], true) << row;
        } else {
            EXPECT_THAT(row.value("error", ""), StartsWith(want[i].second)) << row;
        }
    }
    // The quoted display keeps its comma, and the trailing extra field is dropped.
    EXPECT_EQ(core::find_account("alice_example_test")->display, "Alice, at home");
    EXPECT_FALSE(core::find_account("bob_example_test"));

    struct Fault {
        std::string csv, error;
    } faults[] = {
        {"email,password\n", "no data rows found (header row required: email,password,...)"},
        {"email,password\n\"open,x\n", "could not parse CSV: unterminated quoted field on line 2"},
    };
    // A lone header and an unclosed quote fail the whole request instead of single rows.
    for (const auto& f : faults)
        EXPECT_EQ(post("/api/config/accounts/import", Json{{"csv_text", f.csv}}.dump()), failure(f.error));
}

TEST_F(Accounts, ImportOfTenThousandRowsAnswersAtOnce) {
    std::string csv = "email,password,host\n";
    for (int i = 0; i < 10000; ++i) csv += "user" + std::to_string(i) + "@nowhere.example,pw\n";
    Json r = post("/api/config/accounts/import", Json{{"csv_text", csv}}.dump());
    EXPECT_EQ(r["failed"], 10000);
    EXPECT_EQ(r["rows"][9999]["line"], 10001);
}

TEST_F(Accounts, SwitchDeleteAndRecheck) {
    ASSERT_EQ(post("/api/config/accounts", account_in("alice@example.test", "alice", "secret").dump())["ok"], true);
    EXPECT_EQ(patch("/api/config/accounts/alice_example_test", R"({"enabled": false})"), Json::parse(R"({"ok":true})"));
    EXPECT_FALSE(core::find_account("alice_example_test")->enabled);
    EXPECT_EQ(patch("/api/config/accounts/nobody", R"({"enabled": true})"), failure("not found"));
    // A non-boolean enabled gets 422 even for an unknown name, so the body is checked before the
    // lookup.
    EXPECT_EQ(client->Patch("/api/config/accounts/x", {{"Origin", origin}}, R"({"enabled": "maybe"})",
                            "application/json")->status, 422);

    // Disabled accounts are re-tested too.
    EXPECT_EQ(post("/api/config/accounts/alice_example_test/recheck")["ok"], true);
    EXPECT_EQ(post("/api/config/accounts/nobody/recheck"), failure("not found"));

    const std::string env_before = env_file();
    EXPECT_EQ(del("/api/config/accounts/nobody"), failure("not found"));
    EXPECT_EQ(env_file(), env_before);

    // With the password gone from .env, recheck fails with the missing-variable message.
    core::set_env_var("QUENBY_PW_ALICE_EXAMPLE_TEST", std::nullopt);
    EXPECT_EQ(post("/api/config/accounts/alice_example_test/recheck"),
              failure("missing QUENBY_PW_ALICE_EXAMPLE_TEST in .env for account 'alice_example_test'"));

    // Restored before the delete, which then removes the variable from .env.
    core::set_env_var("QUENBY_PW_ALICE_EXAMPLE_TEST", "secret");
    EXPECT_EQ(del("/api/config/accounts/alice_example_test"), Json::parse(R"({"ok":true})"));
    EXPECT_EQ(get_json("/api/config/accounts"), Json::array());
    EXPECT_THAT(env_file(), Not(HasSubstr("QUENBY_PW_ALICE_EXAMPLE_TEST")));
}

TEST_F(Accounts, BrokenAccountsFileIsNotRewritten) {
    // accounts is a map here, not a list. Reads and writes answer 500, and the file is left as it
    // was.
    testsupport::write_file(root() / "config/accounts.yaml", "accounts: {alice: 1}\n");
    EXPECT_EQ(get("/api/config/accounts")->status, 500);
    EXPECT_EQ(client->Post("/api/config/accounts", {{"Origin", origin}},
                           account_in("alice@example.test", "alice", "secret").dump(), "application/json")
                  ->status,
              500);
    EXPECT_EQ(accounts_file(), "accounts: {alice: 1}\n");
}

}  // namespace
