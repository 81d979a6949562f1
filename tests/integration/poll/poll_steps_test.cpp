// The poll's own steps, in process, against the Telegram fake.
#include <gmock/gmock.h>

#include "../fetch/fetch_fixture.h"
#include "core/time.h"
#include "fakes/llm/fake_llm.h"
#include "fakes/telegram/fake_telegram.h"
#include "poll/run_poll.h"

namespace {
using namespace fetchtest;
using namespace ostrel;
using testfakes::FakeTelegram;

// Fixture that sends the notifier's Telegram calls to the fake through the environment. The guards
// are members, so each test sets the variables and restores them when it ends. They are declared
// after tg, and members initialize in declaration order, so the fake already exists when its
// base_url is read.
class PollSteps : public SyncTest {
  protected:
    FakeTelegram tg;
    testsupport::EnvGuard url{"OSTREL_TELEGRAM_API_URL", tg.base_url()};
    testsupport::EnvGuard token{"TELEGRAM_BOT_TOKEN", "123:abc"};
    testsupport::EnvGuard chat{"TELEGRAM_CHAT_ID", "42"};

    // Writes an account's failure state directly, with no poll involved: the streak length, the
    // warned flag and the last error text.
    void health(const std::string& account, int streak, int warned, const std::string& error) {
        conn.run("INSERT OR REPLACE INTO account_health(account, fail_streak, warned, error_msg) VALUES (?, ?, ?, ?)",
                 account, streak, warned, error);
    }
    // Collects the text parameter of every sendMessage the fake received, in arrival order. A
    // request that has no text parameter contributes an empty string.
    std::vector<std::string> sent_texts() {
        std::vector<std::string> out;
        for (const auto& r : tg.requests("sendMessage")) out.push_back(r.param("text").value_or(""));
        return out;
    }
};

TEST_F(PollSteps, FailingAccountsAreWarnedOncePerStreak) {
    // A 200-character error: the expected warning below holds only its first 120 characters.
    health("home", 3, 0, std::string(200, 'e'));
    // An empty error is reported as "(unknown error)".
    health("work", 5, 0, "");
    // A streak of 2 is not reported, while the streaks of 3 and 5 are, so only two accounts appear
    // in the message.
    health("fine", 2, 0, "x");
    run_poll::warn_failing_accounts(conn);
    // Both failing accounts share one message, not one message each.
    ASSERT_EQ(sent_texts().size(), 1u);
    EXPECT_EQ(sent_texts()[0], "⚠️ Account sync is FAILING\n• home — 3 failed polls (" + std::string(120, 'e') +
                                   ")\n• work — 5 failed polls (unknown error)\nFix it in the dashboard: Accounts › Test");
    // With no parse_mode, error text goes out as typed, with no markup to escape.
    EXPECT_FALSE(tg.requests("sendMessage")[0].param("parse_mode"));  // plain text
    EXPECT_EQ(log_lines().back(), "warned about 2 failing account(s)");

    run_poll::warn_failing_accounts(conn);  // the fourth failure: nothing new
    // The first send marked both rows warned, so the same streaks produce no second message.
    EXPECT_EQ(sent_texts().size(), 1u);
}

TEST_F(PollSteps, WarningsThatCannotBeSentAreRetriedNextPoll) {
    health("home", 3, 0, "refused");
    // The fake answers sendMessage with HTTP 500, so the send fails and nothing is marked.
    tg.set_send_status(500);
    run_poll::warn_failing_accounts(conn);
    // warned stays 0, which is what lets the next poll try the warning again.
    EXPECT_EQ(count("SELECT warned FROM account_health"), 0);
    testsupport::EnvGuard no_token("TELEGRAM_BOT_TOKEN", std::nullopt);  // the notifier raises: a failed send
    run_poll::warn_failing_accounts(conn);
    // The notifier's exception is caught and logged; warn_failing_accounts itself does not throw.
    EXPECT_EQ(log_lines().back(), "notify error: TELEGRAM_BOT_TOKEN missing in .env");
    EXPECT_EQ(count("SELECT warned FROM account_health"), 0);
}

TEST_F(PollSteps, SilentModelWarnsOnceWithThePendingCount) {
    // Meta values are text: the streak and the flag are read back as integers.
    conn.exec("INSERT INTO meta(key, value) VALUES ('llm_fail_streak', '2'), ('llm_warned', '0')");
    conn.exec("INSERT INTO messages(account, folder, uid) VALUES ('a', 'INBOX', 1), ('a', 'Sent', 2), ('b', 'INBOX', 3)");
    // The third row becomes a duplicate of row 1. The count of 2 below shows that duplicates are
    // left out, while the Sent-folder row is counted.
    conn.exec("UPDATE messages SET dup_of = 1 WHERE uid = 3");
    run_poll::warn_llm_down(conn);
    // The second call sends nothing because the first set llm_warned to 1.
    run_poll::warn_llm_down(conn);
    ASSERT_EQ(sent_texts().size(), 1u);
    EXPECT_EQ(sent_texts()[0],
              "🤖 The AI engine is not answering — 2 emails are piling up unclassified.\nCheck that Ollama is running "
              "(or your API key), then Settings > Test AI in the dashboard.");
    EXPECT_EQ(conn.query_text("SELECT value FROM meta WHERE key = 'llm_warned'"), "1");
    EXPECT_EQ(log_lines().back(), "warned: LLM unreachable");

    conn.exec("UPDATE meta SET value = 'garbage' WHERE key = 'llm_warned'");  // not an integer: counts as 0
    // Even with warned read as 0, a streak of 1 produces no message, while a streak of 2 did
    // above.
    conn.exec("UPDATE meta SET value = '1' WHERE key = 'llm_fail_streak'");
    run_poll::warn_llm_down(conn);
    EXPECT_EQ(sent_texts().size(), 1u);
}

TEST_F(PollSteps, WeeklyBackup) {
    run_poll::weekly_backup(conn);  // first poll of an installation
    auto first = conn.query_text("SELECT value FROM meta WHERE key = 'last_autobackup'");
    ASSERT_TRUE(first);
    EXPECT_THAT(log_lines().back(), ::testing::StartsWith("weekly auto-backup written: ostrel-backup-"));
    // Counts the entries in the backups folder, where each archive is one entry.
    auto archives = [&] {
        return std::distance(fs::directory_iterator(tmp.path() / "root/data/backups"), fs::directory_iterator());
    };
    EXPECT_EQ(archives(), 1);

    // A stamp six days old is not due, so the stored value stays exactly as written.
    conn.run("UPDATE meta SET value = ? WHERE key = 'last_autobackup'", core::utc_days_ago(6));
    run_poll::weekly_backup(conn);
    EXPECT_EQ(conn.query_text("SELECT value FROM meta WHERE key = 'last_autobackup'"), core::utc_days_ago(6));
    // Eight days old is due: a new backup runs and last_autobackup is rewritten.
    conn.run("UPDATE meta SET value = ? WHERE key = 'last_autobackup'", core::utc_days_ago(8));
    run_poll::weekly_backup(conn);
    EXPECT_NE(conn.query_text("SELECT value FROM meta WHERE key = 'last_autobackup'"), core::utc_days_ago(8));
}

// A step that throws (a busy store, a dropped connection) is logged; the
// alerts of the run still go out and are marked, and later steps still run.
TEST_F(PollSteps, AFailingStepNeitherLosesAlertsNorEndsThePoll) {
    // Every classification request to the fake model gets this JSON answer.
    testfakes::FakeLlm llm;
    llm.set_default(testfakes::LlmBehavior::answer(
        R"({"category":"personal","importance":2,"needs_reply":false,"summary":"Wants the keys."})"));
    // Points the model client at the fake, with a 5-second timeout.
    testsupport::write_file(tmp.path() / "root/config/settings.yaml",
                            "llm:\n  base_url: " + llm.base_url() + "\n  model: m\n  timeout_s: 5\n");
    // The seeded sender is listed as a VIP, so the message produces an alert.
    testsupport::write_file(tmp.path() / "root/config/alerts.yaml", "vip_senders: [boss@corp.example]\n");
    struct Case {
        const char* step;
        run_poll::Hooks hooks;
    };
    // Throws the error text that a locked SQLite store reports.
    auto boom = [](sql::Db&) { throw std::runtime_error("database is locked"); };
    // Each case puts the throwing hook in a single slot, named by the step it replaces.
    for (const Case& c : std::vector<Case>{{"enforce_unsubscribes", {boom, nullptr}}, {"calendar", {nullptr, boom}}}) {
        SCOPED_TRACE(c.step);
        // Clears the fake's requests so that sent_texts counts only this case's messages.
        tg.clear_requests();
        // Each case starts with no messages and no last_prune. Finding last_prune set at the end
        // therefore proves that the final step ran in this case.
        conn.exec("DELETE FROM messages; DELETE FROM meta WHERE key = 'last_prune'");
        conn.run("INSERT INTO messages(account, folder, uid, message_id, from_addr, from_name, subject, date_utc) "
                 "VALUES ('a', 'INBOX', 1, '<k@x>', 'boss@corp.example', 'Boss', 'Keys', ?)",
                 core::utcnow());
        // Log offset, so that only this run's lines are checked.
        std::size_t log_from = log_text().size();
        run_poll::set_hooks(c.hooks);
        EXPECT_EQ(run_poll::main(), 0);
        // The hooks are reset before the assertions, so an ASSERT that returns early cannot leave
        // the throwing hook installed for later cases.
        run_poll::set_hooks({});

        ASSERT_EQ(sent_texts().size(), 1u);
        // The alert uses HTML bold for the sender name and carries the subject and the model's
        // summary.
        EXPECT_THAT(sent_texts()[0], ::testing::StartsWith("🔔 <b>Boss</b> ❗\nKeys\nWants the keys.\n"));
        EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE alerted_at IS NOT NULL"), 1);
        auto lines = log_lines(log_from);
        EXPECT_THAT(lines, ::testing::Contains(std::string("poll step ") + c.step + " failed: database is locked"));
        // Nothing new was fetched. The one alert comes from the seeded row, and it was sent even
        // though an earlier step threw.
        EXPECT_EQ(lines.back(), "poll done: 0 new, 1 alert(s), 1 sent");
        EXPECT_TRUE(conn.query_text("SELECT value FROM meta WHERE key = 'last_prune'"));  // the last step ran
    }
}

}  // namespace
