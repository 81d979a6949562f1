/*
 * Builds the digest text from the message store and sends it through the notifier. main calls
 * build_blocks, which produces one HTML block per section: needs-you, today's events, owed
 * replies, waiting-on-them, senders ignoring an unsubscribe, and per-account counts. chunks then
 * packs those blocks into messages for notify::send_html. While the item lines are built, their
 * ids go into one shared list. That list is written to meta as assistant_last_list, so the numbers
 * shown ("done 2") map back to messages. The since marker is read from meta before any section is
 * built, and last_digest_at is only written at the end, when marking is on.
 */
#include "telegram/digest/digest.h"

#include <algorithm>
#include <iostream>
#include <set>

#include "core/config.h"
#include "core/log.h"
#include "core/store.h"
#include "core/text.h"
#include "core/time.h"
#include "telegram/notify/notify.h"

namespace ostrel::digest {
namespace {

// Rows kept after thread dedupe; only CAP_ATT of them are listed and the rest appear as the "+N
// more" count.
constexpr std::size_t kNeedsAttentionLimit = 25;
// SQL row limit for nudges; conversation dedupe may drop some, so more rows are fetched than
// kNudgeLimit.
constexpr int kNudgeRows = 30;
constexpr std::size_t kNudgeLimit = 10;
constexpr int kEventsToday = 6;
constexpr std::size_t kUnsubLines = 5;
constexpr std::size_t kStatAccounts = 6;
constexpr const char* kIndent = "      ";
// Subquery spliced into the SQL of needs_attention and followup_nudges; it is compared against
// lower(from_addr), so it matches only when sender_addr is stored in lower case.
constexpr const char* kMuted = "SELECT sender_addr FROM sender_prefs WHERE pref = 'mute'";
// Column list shared by every Row query so that read_row can read each column by name.
constexpr const char* kColumns =
    "id, account, folder, thread_id, from_addr, from_name, to_addr, subject, date_utc, summary, category, "
    "importance, needs_reply, seen";

Row read_row(const sql::Stmt& st) {
    Row r;
    r.id = st.integer("id");
    r.account = st.text("account");
    r.folder = st.text("folder");
    r.thread_id = st.text("thread_id");
    r.from_addr = st.text("from_addr");
    r.from_name = st.text("from_name");
    r.to_addr = st.text("to_addr");
    r.subject = st.text("subject");
    r.date_utc = st.text("date_utc");
    r.summary = st.text("summary");
    r.category = st.text("category");
    r.importance = st.integer("importance");
    r.needs_reply = st.integer("needs_reply") != 0;
    r.seen = st.integer("seen") != 0;
    return r;
}

// Oldest date_utc any section accepts: digest.max_item_age_days days before now.
std::string age_floor(const core::Json& settings) {
    return core::utc_days_ago(core::setting_int(settings, "digest.max_item_age_days"));
}

// Lower case, only a-z and 0-9: "Grand.Rooster" and "grand_rooster" are equal.
std::string normalised(std::string_view s) {
    std::string out;
    for (char c : core::to_lower(s))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    return out;
}

// Text before the first comma, trimmed; the whole string when there is no comma.
std::string first_recipient(std::string_view to_addr) {
    return std::string(core::trim(to_addr.substr(0, to_addr.find(','))));
}

// Normalised forms of each configured account address, both the full address and the part before
// '@'. A recipient therefore matches whether it was stored as an address or as a bare name.
// Accounts with an empty email are skipped.
std::set<std::string> own_addresses() {
    std::set<std::string> own;
    for (const auto& a : core::accounts(false)) {
        if (a.email.empty()) continue;
        own.insert(normalised(a.email));
        own.insert(normalised(a.email.substr(0, a.email.find('@'))));
    }
    return own;
}

std::string who_of(const Row& r) {
    if (!r.from_name.empty()) return r.from_name;
    if (!r.from_addr.empty()) return r.from_addr;
    return "?";
}

// Appends id to the list shared by all sections and returns its 1-based position as a bold label.
// Numbering therefore continues across sections: if 8 needs-you lines are listed, the first nudge
// is "9.".
std::string number(std::vector<std::int64_t>& numbered, std::int64_t id) {
    numbered.push_back(id);
    return "<b>" + std::to_string(numbered.size()) + ".</b>";
}

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += sep;
        out += lines[i];
    }
    return out;
}

// Empty when date_utc does not parse.
std::string age_suffix(const Row& r) {
    auto d = days_old(r.date_utc);
    return d ? " · <i>" + std::to_string(*d) + "d</i>" : "";
}

}  // namespace

