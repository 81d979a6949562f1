// Settings, Telegram wiring and jobs through real HTTP: the model and
// Telegram fakes speak their real wire formats; jobs run as children of a
// copy of the built executable; the schedule goes to a stand-in systemctl.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <gmock/gmock.h>

#include "calendar/calsync.h"
#include "core/config.h"
#include "core/env.h"
#include "core/paths.h"
#include "dashboard/integrations.h"
#include "dashboard/jobs.h"
#include "dashboard_fixture.h"
#include "fakes/calendar/fake_google.h"
#include "fakes/calendar/fake_microsoft.h"
#include "fakes/llm/fake_llm.h"
#include "fakes/telegram/fake_telegram.h"
#include "launcher/launcher.h"
#include "platform/process.h"

namespace {
using namespace ostrel;
using core::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture with fake Telegram and model servers. The EnvGuards point the Telegram API at the fake,
// put XDG_CONFIG_HOME under the temp dir and unset four token and key variables, so the host
// environment does not leak in. Members are built in declaration order, so tg must stay above api,
// which reads tg.base_url().
class Setup : public dashtest::DashboardTest {
  protected:
    testfakes::FakeTelegram tg;
    testfakes::FakeLlm llm;
    testsupport::EnvGuard api{"OSTREL_TELEGRAM_API_URL", tg.base_url()};
    // Autostart entries and systemd units written by the dashboard land under tmp/xdg, where the
    // tests read them back.
    testsupport::EnvGuard config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").string()};
    testsupport::EnvGuard t1{"TELEGRAM_BOT_TOKEN", std::nullopt}, t2{"TELEGRAM_CHAT_ID", std::nullopt},
        t3{"TELEGRAM_ASSISTANT_TOKEN", std::nullopt}, t4{"QUENBY_LLM_KEY", std::nullopt};

    // The build's own calendar functions, put back after every test that replaces some.
    const dashboard::CalendarHooks calendar_built_in = dashboard::calendar_hooks();

