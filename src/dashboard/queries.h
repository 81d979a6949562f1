// The store queries behind the busiest dashboard reads, named so that the
// benchmark can time the same SQL without the server around it.
#pragma once

namespace ostrel::dashboard::queries {

// SQLite's own clock in the stored form, shifted by a modifier such as "-30 days".
#define OSTREL_NOW_SHIFTED "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?)"

// Counters per account (no parameters).
inline constexpr const char* kOverviewAccounts =
    "SELECT account, COUNT(*) AS total, SUM(CASE WHEN seen = 0 THEN 1 ELSE 0 END) AS unread, "
    "SUM(CASE WHEN needs_reply = 1 AND seen = 0 THEN 1 ELSE 0 END) AS needs_reply "
    "FROM messages WHERE dup_of IS NULL GROUP BY account ORDER BY total DESC";
// Categories per day since now shifted by ?1 ("-30 days").
inline constexpr const char* kOverviewByDay =
    "SELECT substr(date_utc, 1, 10) AS day, category, COUNT(*) AS c FROM messages "
    "WHERE dup_of IS NULL AND category IS NOT NULL AND date_utc > " OSTREL_NOW_SHIFTED
    " GROUP BY day, category ORDER BY day";
// Noise share since now shifted by ?1.
inline constexpr const char* kOverviewNoise =
    "SELECT SUM(CASE WHEN category IN ('newsletter', 'notification', 'spam') THEN 1 ELSE 0 END) AS noise, "
    "COUNT(*) AS total FROM messages WHERE dup_of IS NULL AND category IS NOT NULL AND date_utc > " OSTREL_NOW_SHIFTED;

// The queue, newest first (of one second, the later arrival first), at most 400.
#define OSTREL_ATTENTION                                                                                   \
    "SELECT m.id, m.account, m.from_name, m.from_addr, m.subject, m.summary, m.category, "                 \
    "m.importance, m.needs_reply, m.seen, m.date_utc, m.message_id, m.decision, "                          \
    "CASE WHEN m.attachments IS NOT NULL AND m.attachments <> '[]' THEN 1 ELSE 0 END AS has_attach, "      \
    "(SELECT COUNT(*) FROM messages d WHERE d.dup_of = m.id) AS dups "                                     \
    "FROM messages m "                                                                                     \
    "WHERE m.dup_of IS NULL AND m.handled_at IS NULL "                                                     \
    "AND (m.importance >= 3 OR m.needs_reply = 1) "                                                        \
    "AND m.category IS NOT NULL AND m.category NOT IN ('newsletter', 'spam') "                             \
    "AND lower(COALESCE(m.from_addr, '')) NOT IN "                                                         \
    "  (SELECT sender_addr FROM sender_prefs WHERE pref = 'mute') "                                        \
    "AND (m.snoozed_until IS NULL OR m.snoozed_until <= strftime('%Y-%m-%dT%H:%M:%SZ', 'now')) "
// The terms of OSTREL_ATTENTION imply the WHERE of idx_messages_attention (the
// queue's candidates by date), which is what lets SQLite use that index: keep them so.
// Mail dated ?1 or later: walks that index from the newest and stops at 400.
inline constexpr const char* kAttentionSince =
    OSTREL_ATTENTION "AND m.date_utc >= ? ORDER BY m.date_utc DESC, m.id DESC LIMIT 400";
// Without an age limit; mail without a date comes last.
inline constexpr const char* kAttentionAll =
    OSTREL_ATTENTION "ORDER BY m.date_utc IS NULL, m.date_utc DESC, m.id DESC LIMIT 400";
#undef OSTREL_ATTENTION

// Full-text search: ?1 is the FTS expression; filters are appended between
// kSearch and kSearchOrder.
inline constexpr const char* kSearch =
    "SELECT m.id, m.account, m.from_name, m.from_addr, m.subject, m.summary, m.category, m.importance, "
    "m.date_utc, m.thread_id, m.dup_of, m.message_id FROM messages_fts JOIN messages m ON m.id = "
    "messages_fts.rowid WHERE messages_fts MATCH ? AND m.dup_of IS NULL";
inline constexpr const char* kSearchOrder = " ORDER BY m.date_utc DESC, m.id DESC LIMIT 100";

#undef OSTREL_NOW_SHIFTED

}  // namespace ostrel::dashboard::queries
