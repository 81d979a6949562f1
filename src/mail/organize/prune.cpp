/*
 * Clears the stored snippet, full body and draft of newsletter, notification and spam rows older
 * than the configured number of days, at most once per every_hours. The last run time is kept in
 * meta under last_prune. It is written in the same transaction as the update, so a run that fails
 * before commit keeps the old time and is retried.
 */
#include "mail/organize/prune.h"

#include <chrono>

#include "core/config.h"
#include "core/log.h"
#include "core/time.h"

namespace ostrel::prune {

void run_if_due(sql::Db& conn, int every_hours) {
    // Blank, like 0 or a negative number, switches retention off; only an absent key means 90.
    long long days = core::setting_int_blank_as(core::settings(), "retention.noise_body_days", 0);
    if (days <= 0) return;
    auto last = conn.query_text("SELECT value FROM meta WHERE key = 'last_prune'");
    // A missing or unparsable last_prune lets the run proceed. With every_hours 24, a call 23
    // hours after the last run returns here.
    if (last) {
        if (auto t = core::parse_utc(*last); t && core::unix_now() - *t < every_hours * 3600LL) return;
    }
    // With days 90, rows dated more than 90 × 86400 seconds before now qualify.
    std::string cutoff = core::utc_text(core::unix_now() - days * 86400LL);
    sql::Transaction tx(conn);
    // The final condition skips rows already stripped, so changes() counts only rows cleared now.
    conn.run(
        "UPDATE messages SET snippet = NULL, body_full = NULL, draft = NULL "
        "WHERE category IN ('newsletter', 'notification', 'spam') AND date_utc IS NOT NULL AND date_utc < ? "
        "AND (snippet IS NOT NULL OR body_full IS NOT NULL OR draft IS NOT NULL)",
        cutoff);
    int changed = conn.changes();
    if (changed > 0)
        core::log("retention: stripped stored bodies from " + std::to_string(changed) + " noise message(s) older than " +
                  std::to_string(days) + " days");
    // Written even when nothing changed, so the next check waits a full interval.
    conn.run("INSERT OR REPLACE INTO meta(key, value) VALUES ('last_prune', ?)", core::utcnow());
    tx.commit();
}

}  // namespace ostrel::prune
