/*
 * Runs one poll cycle. main takes a file lock so only one poll runs at a time, and copies the
 * optional hooks (set through set_hooks) under a mutex. It then fetches every account, classifies
 * pending messages and sends their alerts, marking them alerted only after a successful send. The
 * upkeep steps follow; each goes through run_step, so an exception is logged and the next step
 * still runs. Sends go through try_send, and a throw counts as not sent. The account and LLM
 * warnings set their "warned" flag in the store only after their message went out.
 */
#include "poll/run_poll.h"

#include <mutex>

#include "core/backup.h"
#include "core/config.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/text.h"
#include "mail/fetch/fetch.h"
#include "mail/organize/labeler.h"
#include "mail/organize/prune.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "telegram/notify/notify.h"
#include "triage/brain/brain.h"

namespace ostrel::run_poll {
namespace {

// An account is reported once its fail_streak reaches 3.
constexpr int kAccountWarnStreak = 3;
constexpr int kLlmWarnStreak = 2;
// Seven days in seconds, 604800.
constexpr long long kBackupEvery = 7 * 86400LL;

// Guards g_hooks, since set_hooks and the copy at the start of main may run on different threads.
std::mutex g_mutex;
Hooks g_hooks;

// Warnings and alerts go through the notifier, which raises when the bot is
// not set up or unreachable; for the poll that is a send that failed.
template <typename Fn>
bool try_send(Fn&& send) {
    try {
        return send();
    } catch (const std::exception& e) {
        core::log(std::string("notify error: ") + core::short_error(e.what(), 200));
        return false;
    }
}

// An upkeep step that fails (a busy store, a dropped connection) is logged
// and the poll goes on with the next one.
template <typename Fn>
void run_step(const char* name, Fn&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        core::log(std::string("poll step ") + name + " failed: " + core::short_error(e.what(), 150));
    }
}

// Missing, empty and non-integer values read as 0: "-12" gives -12, while "-", "1.5" and a value
// too large for stoll (which throws) give 0.
long long meta_int(sql::Db& conn, const char* key) {
    auto v = conn.query_text("SELECT value FROM meta WHERE key = ?", key);
    if (!v || v->empty()) return 0;
    std::string_view s = *v;
    std::size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return 0;
    for (std::size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return 0;
    try {
        return std::stoll(std::string(s));
    } catch (const std::exception&) {
        return 0;
    }
}

void set_meta(sql::Db& conn, const char* key, const std::string& value) {
    conn.run("INSERT OR REPLACE INTO meta(key, value) VALUES (?, ?)", key, value);
}

}  // namespace

// main copies the hooks once at its start, so a later call takes effect from the next poll.
void set_hooks(Hooks hooks) {
    std::lock_guard lock(g_mutex);
    g_hooks = std::move(hooks);
}

// Lists accounts at or above the streak that have not been warned, sends them in one message, and
// sets warned only when the send succeeded.
void warn_failing_accounts(sql::Db& conn) {
    std::vector<std::string> lines;
    auto st = conn.prepare(
        "SELECT account, fail_streak, error_msg FROM account_health WHERE fail_streak >= ? AND warned = 0");
    st.bind(1, kAccountWarnStreak);
    while (st.step()) {
        std::string err = st.text("error_msg");
        // A missing error text reads "unknown error"; others are shortened to 120 through
        // core::utf8_cut.
        lines.push_back("• " + st.text("account") + " — " + std::to_string(st.integer("fail_streak")) +
                        " failed polls (" + (err.empty() ? std::string("unknown error") : core::utf8_cut(err, 120)) + ")");
    }
    if (lines.empty()) return;
    std::string text = "⚠️ Account sync is FAILING\n";
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    text += "\nFix it in the dashboard: Accounts › Test";
    // A failed send leaves warned at 0, so the warning is tried again on the next poll.
    if (!try_send([&] { return notify::send(text, false); })) return;
    sql::Transaction tx(conn);
    conn.run("UPDATE account_health SET warned = 1 WHERE fail_streak >= ?", kAccountWarnStreak);
    tx.commit();
    core::log("warned about " + std::to_string(lines.size()) + " failing account(s)");
}

void warn_llm_down(sql::Db& conn) {
    // Both flags read as 0 when absent. The warning goes out only when the streak is at least 2
    // and llm_warned is still 0.
    if (meta_int(conn, "llm_fail_streak") < kLlmWarnStreak || meta_int(conn, "llm_warned") != 0) return;
    // Counts messages that have no summary yet and are not marked as duplicates.
    auto pending = conn.query_int("SELECT COUNT(*) FROM messages WHERE summarized_at IS NULL AND dup_of IS NULL").value_or(0);
    std::string text = "🤖 The AI engine is not answering — " + std::to_string(pending) +
                       " emails are piling up unclassified.\nCheck that Ollama is running (or your API key), then "
                       "Settings > Test AI in the dashboard.";
    if (!try_send([&] { return notify::send(text, false); })) return;
    sql::Transaction tx(conn);
    set_meta(conn, "llm_warned", "1");
    tx.commit();
    core::log("warned: LLM unreachable");
}

void restart_assistant_if_dead() {
    const auto& p = core::paths();
    auto pid_file = p.data_dir / "assistant.pid";
    std::error_code ec;
    if (!std::filesystem::exists(pid_file, ec)) return;
    try {
        std::string text(core::trim(core::read_file_text(pid_file)));
        // Content other than up to nine digits, empty included, is treated as a dead assistant;
        // the length limit keeps stol within range.
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 10 &&
            platform::pid_exists(static_cast<pid_t>(std::stol(text))))
            return;
        std::string err;
        auto pid = platform::spawn_detached({platform::self_exe().string(), "--assistant"}, p.log_dir / "assistant.out",
                                            p.root, &err);
        if (!pid) throw std::runtime_error(err);
        core::write_file_atomic(pid_file, std::to_string(*pid), 0644);
        core::log("assistant was down — restarted (pid " + std::to_string(*pid) + ")");
    } catch (const std::exception& e) {
        core::log(std::string("assistant watchdog: ") + core::short_error(e.what(), 150));
    }
}