    // Resets the program path and puts back the built-in calendar hooks, since both are set
    // through process-wide setters. This happens before the base teardown runs.
    void TearDown() override {
        dashboard::set_program({});
        dashboard::set_calendar_hooks(calendar_built_in);
        DashboardTest::TearDown();
    }
    Json get(const std::string& path) { return json(client->Get(path.c_str())); }
    // A null body sends an empty text/plain POST that still carries the Origin header. Every call
    // through this helper expects 200, so tests that expect an error status call post_json
    // directly.
    Json post(const std::string& path, const Json& body = nullptr) {
        auto r = body.is_null() ? client->Post(path.c_str(), {{"Origin", origin}}, "", "text/plain")
                                : post_json(path, body.dump());
        EXPECT_EQ(r->status, 200) << path << ": " << r->body;
        return json(r);
    }
    // PUT with the Origin header. The expected status defaults to 200.
    Json put(const std::string& path, const Json& body, int status = 200) {
        auto r = client->Put(path.c_str(), {{"Origin", origin}}, body.dump(), "application/json");
        EXPECT_EQ(r->status, status) << r->body;
        return json(r);
    }
    // Reads the .env file under the test root, where keys and tokens are saved.
    std::string env_file() { return testsupport::read_file(root() / ".env"); }
};

// Covers the read-modify-write of settings, refusal of wrong types without touching the file, and
// alerts replaced whole.
TEST_F(Setup, SettingsAreReadModifyWriteAndAlertsAreWrittenWhole) {
    settings("dashboard:\n  port: 4000\nllm:\n  fallback_model: big\n  model: small\n");
    Json s = get("/api/config/settings");
    EXPECT_EQ(s["model"], "small");
    // With no digest times in the file, 08:00 and 18:00 are returned.
    EXPECT_EQ(s["digest_times"], Json::parse(R"(["08:00","18:00"])"));
    EXPECT_EQ(s["key_set"], false);
    // The PUT body omits key_set, which the GET reports.
    s.erase("key_set");
    // Out-of-range values are clamped instead of refused: -1 is stored as 0 and 0 as 1, as the
    // file checks below show.
    s["noise_body_days"] = -1;
    s["digest_max_item_age_days"] = 0;
    s["digest_times"] = {"07:30"};
    EXPECT_EQ(put("/api/config/settings", s), Json::parse(R"({"ok":true})"));
    const Json file = core::load_yaml("settings.yaml");
    EXPECT_EQ(file["retention"]["noise_body_days"], 0);
    EXPECT_EQ(file["digest"]["max_item_age_days"], 1);
    // Keys that the settings form does not carry survive the write.
    EXPECT_EQ(file["dashboard"]["port"], 4000);
    EXPECT_EQ(file["llm"]["fallback_model"], "big");

    // The local-only switch: saved when sent, kept by a client that leaves it out.
    EXPECT_EQ(s["local_only"], false);
    s["local_only"] = true;
    put("/api/config/settings", s);
    // The second PUT leaves local_only out entirely.
    s.erase("local_only");
    put("/api/config/settings", s);
    EXPECT_EQ(core::load_yaml("settings.yaml")["privacy"]["local_only"], true);
    EXPECT_EQ(get("/api/config/settings")["local_only"], true);

    // A field of the wrong type is refused whole; the file stays as it was.
    const std::string before = testsupport::read_file(root() / "config/settings.yaml");
    // Each wrong-typed field is sent on its own and refused with 422.
    for (auto [field, value] : {std::pair{"min_importance", Json("high")}, std::pair{"digest_times", Json("08:00")}}) {
        Json bad = s;
        bad[field] = value;
        put("/api/config/settings", bad, 422);
    }
    // The file is compared byte for byte with its state before the refused writes.
    EXPECT_EQ(testsupport::read_file(root() / "config/settings.yaml"), before);

    // The file starts with an unknown key and old keyword rules.
    testsupport::write_file(root() / "config/alerts.yaml", "vip_senders: [a@x]\nextra: 1\nkeyword_rules: {k: [v]}\n");
    EXPECT_EQ(put("/api/config/alerts", {{"vip_senders", {"boss@corp.example"}}}), Json::parse(R"({"ok":true})"));
    // After a PUT that only names vip_senders, all four known keys come back, and the unsent ones
    // are empty.
    EXPECT_EQ(get("/api/config/alerts"),
              Json::parse(R"({"vip_senders":["boss@corp.example"],"alert_categories":[],"my_business_addresses":[],
                              "keyword_rules":{}})"));
    // The file now holds exactly those four keys, so the unknown key is gone.
    EXPECT_EQ(core::load_yaml("alerts.yaml").size(), 4u);
}

// Covers saving and clearing the model key, then a live test against the fake model.
TEST_F(Setup, ModelKeyAndLiveTest) {
    // A key containing = and a newline is accepted, and the saved .env line carries the prefix
    // checked below.
    EXPECT_EQ(post("/api/llm/key", {{"key", "sk-a=b\nc"}}), Json::parse(R"({"ok":true,"key_set":true})"));
    EXPECT_THAT(env_file(), HasSubstr("QUENBY_LLM_KEY=dpapi:"));
    // A key of only spaces clears the saved key.
    EXPECT_EQ(post("/api/llm/key", {{"key", "   "}}), Json::parse(R"({"ok":true,"key_set":false})"));
    EXPECT_THAT(env_file(), ::testing::Not(HasSubstr("QUENBY_LLM_KEY")));

    // Points the model settings at the fake server.
    settings("llm:\n  base_url: " + llm.base_url() + "\n  model: m\n");
    llm.set_default(testfakes::LlmBehavior::answer(
        R"({"category":"client","importance":4,"needs_reply":true,"summary":"Wants a quote"})"));
    // Posts with no body.
    Json r = post("/api/llm/test");
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["result"], Json::parse(R"({"category":"client","importance":4,"needs_reply":true,"summary":"Wants a quote"})"));
    // Elapsed time is reported as an integer.
    EXPECT_TRUE(r["ms"].is_number_integer());
    ASSERT_FALSE(llm.requests().empty());
    // The live test sends a built-in sample mail to the model.
    EXPECT_THAT(llm.requests().back().body, HasSubstr("Subject: Quick question about your services"));

