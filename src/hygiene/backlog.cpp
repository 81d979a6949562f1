/*
 * Runs the backlog job over IMAP and the local SQLite store. main reads each account's checkpoint
 * flags from backlog_state, then runs pass_a and pass_b. pass_a tallies senders from INBOX
 * envelopes in memory and replaces that account's sender_stats rows. pass_b has the model classify
 * the largest unclassified senders from those rows and stores recent unread messages for triage,
 * so it must follow pass_a. After the passes, summarize_queue drains the triage queue, and
 * build_report writes the markdown report and sends a short Telegram summary.
 */
#include "hygiene/backlog.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <unordered_map>

#include "core/config.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/text.h"
#include "core/time.h"
#include "hygiene/envelope.h"
#include "hygiene/session.h"
#include "mail/fetch/fetch.h"
#include "mail/message/store.h"
#include "telegram/notify/notify.h"
#include "triage/brain/brain.h"
#include "triage/llm/llm.h"

namespace ostrel::backlog {

// The reply is looked up by the exact address text sent, which env_addr lowercases.
// classify_senders drops any value outside kClasses.
const std::string_view SENDER_PROMPT =
    "You classify email SENDERS. Given senders with example subjects, return STRICT JSON:\n"
    "{\"<sender_addr>\": \"human\" | \"newsletter\" | \"notification\" | \"spam\", ...}\n"
    "human = a real person writing individually; newsletter = bulk content/marketing;\n"
    "notification = automated service mail (receipts, alerts, social); spam = junk/phishing.\n"
    "Return ONLY the JSON object with every sender listed.";

namespace {

// Fetched next to each envelope; pass_a finds the reply by the item prefix "BODY[HEADER.FIELDS".
constexpr std::string_view kListUnsubscribeSection = "HEADER.FIELDS (LIST-UNSUBSCRIBE)";
// The only values ever written into sender_stats.classification; unsub_candidates filters on three
// of them.
constexpr std::array<std::string_view, 4> kClasses = {"human", "newsletter", "notification", "spam"};

using hygiene::Failure;
using hygiene::LoggedIn;
using hygiene::take;

// A failed connection becomes a Failure carrying the error text, which leaves the pass before
// anything is written.
LoggedIn open(const core::Account& account) {
    auto session = fetch::connect(account);
    if (!session.ok()) throw Failure(session.error().text);
    return LoggedIn(std::move(session).value());
}

// Per-sender accumulators for pass A. Dates are compared as strings, so their form must sort in
// time order; an empty first_date means no date has been seen yet.
struct Tally {
    std::int64_t cnt = 0, unread = 0, size = 0;
    std::string first_date, last_date;
    std::vector<std::string> subjects;
    std::string list_unsubscribe;
};

// The unfolded value of the List-Unsubscribe field in a fetched header block.
std::string list_unsubscribe_of(std::string_view block) {
    // Lines end at LF, with any CR removed. The value after the 17-character name is trimmed. Each
    // following line that starts with a space or tab is appended after one space, up to the first
    // line that doesn't. So "List-Unsubscribe: <a>\r\n <b>\r\n" gives "<a> <b>", and without the
    // field the result is empty.
    std::string value;
    bool in_field = false;
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t end = block.find('\n', pos);
        std::string_view line = block.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? block.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (in_field && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            value += " ";
            value += core::trim(line);
            continue;
        }
        if (in_field) break;
        if (core::starts_with_ci(line, "list-unsubscribe:")) {
            in_field = true;
            value = std::string(core::trim(line.substr(17)));
        }
    }
    return core::utf8_cut(core::valid_utf8(value), mail::kListUnsubscribeMax);
}

// An insert sets this flag and leaves the other column at its default; on conflict only this flag
// and updated_at change. Callers run it inside the transaction that stores the pass's results, so
// flag and data commit together.
void mark_pass(sql::Db& conn, const std::string& account, const char* column) {
    // The column is one of two names of our own.
    conn.run(std::string("INSERT INTO backlog_state(account, ") + column + ", updated_at) VALUES (?1, 1, ?2) "
                 "ON CONFLICT(account) DO UPDATE SET " + column + " = 1, updated_at = ?2",
             account, core::utcnow());
}

// "DD-Mon-YYYY" of the local date `days` days ago.
imap::Date local_date_days_ago(long long days) {
    // The offset is taken in seconds from now and then read as a local calendar date; tm_year
    // counts from 1900 and tm_mon from 0.
    std::time_t t = static_cast<std::time_t>(core::unix_now() - days * 86400LL);
    std::tm tm{};
    localtime_r(&t, &tm);
    return imap::Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

long long pending_count(sql::Db& conn) {
    return conn
        .query_int("SELECT COUNT(*) FROM messages WHERE summarized_at IS NULL AND dup_of IS NULL AND folder = 'INBOX'")
        .value_or(0);
}

void summarize_queue(sql::Db& conn) {
    core::log("summarizing queued backlog mail (this can take a while)...");
    std::optional<long long> before;
    // Stops when the queue is empty or has not shrunk since the last round. For counts 120, 80, 80
    // it ends at the third count, so messages that never get summarised can't loop forever.
    while (true) {
        long long now = pending_count(conn);
        if (now == 0 || (before && now >= *before)) break;
        before = now;
        (void)brain::process_pending(conn);  // alerts of old mail are not sent
    }
}

struct AccountTotals {
    std::string account;
    std::int64_t messages = 0, unread = 0, senders = 0, size = 0;
};

std::vector<AccountTotals> account_totals(sql::Db& conn) {
    std::vector<AccountTotals> out;
    // senders is the number of sender rows per account, and missing sizes count as 0.
    auto st = conn.prepare(
        "SELECT account, SUM(cnt), SUM(unread), COUNT(*), SUM(COALESCE(total_size, 0)) FROM sender_stats "
        "GROUP BY account ORDER BY SUM(cnt) DESC, account");
    while (st.step())
        out.push_back({st.text(0), st.integer(1), st.integer(2), st.integer(3), st.integer(4)});
    return out;
}

}  // namespace

void pass_a(sql::Db& conn, const core::Account& account) {
    const std::string& name = account.name;
    core::log_account(name, "backlog pass A: scanning all INBOX headers");
    LoggedIn in = open(account);
    // EXAMINE opens the mailbox read-only, so the scan leaves \Seen flags alone.
    take(in.session.examine("INBOX"));
    imap::SearchQuery all;
    all.all();
    auto uids = take(in.session.uid_search(all));
    // Sorted and deduplicated so the chunks cut below never overlap and no message is tallied
    // twice.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());

    imap::FetchRequest req;
    req.envelope = true;
    req.flags = true;
    req.size = true;
    req.bodies.push_back({std::string(kListUnsubscribeSection), true, std::nullopt});

    // Memory grows with the number of senders, never with the number of messages.
    std::unordered_map<std::string, Tally> tally;
    // Each chunk of SCAN_CHUNK UIDs is one UID FETCH, and the callback folds every message into
    // its sender's Tally. With 500 and 2500, progress is logged every fifth chunk.
    for (std::size_t start = 0; start < uids.size(); start += SCAN_CHUNK) {
        std::vector<std::uint32_t> chunk(uids.begin() + static_cast<long>(start),
                                         uids.begin() + static_cast<long>(std::min(uids.size(), start + SCAN_CHUNK)));
        take(in.session.uid_fetch(imap::UidSet::of(chunk), req, [&](imap::FetchedMessage&& m) -> net::Result<void> {
            const imap::Value* env = m.item("ENVELOPE");
            if (!env || !env->is_list()) return {};  // a flag update pushed by the server
            auto [addr, display] = hygiene::env_addr(*env);
            // A message whose first From address lacks a mailbox or host is counted nowhere.
            if (addr.empty()) return {};
            Tally& t = tally[addr];
            t.cnt += 1;
            if (!m.has_flag("\\Seen")) t.unread += 1;
            t.size += static_cast<std::int64_t>(m.size().value_or(0));
            if (auto date = hygiene::env_date(*env)) {
                if (t.first_date.empty() || *date < t.first_date) t.first_date = *date;
                if (*date > t.last_date) t.last_date = *date;
            }
            // Keeps at most kSampleSubjects non-empty subjects, each cut to kSampleChars, as
            // examples for the model.
            if (t.subjects.size() < kSampleSubjects)
                if (auto subject = hygiene::env_subject(*env); subject && !subject->empty())
                    t.subjects.push_back(core::utf8_cut(*subject, kSampleChars));
            if (const imap::Value* h = m.item_with_prefix("BODY[HEADER.FIELDS"))
                if (auto text = h->str())
                    if (auto link = list_unsubscribe_of(*text); !link.empty()) t.list_unsubscribe = link;
            return {};
        }));
        if (start > 0 && start % kProgressStep == 0)
            core::log_account(name, "scanned " + std::to_string(start) + "/" + std::to_string(uids.size()) +
                                        " headers (" + std::to_string(tally.size()) + " senders so far)");
    }

    // Old rows are deleted and new ones inserted in one transaction with the pass_a_done flag. A
    // killed run therefore leaves either the old statistics or the complete new set with its flag.
    // New rows start unclassified.
    sql::Transaction tx(conn);
    conn.run("DELETE FROM sender_stats WHERE account = ?", name);
    auto ins = conn.prepare(
        "INSERT INTO sender_stats(account, sender_addr, sender_domain, cnt, unread, first_date, last_date, "
        "total_size, classification, list_unsubscribe, sample_subjects) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?)");
    // Empty strings are stored as NULL.
    auto opt = [](const std::string& s) { return s.empty() ? std::optional<std::string>() : std::optional(s); };
    for (const auto& [addr, t] : tally) {
        ins.reset();
        ins.bind_all(name, addr, core::domain_of(addr), t.cnt, t.unread, opt(t.first_date), opt(t.last_date), t.size,
                     opt(t.list_unsubscribe), core::Json(t.subjects).dump());
        ins.run();
    }
    mark_pass(conn, name, "pass_a_done");
    tx.commit();
    core::log_account(name, "pass A done: " + std::to_string(uids.size()) + " msgs, " + std::to_string(tally.size()) +
                                " senders");
}

// Picks unclassified senders (NULL or empty class) biggest first, at most top_n; a negative top_n
// is clamped to 0 and selects none. Senders go to the model in batches of kClassifyBatch, one call
// per batch.
void classify_senders(sql::Db& conn, const std::string& account, long long top_n) {
    struct Sender {
        std::string addr;
        std::int64_t cnt, unread;
        std::string subjects;
    };
    std::vector<Sender> senders;
    {
        auto st = conn.prepare(
            "SELECT sender_addr, cnt, unread, sample_subjects FROM sender_stats WHERE account = ? AND "
            "(classification IS NULL OR classification = '') ORDER BY cnt DESC, sender_addr LIMIT ?");
        st.bind_all(account, std::max<long long>(0, top_n));
        while (st.step()) {
            std::string joined;
            // Unreadable sample JSON only leaves the subjects empty; the sender is still sent.
            try {
                auto list = core::Json::parse(st.text(3));
                for (const auto& s : list)
                    if (s.is_string()) joined += (joined.empty() ? "" : ", ") + s.get<std::string>();
            } catch (const std::exception&) {
            }
            senders.push_back({st.text(0), st.integer(1), st.integer(2), joined});
        }
    }
    if (senders.empty()) return;
    const std::size_t n = senders.size();
    core::log_account(account, "classifying top " + std::to_string(n) + " senders with the AI...");
    const core::Json settings = core::settings();
    for (std::size_t start = 0; start < n; start += kClassifyBatch) {
        std::size_t end = std::min(n, start + kClassifyBatch);
        core::log_account(account, "classifying senders " + std::to_string(start + 1) + "-" + std::to_string(end) +
                                       " of " + std::to_string(n));
        std::string lines;
        for (std::size_t i = start; i < end; ++i) {
            const auto& s = senders[i];
            if (i > start) lines += "\n";
            lines += s.addr + " (" + std::to_string(s.cnt) + " msgs, " + std::to_string(s.unread) +
                     " unread) subjects: " + s.subjects;
        }
        auto answer = llm::llm_call_raw(settings, SENDER_PROMPT, lines);
        // A missing or non-object answer skips the whole batch; those senders stay unclassified
        // and are picked up again on a later call.
        if (!answer || !answer->is_object()) continue;
        sql::Transaction tx(conn);
        for (std::size_t i = start; i < end; ++i) {
            auto it = answer->find(senders[i].addr);
            if (it == answer->end() || !it->is_string()) continue;
            // The label is lowercased before the kClasses check, so "Newsletter" is stored as
            // "newsletter"; any other label leaves the sender unclassified.
            std::string value = core::to_lower(it->get<std::string>());
            if (std::find(kClasses.begin(), kClasses.end(), value) == kClasses.end()) continue;
            conn.run("UPDATE sender_stats SET classification = ? WHERE account = ? AND sender_addr = ?", value,
                     account, senders[i].addr);
        }
        tx.commit();
    }
    core::log_account(account, "sender classification done (" + std::to_string(n) + " senders)");
}

void pass_b(sql::Db& conn, const core::Account& account) {
    const std::string& name = account.name;
    const core::Json settings = core::settings();
    classify_senders(conn, name, core::setting_int(settings, "backlog.top_senders_per_account"));

    // IMAP SINCE compares dates only, so the window covers whole local days.
    imap::Date since = local_date_days_ago(core::setting_int(settings, "backlog.summarize_unread_days"));
    core::log_account(name, "backlog pass B: fetching unread since " + imap::format_imap_date(since));
    LoggedIn in = open(account);
    take(in.session.examine("INBOX"));
    imap::SearchQuery query;
    query.unseen().since(since);
    auto uids = take(in.session.uid_search(query));
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (!uids.empty())
        core::log_account(name, "downloading " + std::to_string(uids.size()) + " unread message(s) for AI analysis...");

    // A negative llm.max_body_chars is clamped to 0 before the cast to size_t.
    auto cap = static_cast<std::size_t>(std::max<long long>(0, core::setting_int(settings, "llm.max_body_chars")));
    imap::FetchRequest req;
    req.flags = true;
    req.size = true;
    // An empty section with a partial range fetches the whole message from offset 0, up to
    // fetch::RAW_CAP bytes.
    req.bodies.push_back({"", true, std::pair<std::uint64_t, std::uint64_t>(0, fetch::RAW_CAP)});
    for (std::size_t start = 0; start < uids.size(); start += fetch::FETCH_CHUNK) {
        std::size_t end = std::min(uids.size(), start + fetch::FETCH_CHUNK);
        std::vector<std::uint32_t> chunk(uids.begin() + static_cast<long>(start), uids.begin() + static_cast<long>(end));
        auto messages = take(in.session.uid_fetch_all(imap::UidSet::of(chunk), req));
        sql::Transaction tx(conn);
        for (const auto& m : messages) {
            const imap::Value* body = nullptr;
            // A partial fetch is answered under a name such as "BODY[]<0>", so the item is found
            // by its prefix.
            for (const auto& [key, value] : m.items)
                if (key.rfind("BODY[]", 0) == 0) {
                    body = &value;
                    break;
                }
            auto raw = body ? body->str() : std::nullopt;
            // Messages returned without a body are skipped.
            if (!raw) continue;
            mail::IncomingMessage msg;
            msg.account = name;
            msg.folder = "INBOX";
            msg.uid = m.uid;
            msg.raw = *raw;
            msg.flags = m.flags();
            if (auto sz = m.size()) msg.size = static_cast<long long>(*sz);
            msg.cap = cap;
            msg.count_sender = false;  // pass A counted every INBOX message already
            mail::store_message(conn, msg);
        }
        tx.commit();
        if (uids.size() > fetch::FETCH_CHUNK)
            core::log_account(name, "downloaded " + std::to_string(end) + "/" + std::to_string(uids.size()));
    }
    // The checkpoint is written only after every chunk, so an interrupted pass B runs again from
    // its start.
    sql::Transaction tx(conn);
    mark_pass(conn, name, "pass_b_done");
    tx.commit();
    core::log_account(name, "pass B queued " + std::to_string(uids.size()) + " unread msgs for summarization");
}

// A notification sender counts only when more than 80 % of its mail is unread. The CAST avoids
// integer division, so 9 of 10 unread (0.9) qualifies and 8 of 10 (0.8) does not. cnt >= 5 also
// keeps the divisor above zero.
std::vector<Candidate> unsub_candidates(sql::Db& conn, std::size_t limit) {
    std::vector<Candidate> out;
    auto st = conn.prepare(
        "SELECT account, sender_addr, cnt, unread, classification, COALESCE(total_size, 0) FROM sender_stats "
        "WHERE cnt >= 5 AND (classification IN ('newsletter', 'spam') OR "
        "(classification = 'notification' AND CAST(unread AS REAL) / cnt > 0.8)) "
        "ORDER BY cnt DESC, account, sender_addr LIMIT ?");
    st.bind(1, static_cast<std::int64_t>(limit));
    while (st.step()) out.push_back({st.text(0), st.text(1), st.integer(2), st.integer(3), st.text(4), st.integer(5)});
    return out;
}

// Joins markdown lines with newlines, leaving no final one. Writes them atomically with mode 0600
// into the report directory, which is created first, then sends the summary. The send result is
// ignored and the path is returned either way.
std::filesystem::path build_report(sql::Db& conn) {
    const auto totals = account_totals(conn);
    const auto candidates = unsub_candidates(conn);
    std::vector<std::string> lines = {"# State of Your Email", "_generated " + core::utcnow() + "_", "",
                                      "| account | messages | unread | senders | size (MB) |", "|---|---|---|---|---|"};
    // Sizes are decimal megabytes: 2,500,000 bytes shows as 2 and 3,500,000 as 4.
    for (const auto& t : totals) {
        // Half to the even neighbour, as the default rounding mode does.
        auto mb = static_cast<long long>(std::nearbyint(static_cast<double>(t.size) / 1'000'000.0));
        lines.push_back("| " + t.account + " | " + std::to_string(t.messages) + " | " + std::to_string(t.unread) +
                        " | " + std::to_string(t.senders) + " | " + std::to_string(mb) + " |");
    }
    lines.push_back("");
    lines.push_back("## Top senders (all accounts)");
    {
        auto st = conn.prepare(
            "SELECT sender_addr, account, cnt, unread, classification FROM sender_stats "
            "ORDER BY cnt DESC, account, sender_addr LIMIT ?");
        st.bind(1, static_cast<std::int64_t>(kReportTopSenders));
        while (st.step()) {
            // An empty class is printed as "unclassified".
            std::string cls = st.text(4);
            lines.push_back("- **" + st.text(0) + "** (" + st.text(1) + "): " + std::to_string(st.integer(2)) +
                            " msgs, " + std::to_string(st.integer(3)) + " unread — " +
                            (cls.empty() ? std::string("unclassified") : cls));
        }
    }
    lines.push_back("");
    lines.push_back("## Unsubscribe / cleanup candidates");
    for (const auto& c : candidates)
        lines.push_back("- **" + c.sender_addr + "** (" + c.account + "): " + std::to_string(c.cnt) + " msgs, " +
                        std::to_string(c.unread) + " unread, " + c.classification);
    lines.push_back("");
    lines.push_back("_Full interactive view: Ostrel dashboard > Senders / Unsubscribe center_");

    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    const auto dir = core::paths().report_dir;
    std::filesystem::create_directories(dir);
    const auto path = dir / kReportName;
    core::write_file_atomic(path, text, 0600);
    core::log("report written: " + path.string());

    std::string summary = "📊 *State of Your Email*";
    for (const auto& t : totals)
        summary += "\n" + notify::esc(t.account) + ": " + std::to_string(t.messages) + " msgs, " +
                   std::to_string(t.unread) + " unread";
    if (!candidates.empty())
        summary += "\n\n🧹 " + std::to_string(candidates.size()) + " unsubscribe candidates — review in the dashboard";
    (void)notify::send(summary, true);
    return path;
}

// Unknown arguments are ignored, as is "--account" with no following name. Without a backlog_state
// row both passes run, and a NULL flag counts as not done. With "--report-only" nothing is scanned
// or summarised. The report is built in every case, so the job returns 0 unless something throws.
int main(const std::vector<std::string>& argv) {
    std::optional<std::string> only;
    bool report_only = false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "--report-only")
            report_only = true;
        else if (argv[i] == "--account" && i + 1 < argv.size())
            only = argv[++i];
    }
    auto conn = core::db();
    if (!report_only) {
        for (const auto& account : core::accounts()) {
            if (only && account.name != *only) continue;
            bool a_done = false, b_done = false;
            {
                auto st = conn.prepare("SELECT pass_a_done, pass_b_done FROM backlog_state WHERE account = ?");
                st.bind(1, account.name);
                if (st.step()) {
                    a_done = st.opt_integer(0).value_or(0) != 0;
                    b_done = st.opt_integer(1).value_or(0) != 0;
                }
            }
            if (!a_done) pass_a(conn, account);
            if (!b_done) pass_b(conn, account);
        }
        summarize_queue(conn);
    }
    build_report(conn);
    return 0;
}

}  // namespace ostrel::backlog