// Falls back to one day ago when no digest has been marked yet, so a first run covers the last 24
// hours.
std::string since_marker(sql::Db& conn) {
    auto v = conn.query_text("SELECT value FROM meta WHERE key = 'last_digest_at'");
    return v ? *v : core::utc_days_ago(1);
}

// Uses floor division so that dates in the future count as negative days. For example, a diff of
// 90000 seconds gives 1, and a diff of -1 second gives -((1+86399)/86400) = -1 rather than 0.
std::optional<long long> days_old(std::string_view date_utc) {
    auto t = core::parse_utc(date_utc);
    if (!t) return std::nullopt;
    long long diff = core::unix_now() - *t;
    return diff >= 0 ? diff / 86400 : -((-diff + 86399) / 86400);  // rounded down
}

// Example with n=10 and "Hello, world again": the cut is "Hello, wor", the last space leaves
// "Hello,", the trailing comma is removed, and the result is "Hello" followed by the ellipsis. If
// the cut contains no space, the raw character cut is kept.
std::string word_cut(std::string_view text, std::size_t n) {
    std::string t(core::trim(text));
    if (core::utf8_length(t) <= n) return t;
    std::string cut = core::utf8_cut(t, n);
    if (auto sp = cut.rfind(' '); sp != std::string::npos) cut.resize(sp);
    // Strips trailing separators repeatedly, one character from ",;:- " or the three-byte
    // sequence, until neither is at the end.
    for (;;) {
        if (!cut.empty() && std::string_view(",;:- ").find(cut.back()) != std::string_view::npos) {
            cut.pop_back();
        } else if (cut.size() >= 3 && cut.compare(cut.size() - 3, 3, "\xE2\x80\x94") == 0) {
            cut.resize(cut.size() - 3);
        } else {
            break;
        }
    }
    return cut + "\xE2\x80\xA6";
}

// Example: "Re: Fwd: Budget" lowercases to "re: fwd: budget"; the loop drops "re:" and then
// "fwd:", leaving "budget". "fwd" is tried before "fw" because "fw" would match first and then
// meet 'd' instead of ':' and stop.
std::pair<std::string, std::string> conversation_key(const Row& row) {
    std::string subject = core::to_lower(row.subject);
    // Drop a leading run of "re:", "fw:", "fwd:" (blanks around each colon).
    std::size_t i = 0;
    for (;;) {
        std::size_t j = i;
        while (j < subject.size() && subject[j] == ' ') ++j;
        std::size_t len = 0;
        for (std::string_view p : {"fwd", "fw", "re"})
            if (subject.compare(j, p.size(), p) == 0) {
                len = p.size();
                break;
            }
        if (!len) break;
        std::size_t k = j + len;
        while (k < subject.size() && subject[k] == ' ') ++k;
        // A prefix without a following colon (for example "review") ends the stripping, so
        // ordinary words are kept.
        if (k >= subject.size() || subject[k] != ':') break;
        i = k + 1;
    }
    // Trims the remainder and collapses each run of spaces, tabs and line breaks into a single
    // space.
    std::string collapsed;
    for (char c : core::trim(std::string_view(subject).substr(i))) {
        bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (blank) {
            if (!collapsed.empty() && collapsed.back() != ' ') collapsed += ' ';
        } else {
            collapsed += c;
        }
    }
    // The other party: the sender for INBOX rows, otherwise the first To address. This is why a
    // conversation you sent and one you received get different keys.
    std::string who = row.folder == "INBOX" ? row.from_addr : row.to_addr.substr(0, row.to_addr.find(','));
    return {core::to_lower(core::trim(who)), collapsed};
}

// Rows summarised after `since`, within the age floor, unhandled, important enough or needing a
// reply, and not newsletter, spam or muted. The ordering puts needs_reply rows first, so the row
// kept for each thread is the most pressing one.
std::vector<Row> needs_attention(sql::Db& conn, const std::string& since, long long min_importance) {
    auto settings = core::settings();
    auto st = conn.prepare(std::string("SELECT ") + kColumns +
                           " FROM messages WHERE dup_of IS NULL AND summarized_at > ? AND date_utc >= ? "
                           "AND handled_at IS NULL AND (importance >= ? OR needs_reply = 1) "
                           "AND COALESCE(category, '') NOT IN ('newsletter', 'spam') "
                           "AND lower(COALESCE(from_addr, '')) NOT IN (" + kMuted + ") "
                           "ORDER BY needs_reply DESC, importance DESC, date_utc DESC");
    st.bind_all(since, age_floor(settings), min_importance);
    std::vector<Row> out;
    std::set<std::string> threads;
    while (st.step() && out.size() < kNeedsAttentionLimit) {
        Row r = read_row(st);
        // A row without thread_id gets a key unique to its id, so it is never merged with another
        // row.
        std::string thread = r.thread_id.empty() ? "#" + std::to_string(r.id) : r.thread_id;
        if (threads.insert(thread).second) out.push_back(std::move(r));
    }
    return out;
}