    // An answer that is not JSON gives the error below.
    llm.set_default(testfakes::LlmBehavior::answer("not json"));
    EXPECT_EQ(post("/api/llm/test")["error"], "no usable response — check endpoint, model name, and API key");
}

// Covers token checking, chat detection and the chat and test messages. Tokens and chat ids are
// trimmed before use.
TEST_F(Setup, TelegramWiringDetectsTheChatAndSendsTheTestMessage) {
    // Only this token is accepted by the fake.
    tg.set_valid_token("123:good");
    // Detection needs a saved token.
    EXPECT_EQ(post("/api/telegram/detect"), Json::parse(R"({"ok":false,"error":"save a bot token first"})"));
    EXPECT_EQ(post("/api/telegram/token", {{"token", "123:bad"}})["error"], "Telegram rejected that token");
    EXPECT_EQ(post("/api/telegram/token", {{"token", " 123:good "}}), Json::parse(R"({"ok":true,"bot":"ostrel_test_bot"})"));
    EXPECT_THAT(env_file(), HasSubstr("TELEGRAM_BOT_TOKEN=dpapi:"));

    // No updates yet, so no chats.
    EXPECT_EQ(post("/api/telegram/detect"), Json::parse(R"({"ok":true,"chats":[]})"));
    tg.push_message(42, "first", "hi");
    tg.push_message(7, "other", "hi");
    tg.push_message(42, "renamed", "again");
    // Chats are listed once per id in first-seen order, and each takes the latest name seen for
    // that id.
    EXPECT_EQ(post("/api/telegram/detect")["chats"],
              Json::parse(R"([{"id":42,"name":"renamed"},{"id":7,"name":"other"}])"));
    // The fake now answers getUpdates with a conflict.
    tg.set_updates_conflict(true);
    EXPECT_THAT(post("/api/telegram/detect")["error"].get<std::string>(),
                StartsWith("This bot is already in use by another system"));

    // The next sendMessage is rejected, so the chat id is not saved.
    tg.set_send_status(400, "Bad Request: chat not found");
    EXPECT_EQ(post("/api/telegram/chat", {{"chat_id", "99"}})["error"],
              "Telegram rejected that chat id: Bad Request: chat not found");
    EXPECT_THAT(env_file(), ::testing::Not(HasSubstr("TELEGRAM_CHAT_ID")));
    tg.set_send_status(0);
    EXPECT_EQ(post("/api/telegram/chat", {{"chat_id", " 42 "}}), Json::parse(R"({"ok":true})"));
    EXPECT_THAT(env_file(), HasSubstr("TELEGRAM_CHAT_ID=42"));
    EXPECT_EQ(post("/api/telegram/test"), Json::parse(R"({"ok":true})"));
    // Three sends: the rejected one for chat 99, the link message and the test message.
    const auto sent = tg.requests("sendMessage");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].param("text"), "✅ Ostrel linked to this chat");
    EXPECT_EQ(sent[2].param("text"), "✅ Ostrel test — Telegram wiring works\\.");
    EXPECT_EQ(get("/api/telegram/status"),
              Json::parse(R"({"token_set":true,"chat_set":true,"assistant_set":false,"assistant_running":false})"));

    // The network down: 500, nothing stored.
    tg.stop();
    // With the fake stopped, saving the assistant token fails with 500.
    EXPECT_EQ(post_json("/api/telegram/assistant_token", R"({"token":"9:x"})")->status, 500);
    EXPECT_THAT(env_file(), ::testing::Not(HasSubstr("TELEGRAM_ASSISTANT_TOKEN")));
}