// Backs up when no time is recorded, when it cannot be parsed, or when seven days or more have
// passed; a backup six days old is skipped.
void weekly_backup(sql::Db& conn) {
    auto last = conn.query_text("SELECT value FROM meta WHERE key = 'last_autobackup'");
    if (last) {
        if (auto t = core::parse_utc(*last); t && core::unix_now() - *t < kBackupEvery) return;
    }
    try {
        auto archive = core::make_backup();
        sql::Transaction tx(conn);
        // Recorded only after make_backup returned, so a failed backup is retried on the next
        // poll.
        set_meta(conn, "last_autobackup", core::utcnow());
        tx.commit();
        core::log("weekly auto-backup written: " + archive.filename().string());
    } catch (const std::exception& e) {
        core::log(std::string("auto-backup failed: ") + core::short_error(e.what(), 150));
    }
}

// Returns 0 both after a full run and when skipping because another poll holds the lock.
int main() {
    // Two polls at once could alert the same message twice: the second steps aside.
    auto lock = platform::FileLock::try_acquire(core::paths().data_dir / "poll.lock");
    if (!lock) {
        core::log("poll already running — skipping this run");
        return 0;
    }
    Hooks hooks;
    {
        std::lock_guard guard(g_mutex);
        // Copied so the hooks can run without holding the mutex.
        hooks = g_hooks;
    }
    auto conn = core::db();
    int fresh = 0;
    // fetch_account and process_pending run outside run_step, so an exception from them ends the
    // poll before alerts and upkeep.
    for (const auto& account : core::accounts()) fresh += fetch::fetch_account(conn, account);
    if (hooks.enforce_unsubscribes) run_step("enforce_unsubscribes", [&] { hooks.enforce_unsubscribes(conn); });
    run_step("warn_failing_accounts", [&] { warn_failing_accounts(conn); });
    auto alerts = brain::process_pending(conn);

    // The classification of these rows is committed, so they are pending no
    // more: alert now, before any upkeep step that might fail.
    std::size_t sent = 0;
    // Alerts are marked only after the batch send succeeded; a failure while marking is logged by
    // run_step.
    if (!alerts.empty() && try_send([&] { return notify::send_alert_batch(alerts); })) {
        sent = alerts.size();
        run_step("mark_alerted", [&] {
            sql::Transaction tx(conn);
            std::string now = core::utcnow();
            // All alerts of this run get the same timestamp inside one transaction.
            for (const auto& a : alerts) conn.run("UPDATE messages SET alerted_at = ? WHERE id = ?", now, a.id);
            tx.commit();
        });
    }

    run_step("warn_llm_down", [&] { warn_llm_down(conn); });
    run_step("restart_assistant_if_dead", [] { restart_assistant_if_dead(); });
    run_step("weekly_backup", [&] { weekly_backup(conn); });
    run_step("organize", [&] { labeler::run_enabled(conn); });
    // Hooks that are empty are skipped, and so is their step.
    if (hooks.calendar_run_if_due) run_step("calendar", [&] { hooks.calendar_run_if_due(conn); });
    run_step("retention", [&] { prune::run_if_due(conn); });
    core::log("poll done: " + std::to_string(fresh) + " new, " + std::to_string(alerts.size()) + " alert(s), " +
              (sent > 1 ? std::string("1 grouped message") : std::to_string(sent) + " sent"));
    return 0;
}

}  // namespace ostrel::run_poll