// Sent mail older than `days` but within the age floor, with no later message in the same thread,
// excluding forwards and mail to your own accounts.
std::vector<Row> waiting_on_them(sql::Db& conn, long long days, std::size_t limit) {
    auto settings = core::settings();
    // A thread key of "" belongs to no thread: it is not matched against other rows.
    auto st = conn.prepare(std::string("SELECT ") + kColumns +
                           " FROM messages m WHERE folder <> 'INBOX' AND dup_of IS NULL AND handled_at IS NULL "
                           "AND date_utc < ? AND date_utc >= ? AND COALESCE(to_addr, '') <> '' "
                           "AND lower(COALESCE(subject, '')) NOT LIKE 'fw:%' "
                           "AND lower(COALESCE(subject, '')) NOT LIKE 'fwd:%' "
                           "AND NOT EXISTS (SELECT 1 FROM messages o WHERE COALESCE(m.thread_id, '') <> '' "
                           "  AND o.thread_id = m.thread_id AND o.id <> m.id AND o.date_utc > m.date_utc) "
                           "ORDER BY date_utc DESC LIMIT ?");
    // Fetches 3*limit rows (45 for the default 15) because conversation and own-address filtering
    // drop rows after the SQL.
    st.bind_all(core::utc_days_ago(days), age_floor(settings), static_cast<std::int64_t>(3 * limit));
    auto own = own_addresses();
    std::vector<Row> out;
    std::set<std::pair<std::string, std::string>> seen_keys;
    while (st.step() && out.size() < limit) {
        Row r = read_row(st);
        if (!seen_keys.insert(conversation_key(r)).second) continue;
        std::string rcpt = core::to_lower(first_recipient(r.to_addr));
        // Skips rows whose first recipient is one of your own accounts, matched by the full
        // address or by the part before '@'.
        if (own.count(normalised(rcpt)) || own.count(normalised(rcpt.substr(0, rcpt.find('@'))))) continue;
        out.push_back(std::move(r));
    }
    return out;
}

