// `ostrel --job poll` as a process: Dovecot for mail, the model and Telegram fakes.
#include <gmock/gmock.h>
#include <signal.h>

#include "core/paths.h"
#include "core/sqlite.h"
#include "fakes/llm/fake_llm.h"
#include "fakes/telegram/fake_telegram.h"
#include "peers/dovecot.h"
#include "platform/lock.h"
#include "support.h"

namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testfakes::FakeLlm;
using testfakes::FakeTelegram;
using testfakes::LlmBehavior;

// Builds a message with CRLF line endings and a Date header set to the current UTC time.
std::string mail(const std::string& id, const std::string& from, const std::string& subject) {
    return "Message-ID: <" + id + "@x>\r\nFrom: " + from + "\r\nTo: me@example.test\r\nSubject: " + subject +
           "\r\nDate: " + [] {
               std::time_t t = std::time(nullptr);
               char buf[64];
               std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", std::gmtime(&t));
               return std::string(buf);
           }() + "\r\n\r\nHello there.\r\n";
}

// Each test runs a copied install as a separate process, with its own root and XDG directory.
class PollE2E : public ::testing::Test {
  protected:
    testsupport::TempDir tmp{"ostrel-poll"};
    fs::path root = tmp.path() / "install";
    fs::path exe = testsupport::install_copy(root);
    FakeLlm llm;
    FakeTelegram tg;
    std::map<std::string, std::string> env{{"XDG_DATA_HOME", (tmp.path() / "xdg").string()},
                                           {"QUENBY_DB", ""},
                                           {"OSTREL_TELEGRAM_API_URL", tg.base_url()}};

    // The function-local static starts Dovecot once per test binary and shares it across tests;
    // its user and password match QUENBY_PW_POLLU in the .env.
    static testpeers::Dovecot& dovecot() {
        static testpeers::Dovecot d([] {
            testpeers::DovecotOptions o;
            o.users = {{"pollu", "pw-poll"}};
            return o;
        }());
        return d;
    }

    // The model points at the fake LLM, and alerts cover the boss as a VIP sender plus the keyword
    // "urgent". By default the fake answers every request as personal mail of importance 2 that
    // needs a reply.
    void SetUp() override {
        testsupport::write_file(root / "config/settings.yaml",
                                "llm:\n  base_url: " + llm.base_url() + "\n  model: triage\n  timeout_s: 10\n");
        testsupport::write_file(root / "config/alerts.yaml", "vip_senders: [boss@corp.example]\nkeyword_rules:\n  k: [urgent]\n");
        testsupport::write_file(root / "config/accounts.yaml",
                                "accounts:\n  - name: pollu\n    email: pollu@example.test\n    host: 127.0.0.1\n    port: " +
                                    std::to_string(dovecot().plain_port()) + "\n    username: pollu\n");
        testsupport::write_file(root / ".env", "QUENBY_PW_POLLU=pw-poll\nTELEGRAM_BOT_TOKEN=123:secret\nTELEGRAM_CHAT_ID=42\n");
        llm.set_default(LlmBehavior::answer(R"({"category":"personal","importance":2,"needs_reply":true,"summary":"Wants a chat."})"));
    }

    // The poll runs in the install root with a 120 s timeout.
    testsupport::ProcResult poll() { return testsupport::run_process({exe.string(), "--job", "poll"}, env, root, 120); }

    // An assistant started by the watchdog outlives the poll (and is started
    // again by each later poll once stopped): stop the last one.
    void TearDown() override {
        // The signal is sent only when the pid file holds fewer than 10 digits and nothing else,
        // and is not the planted 999999, so a leftover or garbled file signals nothing.
        auto pid = testsupport::read_file(root / "data/assistant.pid");
        if (!pid.empty() && pid.size() < 10 && pid.find_first_not_of("0123456789") == std::string::npos &&
            pid != "999999")
            ::kill(std::stoi(pid), SIGTERM);
    }
};