// The assistant is refused without a chat id and while the main bot has a webhook. Once started, a
// second start only reports that it is already running.
TEST_F(Setup, AssistantStartsOnceAndGetsItsAutostartEntry) {
    EXPECT_EQ(post("/api/assistant/start")["error"], "link your chat id first (above)");
    core::set_env_var("TELEGRAM_CHAT_ID", "42");
    core::set_env_var("TELEGRAM_BOT_TOKEN", "1:t");
    // A webhook on the main bot blocks the assistant from starting.
    tg.set_webhook_url("https://n8n.example/hook");
    EXPECT_THAT(post("/api/assistant/start")["error"].get<std::string>(), StartsWith("your main bot's messages are claimed"));
    // Clears the webhook so the next start can go ahead.
    tg.set_webhook_url("");

    // A stand-in for the program: it stays up until the test ends it.
    const auto fake = tmp.path() / "fake-ostrel";
    testsupport::write_file(fake, "#!/bin/sh\nexec sleep 300\n");
    ::chmod(fake.c_str(), 0755);
    // The assistant is started from this script instead of the built program.
    dashboard::set_program(fake);
    std::filesystem::create_directories(root() / "data");
    testsupport::write_file(root() / "data/assistant.pid", "  \n");  // empty: not running
    // The start writes the child's pid into the pid file.
    EXPECT_EQ(post("/api/assistant/start"), Json::parse(R"({"ok":true})"));
    const std::string pid = testsupport::read_file(root() / "data/assistant.pid");
    // A second start sees the live pid and leaves the pid file unchanged.
    EXPECT_EQ(post("/api/assistant/start"), Json::parse(R"({"ok":true,"already":true})"));
    EXPECT_EQ(testsupport::read_file(root() / "data/assistant.pid"), pid);
    EXPECT_EQ(get("/api/telegram/status")["assistant_running"], true);
    // The autostart entry under XDG_CONFIG_HOME runs the program with --assistant.
    EXPECT_THAT(testsupport::read_file(tmp.path() / "xdg/autostart/ostrel-assistant.desktop"),
                HasSubstr("Exec=" + fake.string() + " --assistant\n"));
    ::kill(std::stoi(pid), SIGKILL);
}