// Unseen mail that needs a reply, summarised more than `days` ago, within the age floor, and not
// noise or muted; one row per conversation, newest first.
std::vector<Row> followup_nudges(sql::Db& conn, long long days) {
    auto settings = core::settings();
    auto st = conn.prepare(std::string("SELECT ") + kColumns +
                           " FROM messages WHERE dup_of IS NULL AND needs_reply = 1 AND seen = 0 "
                           "AND handled_at IS NULL AND date_utc >= ? AND summarized_at < ? "
                           "AND COALESCE(category, '') NOT IN ('newsletter', 'spam', 'notification') "
                           "AND lower(COALESCE(from_addr, '')) NOT IN (" + kMuted + ") "
                           "ORDER BY date_utc DESC LIMIT ?");
    st.bind_all(age_floor(settings), core::utc_days_ago(days), kNudgeRows);
    std::vector<Row> out;
    std::set<std::pair<std::string, std::string>> seen_keys;
    while (st.step() && out.size() < kNudgeLimit) {
        Row r = read_row(st);
        if (seen_keys.insert(conversation_key(r)).second) out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> build_blocks(sql::Db& conn, bool mark) {
    using notify::h;
    auto settings = core::settings();
    // Read once at the start; the same value feeds the needs-you query and the stats block, even
    // when this run later marks a new time.
    std::string since = since_marker(conn);
    long long min_imp = core::setting_int(settings, "digest.needs_attention_min_importance");
    std::vector<std::int64_t> numbered;
    std::vector<std::string> blocks;

    std::string head = "📬 <b>Ostrel digest</b> · " + h(core::local_now("%a %H:%M"));
    auto att = needs_attention(conn, since, min_imp);
    if (att.empty()) {
        blocks.push_back(head + "\n\n✅ <b>Nothing needs you</b> since the last digest.");
    } else {
        std::vector<std::string> lines = {head, "", "🔥 <b>NEEDS YOU</b> (" + std::to_string(att.size()) + ")"};
        for (std::size_t i = 0; i < att.size() && i < CAP_ATT; ++i) {
            const auto& r = att[i];
            // The tag shows "reply" for needs_reply rows and the category otherwise.
            std::string tag = r.needs_reply ? "↩️ reply" : r.category;
            lines.push_back(number(numbered, r.id) + " <b>" + h(who_of(r)) + "</b> — " +
                            h(word_cut(r.summary.empty() ? r.subject : r.summary, 60)) + "\n" + kIndent + "<i>" +
                            h(core::account_label(r.account)) + " · " + h(tag) + "</i>");
        }
        if (att.size() > CAP_ATT)
            lines.push_back(std::string(kIndent) + "<i>+" + std::to_string(att.size() - CAP_ATT) + " more on the dashboard</i>");
        blocks.push_back(join(lines, "\n"));
    }

    {
        // Matches events whose dtstart begins with today's local date as YYYY-MM-DD.
        auto st = conn.prepare(
            "SELECT dtstart, summary, location FROM events WHERE substr(dtstart, 1, 10) = ? ORDER BY dtstart LIMIT ?");
        st.bind_all(core::local_now("%Y-%m-%d"), kEventsToday);
        std::vector<std::string> lines;
        while (st.step()) {
            std::string start = st.text(0);
            // For a value longer than 11 characters, characters 11–15 are taken as HH:MM; a
            // date-only value of 10 characters is shown as "all day".
            std::string time = start.size() > 11 ? start.substr(11, 5) : "";
            std::string where = st.text(2).empty() ? "" : " @ " + h(st.text(2));
            lines.push_back("• <b>" + (time.empty() ? std::string("all day") : h(time)) + "</b> " + h(st.text(1)) + where);
        }
        if (!lines.empty()) {
            lines.insert(lines.begin(), "📅 <b>TODAY</b> (" + std::to_string(lines.size()) + ")");
            blocks.push_back(join(lines, "\n"));
        }
    }

    auto nudges = followup_nudges(conn, core::setting_int(settings, "digest.followup_nudge_days"));
    if (!nudges.empty()) {
        std::vector<std::string> lines = {"⏰ <b>YOU OWE A REPLY</b> (" + std::to_string(nudges.size()) + ")"};
        for (std::size_t i = 0; i < nudges.size() && i < CAP_NUDGE; ++i) {
            const auto& r = nudges[i];
            lines.push_back(number(numbered, r.id) + " <b>" + h(who_of(r)) + "</b> — " +
                            h(word_cut(r.summary.empty() ? r.subject : r.summary, 50)) + age_suffix(r));
        }
        if (nudges.size() > CAP_NUDGE) lines.push_back("  <i>+" + std::to_string(nudges.size() - CAP_NUDGE) + " more</i>");
        blocks.push_back(join(lines, "\n"));
    }

    auto waiting = waiting_on_them(conn, core::setting_int(settings, "digest.waiting_on_them_days"));
    if (!waiting.empty()) {
        std::vector<std::string> lines = {"⏳ <b>WAITING ON THEM</b> (" + std::to_string(waiting.size()) + ")"};
        for (std::size_t i = 0; i < waiting.size() && i < CAP_WAIT; ++i) {
            const auto& r = waiting[i];
            std::string rcpt = first_recipient(r.to_addr);
            lines.push_back(number(numbered, r.id) + " <b>" + h(rcpt.substr(0, rcpt.find('@'))) + "</b> — " +
                            h(word_cut(r.subject, 50)) + age_suffix(r));
        }
        if (waiting.size() > CAP_WAIT) lines.push_back("  <i>+" + std::to_string(waiting.size() - CAP_WAIT) + " more</i>");
        blocks.push_back(join(lines, "\n"));
    }

    {
        // For each opened unsubscribe, counts mail from that sender to the same account that is
        // dated more than three days after the decision; sorting by that count puts the worst
        // senders in the first lines.
        auto st = conn.prepare(
            "SELECT d.sender_addr, d.decided_at, (SELECT COUNT(*) FROM messages m WHERE m.account = d.account "
            "AND lower(m.from_addr) = lower(d.sender_addr) "
            "AND m.date_utc > strftime('%Y-%m-%dT%H:%M:%SZ', d.decided_at, '+3 days')) AS n "
            "FROM unsub_decisions d WHERE d.decision = 'unsubscribe_opened' ORDER BY n DESC");
        std::vector<std::string> lines;
        std::size_t senders = 0;
        while (st.step()) {
            auto n = st.integer(2);
            if (n <= 0) continue;
            ++senders;
            // Keeps counting past the line cap, so the header total covers every sender with mail
            // while only kUnsubLines are listed.
            if (lines.size() >= kUnsubLines) continue;
            auto ago = days_old(st.text(1));
            lines.push_back("• <b>" + h(st.text(0)) + "</b> — " + std::to_string(n) + " msg(s) since you unsubscribed" +
                            (ago ? " " + std::to_string(*ago) + "d ago" : ""));
        }
        if (senders > 0) {
            lines.insert(lines.begin(), "🚫 <b>IGNORING YOUR UNSUBSCRIBE</b> (" + std::to_string(senders) + ")");
            lines.push_back("<i>Escalate on the dashboard: 🗑 Delete all, or mute them.</i>");
            blocks.push_back(join(lines, "\n"));
        }
    }

    {
        // The noise column sums a boolean per row; rows with a NULL category add nothing.
        auto st = conn.prepare(
            "SELECT account, COUNT(*) AS n, SUM(category IN ('newsletter', 'notification', 'spam')) AS noise "
            "FROM messages WHERE dup_of IS NULL AND summarized_at > ? GROUP BY account ORDER BY n DESC, account");
        st.bind(1, since);
        long long total = 0, noise = 0;
        std::vector<std::string> per;
        while (st.step()) {
            total += st.integer(1);
            noise += st.integer(2);
            // Totals include every account, but only the first kStatAccounts (the largest) are
            // named.
            if (per.size() < kStatAccounts) per.push_back(h(core::account_label(st.text(0))) + " " + std::to_string(st.integer(1)));
        }
        if (per.empty())
            blocks.push_back("📊 No new mail since the last digest.");
        else
            blocks.push_back("📊 <b>" + std::to_string(total) + " new</b>, " + std::to_string(noise) + " noise\n<i>" +
                             join(per, " · ") + "</i>");
    }

    // Stores the ids in display order as a bracketed, comma-separated list, so position k in the
    // list is item "k." of this digest. A digest with no numbered items leaves the previous list
    // in place.
    if (!numbered.empty()) {
        std::string list = "[";
        for (std::size_t i = 0; i < numbered.size(); ++i) list += (i ? ", " : "") + std::to_string(numbered[i]);
        list += "]";
        sql::Transaction tx(conn);
        conn.run("INSERT OR REPLACE INTO meta(key, value) VALUES ('assistant_last_list', ?)", list);
        tx.commit();
        blocks.push_back("<i>Act by number: done 2 · replied 2 · snooze 2 3d · mute 2 · reply 2: text</i>");
    }
    // Written last, so the next digest starts from this run's time; a dry run leaves the marker
    // untouched.
    if (mark) {
        sql::Transaction tx(conn);
        conn.run("INSERT OR REPLACE INTO meta(key, value) VALUES ('last_digest_at', ?)", core::utcnow());
        tx.commit();
    }
    return blocks;
}

std::string build(sql::Db& conn, bool mark) { return join(build_blocks(conn, mark), "\n\n"); }

// The +2 accounts for the "\n\n" joining blocks. For example, with cap 3800, a buffer of 3000
// characters plus a block of 900 gives 3902, so the buffer is flushed and the block starts a new
// message. A single block longer than cap is never split and goes out on its own.
std::vector<std::string> chunks(const std::vector<std::string>& blocks, std::size_t cap) {
    std::vector<std::string> out;
    std::string buf;
    for (const auto& b : blocks) {
        if (!buf.empty() && core::utf8_length(buf) + core::utf8_length(b) + 2 > cap) {
            out.push_back(std::move(buf));
            buf = b;
        } else {
            if (!buf.empty()) buf += "\n\n";
            buf += b;
        }
    }
    if (!buf.empty()) out.push_back(std::move(buf));
    return out;
}

int main(const std::vector<std::string>& argv) {
    // A dry run prints all blocks joined and does not set last_digest_at; otherwise every chunk is
    // sent and the marker is set.
    bool dry_run = std::find(argv.begin(), argv.end(), "--dry-run") != argv.end();
    auto conn = core::db();
    auto blocks = build_blocks(conn, !dry_run);
    if (dry_run) {
        std::cout << join(blocks, "\n\n") << std::endl;
        return 0;
    }
    for (const auto& chunk : chunks(blocks)) notify::send_html(chunk);
    core::log("digest sent");
    return 0;
}

}  // namespace ostrel::digest