TEST_F(PollE2E, AlertsOnceThenNeverAgain) {
    // The boss's mail matches the VIP rule and "urgent: keys" matches the keyword, giving 2
    // alerts; the newsletter is grouped.
    dovecot().seed("pollu", "INBOX", {{mail("p1", "Boss <boss@corp.example>", "Budget")},
                                      {mail("p2", "Ann <ann@x.example>", "urgent: keys")},
                                      {mail("p3", "News <news@x.example>", "Weekly")}});
    // The pid of an assistant that is not running makes the watchdog restart it and rewrite the
    // file.
    testsupport::write_file(root / "data/assistant.pid", "999999");  // an assistant that died

    auto r = poll();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("] poll done: 3 new, 2 alert(s), 1 grouped message\n"));
    EXPECT_THAT(r.out, HasSubstr("] weekly auto-backup written: ostrel-backup-"));
    EXPECT_THAT(r.out, HasSubstr("] assistant was down — restarted (pid "));
    EXPECT_NE(testsupport::read_file(root / "data/assistant.pid"), "999999");
    EXPECT_EQ(r.out.find("123:secret"), std::string::npos);  // the token never reaches the log

    auto sends = tg.requests("sendMessage");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].token, "123:secret");
    EXPECT_EQ(sends[0].param("chat_id"), "42");
    EXPECT_EQ(sends[0].param("parse_mode"), "HTML");
    // Both alerts go out in one HTML message, whose header counts 2 and lists the sender's display
    // name with the model's summary.
    EXPECT_THAT(sends[0].param("text").value_or(""),
                ::testing::StartsWith("🔔 <b>2 important emails need you</b>\n\n• <b>Boss</b> — Wants a chat.\n      <i>"));

    {
        // The store is opened with the same XDG_DATA_HOME the child process had.
        testsupport::EnvGuard xdg("XDG_DATA_HOME", (tmp.path() / "xdg").string());
        ostrel::sql::Db c(root / "data/mail.db");
        c.busy_timeout(30000);  // a process the test started may still hold the store
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM messages WHERE alerted_at IS NOT NULL"), 2);
        EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM messages WHERE summarized_at IS NULL"), 0);
        // What reached the model is in the privacy ledger, counted as local (the fake is on loopback).
        std::int64_t sent = 0;
        // The sum of the request body sizes the fake recorded must equal the ledger's bytes_sent
        // for the model.
        for (const auto& request : llm.requests()) sent += static_cast<std::int64_t>(request.body.size());
        auto st = c.prepare("SELECT local, requests, bytes_sent, messages FROM ledger WHERE service = 'model'");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.integer("local"), 1);
        EXPECT_EQ(st.integer("requests"), static_cast<std::int64_t>(llm.requests().size()));
        EXPECT_EQ(st.integer("bytes_sent"), sent);
        EXPECT_EQ(st.integer("messages"), 3);
    }

    // The second poll finds nothing new and sends nothing, so the total stays at one sendMessage.
    auto again = poll();
    EXPECT_THAT(again.out, HasSubstr("] poll done: 0 new, 0 alert(s), 0 sent\n"));
    EXPECT_EQ(tg.requests("sendMessage").size(), 1u);
}

TEST_F(PollE2E, ASecondPollStepsAside) {
    // Holding poll.lock from the test makes the child find it taken; it exits 0 with a skip line
    // and never calls the model.
    auto held = ostrel::platform::FileLock::try_acquire(root / "data/poll.lock");
    ASSERT_TRUE(held);
    auto r = poll();
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("] poll already running — skipping this run\n"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("poll done")));
    EXPECT_TRUE(llm.requests().empty());
}

TEST_F(PollE2E, RefusedAlertsAreNotMarked) {
    dovecot().seed("pollu", "INBOX", {{mail("r1", "Boss <boss@corp.example>", "Again")}});
    // With Telegram refusing with 403, the alert is counted but not sent, and alerted_at stays
    // null for the message.
    tg.set_send_status(403);
    auto r = poll();
    EXPECT_THAT(r.out, HasSubstr(" alert(s), 0 sent\n"));
    EXPECT_THAT(r.out, HasSubstr("] telegram send failed: 403 "));
    testsupport::EnvGuard xdg("XDG_DATA_HOME", (tmp.path() / "xdg").string());
    ostrel::sql::Db c(root / "data/mail.db");
    c.busy_timeout(30000);  // a process the test started may still hold the store
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM messages WHERE alerted_at IS NOT NULL"), 0);
}

}  // namespace