// Blank or missing fields in a keys post keep the values saved before.
TEST_F(Setup, CalendarKeysKeepWhatIsLeftBlank) {
    // Starts with no calendar client keys in the environment.
    testsupport::EnvGuard g1{"QUENBY_GCAL_CLIENT_ID", std::nullopt}, g2{"QUENBY_GCAL_CLIENT_SECRET", std::nullopt},
        g3{"QUENBY_MSCAL_CLIENT_ID", std::nullopt};
    // Connecting before any keys are saved is refused.
    EXPECT_EQ(post("/api/calendar/connect/google/home")["error"], "enter your Google client id and secret first");
    // The id is saved trimmed, and enabled is saved as sent.
    Json state = post("/api/calendar/keys", {{"google_id", " id "}, {"google_secret", "s3cret"}, {"enabled", false}});
    EXPECT_EQ(state["google_keys_set"], true);
    EXPECT_EQ(state["enabled"], false);
    // An empty secret keeps the saved one, and adding the Microsoft id leaves the Google keys set.
    state = post("/api/calendar/keys", {{"google_secret", ""}, {"ms_id", "ms"}});
    EXPECT_EQ(state["google_keys_set"], true);
    EXPECT_EQ(state["ms_key_set"], true);
    EXPECT_EQ(*core::env_value("QUENBY_GCAL_CLIENT_ID"), "id");

    // The device-code answer without a verification address points at the device-login page.
    dashboard::CalendarHooks hooks;
    // The stubbed device-code answer has no verification address.
    hooks.ms_device_start = [] { return Json{{"device_code", "dc"}, {"user_code", "ABCD-EFGH"}}; };
    // The poll stub does nothing, so no connection is made.
    hooks.ms_device_poll = [](const std::string&, const std::string&) {};
    dashboard::set_calendar_hooks(hooks);
    EXPECT_EQ(post("/api/calendar/connect/ms/home"),
              Json::parse(R"({"ok":true,"user_code":"ABCD-EFGH","verification_uri":"https://microsoft.com/devicelogin"})"));
    // An account name of two dots is refused.
    EXPECT_EQ(post("/api/calendar/connect/ms/..")["error"], "not a valid account name");
}

// Google through the loopback redirect (on a free port here), Microsoft by device code: each
// connection ends in a protected token file that the calendar state lists, until disconnected.
TEST_F(Setup, CalendarConnectionsFromTheDashboard) {
    // Fake Google and Microsoft servers. The EnvGuards below point calsync at them and supply
    // client ids.
    testfakes::FakeGoogle google;
    testfakes::FakeMicrosoft microsoft;
    testsupport::EnvGuard g1{"QUENBY_GCAL_CLIENT_ID", "gid"}, g2{"QUENBY_GCAL_CLIENT_SECRET", "gsecret"},
        g3{"QUENBY_MSCAL_CLIENT_ID", "msid"}, u1{calsync::kGoogleUrlEnv, google.base_url()},
        u2{calsync::kMicrosoftUrlEnv, microsoft.base_url()};
    // home is listed as a Google account even though its host is in upper case. outlook uses proxy
    // auth and is listed for Microsoft, and the disabled off account is not listed.
    testsupport::write_file(root() / "config/accounts.yaml",
                            "accounts:\n  - {name: home, email: me@gmail.com, host: imap.GMAIL.com, username: me}\n"
                            "  - {name: outlook, email: me@outlook.com, host: 127.0.0.1, port: 1993, username: me, "
                            "auth: proxy}\n  - {name: off, email: o@gmail.com, host: imap.gmail.com, username: o, "
                            "enabled: false}\n");
    const int port = testsupport::free_loopback_port();
    // Starts from the built-in hooks and replaces only the code wait, so it listens on the free
    // port with a 60-second limit.
    dashboard::CalendarHooks hooks = calendar_built_in;
    hooks.google_wait_for_code = [port](const std::string& state) {
        return calsync::google_wait_for_code(state, std::chrono::seconds(60), port);
    };
    dashboard::set_calendar_hooks(hooks);
    auto connected = [&] { return get("/api/calendar/config")["connected"]; };
    // Polls up to 600 times at 50 ms, about 30 seconds, until the connected list matches.
    auto wait_connected = [&](const Json& names) {
        for (int i = 0; i < 600 && connected() != names; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return connected();
    };
    Json state = get("/api/calendar/config");
    EXPECT_EQ(state["google_accounts"], Json::parse(R"(["home"])"));
    EXPECT_EQ(state["ms_accounts"], Json::parse(R"(["outlook"])"));
    EXPECT_EQ(state["connected"], Json::array());

    const Json google_start = post("/api/calendar/connect/google/home");
    ASSERT_EQ(google_start["ok"], true) << google_start;
    EXPECT_EQ(google_start["message"], "Sign in with this Google account and allow calendar access.");
    const std::string url = google_start["auth_url"];
    const auto at = url.find("state=");
    ASSERT_NE(at, std::string::npos) << url;
    // The state value runs from just after state= up to the next &, or to the end of the URL when
    // none follows.
    const std::string sent_state = url.substr(at + 6, url.find('&', at) - at - 6);
    EXPECT_EQ(sent_state.size(), 16u);
    // The browser's redirect: one with another state is not taken, the right one is.
    httplib::Client redirect("127.0.0.1", port);
    bool answered = false;
    // A redirect with a foreign state is retried until the listener answers. The listener must
    // keep waiting after it, or the next request fails.
    for (int i = 0; i < 600 && !(answered = bool(redirect.Get("/?state=someone-else&code=4/auth-code"))); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(answered) << "the loopback listener never answered";
    ASSERT_TRUE(redirect.Get("/?state=" + sent_state + "&code=4/auth-code")) << "the listener stopped at a foreign state";
    EXPECT_EQ(wait_connected(Json::parse(R"(["google-home"])")), Json::parse(R"(["google-home"])"));
    // The fake's refresh token must not appear in the token file's text.
    const std::string token_file = testsupport::read_file(calsync::_token_path("google-home"));
    EXPECT_THAT(token_file, ::testing::Not(HasSubstr("1//refresh-google")));  // protected, never in the clear
    EXPECT_EQ(calsync::load_token("google-home")->value("_exp", -1), 0);

    // The fake answers the first device poll with ok.
    microsoft.script_device_answers({"ok"});
    EXPECT_EQ(post("/api/calendar/connect/ms/outlook"),
              Json::parse(R"({"ok":true,"user_code":"FAKE-CODE","verification_uri":"https://microsoft.com/devicelogin"})"));
    EXPECT_EQ(wait_connected(Json::parse(R"(["google-home","ms-outlook"])")),
              Json::parse(R"(["google-home","ms-outlook"])"));

    // Only listed connections can be removed; anything else deletes nothing.
    for (const char* name : {"google-nobody", "ms-outlook.tok"}) {
        auto r = client->Delete(std::string("/api/calendar/connect/") + name, {{"Origin", origin}});
        EXPECT_EQ(json(r), Json::parse(R"({"ok":true})"));
    }
    EXPECT_EQ(connected(), Json::parse(R"(["google-home","ms-outlook"])"));
    EXPECT_EQ(json(client->Delete("/api/calendar/connect/google-home", {{"Origin", origin}})), Json::parse(R"({"ok":true})"));
    EXPECT_EQ(connected(), Json::parse(R"(["ms-outlook"])"));
    // Disconnecting left the accounts file in place.
    EXPECT_TRUE(std::filesystem::exists(root() / "config/accounts.yaml"));
    std::string log;
    // Gathers every log file, since the connection lines may be in any of them.
    for (const auto& e : std::filesystem::directory_iterator(core::paths().log_dir)) log += testsupport::read_file(e.path());
    EXPECT_THAT(log, HasSubstr("calsync: google calendar connected (google-home)"));
    EXPECT_THAT(log, HasSubstr("calsync: microsoft calendar connected (ms-outlook)"));
}

// Jobs ----------------------------------------------------------------------------------------

class Jobs : public Setup {
  protected:
    // Listening socket from holding_port. It is -1 while none is open.
    int hold_fd = -1;
    void SetUp() override {
        Setup::SetUp();
        // Jobs run as children of a copy of the built executable installed under the test root.
        dashboard::set_program(testsupport::install_copy(root()));
    }
    void TearDown() override {
        // Closes the holding socket if the test did not close it.
        if (hold_fd >= 0) ::close(hold_fd);
        Setup::TearDown();
    }
    // A loopback port that accepts connections into its backlog but never answers: a
    // poll of an account there waits until the test closes it.
    int holding_port() {
        // Binds to port 0 because the address is zero-initialised, so the kernel picks a free port
        // and getsockname reads it back.
        hold_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(hold_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(hold_fd, 4), 0);
        EXPECT_EQ(::getsockname(hold_fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        return ntohs(a.sin_port);
    }
    // Polls the run status every 100 ms, up to 1200 times (two minutes), and returns the job's
    // entry once it reports not running. Gives null and a failure when the job never finishes.
    Json finished(const std::string& job) {
        for (int i = 0; i < 1200; ++i) {
            Json s = get("/api/run/status");
            if (s.contains(job) && !s[job]["running"].get<bool>()) return s[job];
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << job << " did not finish";
        return nullptr;
    }
};

// Runs two jobs at once against a held IMAP port, then checks each one's exit code and output
// tail.
TEST_F(Jobs, OneRunPerJobNameAndEachFinishesWithItsCodeAndTail) {
    // The dashboard's job list and the launcher's job table have the same size, and every launcher
    // job name appears in the dashboard list.
    EXPECT_EQ(dashboard::JOB_SCRIPTS.size(), launcher::job_table().size());
    for (const auto& job : launcher::job_table())
        EXPECT_NE(std::find(dashboard::JOB_SCRIPTS.begin(), dashboard::JOB_SCRIPTS.end(), job.name),
                  dashboard::JOB_SCRIPTS.end());
    // A name that is not a listed job is refused.
    EXPECT_EQ(post("/api/run/rm -rf"), Json::parse(R"({"ok":false,"error":"unknown job"})"));
    // Nothing has run yet, so the status is an empty object.
    EXPECT_EQ(get("/api/run/status"), Json::object());

    // The only account points at the holding port, with its password in .env.
    testsupport::write_file(root() / "config/accounts.yaml",
                            "accounts:\n  - name: held\n    email: held@example.test\n    host: 127.0.0.1\n    port: " +
                                std::to_string(holding_port()) + "\n    username: held\n");
    testsupport::write_file(root() / ".env", "QUENBY_PW_HELD=pw\n");
    EXPECT_EQ(post("/api/run/poll"), Json::parse(R"({"ok":true})"));
    // A second poll while the first still runs is refused.
    EXPECT_EQ(post("/api/run/poll"), Json::parse(R"({"ok":false,"error":"already running"})"));
    EXPECT_EQ(post("/api/run/digest"), Json::parse(R"({"ok":true})"));  // another job starts at once
    Json running = get("/api/run/status")["poll"];
    EXPECT_EQ(running["running"], true);
    // The exit code stays null while the job runs.
    EXPECT_EQ(running["rc"], nullptr);

    const Json digest = finished("digest");  // no bot token: the job fails on its own
    EXPECT_EQ(digest["rc"], 1);
    EXPECT_THAT(digest["tail"].get<std::string>(), HasSubstr("TELEGRAM_BOT_TOKEN missing in .env"));
    // The poll is still stuck on the held port.
    EXPECT_EQ(get("/api/run/status")["poll"]["running"], true);

    ::close(hold_fd);  // the held login fails and the poll goes on
    // Set to -1 so TearDown does not close the socket a second time.
    hold_fd = -1;
    const Json poll = finished("poll");
    EXPECT_EQ(poll["rc"], 0) << poll;
    EXPECT_THAT(poll["tail"].get<std::string>(), HasSubstr("[held]"));
    EXPECT_EQ(post("/api/run/poll"), Json::parse(R"({"ok":true})"));  // a new run replaces the entry
    finished("poll");
}

// A job that overruns the limit is ended together with its background child. Its exit code is
// recorded as -1, and timed out shows in its tail.
TEST_F(Jobs, ARunPastTheTimeLimitIsEndedWithItsGroupAndRecordedAsMinusOne) {
    // A job that never ends by itself, with a child of its own in the background.
    const auto fake = tmp.path() / "stuck-ostrel";
    const auto pids = tmp.path() / "pids";
    // The script starts a background sleep, writes that child's pid to a file, prints a line and
    // waits forever.
    testsupport::write_file(fake, "#!/bin/sh\nsleep 300 &\necho $! > " + pids.string() + "\necho working\nwait\n");
    ::chmod(fake.c_str(), 0755);
    dashboard::set_program(fake);
    // A one-second limit lets the job overrun quickly.
    dashboard::set_job_time_limit(std::chrono::seconds(1));
    EXPECT_EQ(post("/api/run/sweep"), Json::parse(R"({"ok":true})"));
    const Json sweep = finished("sweep");
    // The usual limit is put back before the checks, since the setter applies process-wide.
    dashboard::set_job_time_limit(std::chrono::seconds(7200));
    EXPECT_EQ(sweep["rc"], -1);
    EXPECT_THAT(sweep["tail"].get<std::string>(), HasSubstr("timed out"));
    // The background child's pid from the file. Its exit within 10 seconds shows the whole group
    // was ended.
    const pid_t left = std::stoi(testsupport::read_file(pids));
    EXPECT_TRUE(platform::wait_for_exit(left, std::chrono::seconds(10))) << "the job's own child was left running";
}

// Covers the log tail with its line limits, the report, the version check with its cache, and the
// backup download.
TEST_F(Jobs, LogTailReportAndVersion) {
    // With no log directory, no lines are returned.
    EXPECT_EQ(get("/api/logs/tail"), Json::parse(R"({"lines":[]})"));
    std::filesystem::create_directories(root() / "data/logs");
    std::string log;
    for (int i = 0; i < 300; ++i) log += "line " + std::to_string(i) + "\n";
    // Two log files. The lines below all come from the later-named one.
    testsupport::write_file(root() / "data/logs/20240101.log", "old\n");
    testsupport::write_file(root() / "data/logs/20240102.log", log + "bad \xff\xfe byte\n");
    // n=0 still returns one line, the last one. Each invalid byte in it is replaced by the
    // sequence shown.
    EXPECT_EQ(get("/api/logs/tail?n=0")["lines"], Json::parse("[\"bad \xEF\xBF\xBD\xEF\xBF\xBD byte\"]"));
    // 1000 is capped at 200 lines.
    EXPECT_EQ(get("/api/logs/tail?n=1000")["lines"].size(), 200u);
    EXPECT_EQ(get("/api/logs/tail?n=3")["lines"][0], "line 298");

    EXPECT_EQ(get("/api/report"), Json::parse(R"({"exists":false})"));
    std::filesystem::create_directories(core::paths().report_dir);
    testsupport::write_file(core::paths().report_dir / "backlog_report.md", "# Backlog\n");
    Json report = get("/api/report");
    EXPECT_EQ(report["markdown"], "# Backlog\n");
    // The generated stamp is 16 characters long.
    EXPECT_EQ(report["generated"].get<std::string>().size(), 16u);

    // Counts how often the latest version is fetched.
    int asked = 0;
    dashboard::UpdateHooks hooks;
    hooks.is_frozen = [] { return true; };
    hooks.latest_version = [&asked] {
        ++asked;
        return std::optional<std::string>("1.10.0");
    };
    // Splits on dots into integers, so 1.10.0 becomes {1, 10, 0}. Compared as numbers it is newer
    // than 1.4.0, while a string comparison would rank it lower.
    hooks.version_tuple = [](const std::string& t) {
        std::vector<long long> v;
        std::size_t at = 0;
        while (at <= t.size()) {
            auto dot = t.find('.', at);
            v.push_back(std::stoll(t.substr(at, dot - at)));
            if (dot == std::string::npos) break;
            at = dot + 1;
        }
        return v;
    };
    dashboard::set_update_hooks(hooks);
    // Clears any cached answer so the hooks above are used.
    dashboard::reset_version_cache();
    // With checking off, latest is null and nothing is fetched.
    settings("updates:\n  check: false\n");
    EXPECT_EQ(get("/api/version"), Json::parse(R"({"version":"1.4.0","latest":null,"update_available":false,
                                                 "frozen":true,"check_disabled":true})"));
    EXPECT_EQ(asked, 0);
    // Empty settings turn the check back on.
    settings("");
    EXPECT_EQ(get("/api/version"),
              Json::parse(R"({"version":"1.4.0","latest":"1.10.0","update_available":true,"frozen":true})"));
    get("/api/version");
    EXPECT_EQ(asked, 1);  // cached for six hours
    // Restores the default hooks and clears the cache for later tests.
    dashboard::set_update_hooks({});
    dashboard::reset_version_cache();

    // The backup is served as a zip attachment.
    auto backup = client->Get("/api/backup");
    EXPECT_EQ(backup->status, 200);
    EXPECT_EQ(backup->get_header_value("Content-Type"), "application/zip");
    EXPECT_THAT(backup->get_header_value("Content-Disposition"), HasSubstr("ostrel-backup-"));
}

TEST_F(Jobs, ScheduleInstallAndStatus) {
    // systemctl that answers and remembers what was enabled.
    const auto bin = tmp.path() / "bin";
    std::filesystem::create_directories(bin);
    testsupport::write_file(bin / "systemctl",
                            "#!/bin/sh\ncase \"$2\" in\n  enable) echo \"$4\" >> \"" + (bin / "enabled").string() +
                                "\" ;;\n  is-enabled) grep -qx \"$3\" \"" + (bin / "enabled").string() +
                                "\" 2>/dev/null || exit 1 ;;\nesac\nexit 0\n");
    ::chmod((bin / "systemctl").c_str(), 0755);
    testsupport::EnvGuard path{"PATH", bin.string() + ":/usr/bin:/bin"};
    // Only one digest time is given, yet the pm timer is still expected at 18:00.
    settings("digest:\n  times: ['07:30']\n");
    // Nothing is enabled before the install.
    EXPECT_EQ(get("/api/schedule/status"), Json::parse(R"({"installed":false,"tasks":[]})"));
    Json r = post("/api/schedule/install");
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_THAT(testsupport::read_file(tmp.path() / "xdg/systemd/user/ostrel-digest-pm.timer"),
                HasSubstr("OnCalendar=*-*-* 18:00:00"));
    // After the install, the poll task, both digest tasks and the dashboard autostart are
    // reported.
    EXPECT_EQ(get("/api/schedule/status"),
              Json::parse(R"({"installed":true,"tasks":["ostrel-poll","ostrel-digest-am","ostrel-digest-pm",
                                                       "dashboard-autostart"]})"));
}

}  // namespace
