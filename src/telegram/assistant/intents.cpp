// The assistant's intent handlers and the router prompt.
#include "telegram/assistant/intents.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "core/body_crypto.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"
#include "telegram/digest/digest.h"
#include "triage/llm/llm.h"

namespace ostrel::intents {

using assistant::h;
using assistant::MessageRow;

namespace {

// Monday comes first here, unlike tm_wday. resolve_day compares only the first three letters, so
// "thu", "thurs" and "Thursday" all find index 3.
constexpr std::array<std::string_view, 7> kWeekdays = {"monday", "tuesday",  "wednesday", "thursday",
                                                       "friday", "saturday", "sunday"};
// Indexed directly by tm_wday, which counts from Sunday = 0. Only the router prompt uses it.
constexpr std::array<std::string_view, 7> kDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};  // by tm_wday
// calendar_caption indexes this table and kMonthAbbr modulo their sizes, so a stray tm field
// cannot read past the end.
constexpr std::array<std::string_view, 7> kDayAbbr = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthAbbr = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Every message query selects this list, so each one must alias the messages table as m.
// read_message then picks the columns up by name.
constexpr std::string_view kMessageColumns =
    "m.id, m.account, m.folder, m.from_addr, m.from_name, m.to_addr, m.subject, m.date_utc, m.summary, "
    "m.category, m.importance, m.needs_reply, m.snippet";

// Returns a pointer into req, which is valid only while req lives. A non-object request, a missing
// key and a JSON null all give nullptr, so callers treat null exactly like absent.
const core::Json* field(const core::Json& req, std::string_view key) {
    if (!req.is_object()) return nullptr;
    auto it = req.find(std::string(key));
    if (it == req.end() || it->is_null()) return nullptr;
    return &*it;
}

// A text field: absent or null is "", text is itself, anything else is the wrong type.
std::string text_field(const core::Json& req, std::string_view key) {
    const core::Json* v = field(req, key);
    if (!v) return "";
    // A number or list where text is expected throws rather than being turned into text, so a
    // malformed model answer fails loudly.
    if (!v->is_string()) throw std::invalid_argument(std::string(key) + " is not text");
    return v->get<std::string>();
}

// A whole-number field; `fallback` when absent, null, false or 0.
long long int_field(const core::Json& req, std::string_view key, long long fallback) {
    const core::Json* v = field(req, key);
    if (!v) return fallback;
    long long n = 0;
    // A boolean counts as 1 or 0, so false ends up as the fallback through the zero rule below.
    if (v->is_boolean()) {
        n = v->get<bool>() ? 1 : 0;
    } else if (v->is_number_integer()) {
        n = v->get<long long>();
    } else if (v->is_number_float()) {
        double d = v->get<double>();
        // Written as a positive range test so NaN and the infinities fail too, since every
        // comparison with NaN is false. A value like 2.9 truncates to 2.
        if (!(d > -1e15 && d < 1e15))
            throw std::invalid_argument(std::string(key) + " is not a whole number");
        n = static_cast<long long>(d);
    } else if (v->is_string()) {
        std::string s(core::trim(v->get<std::string>()));
        std::size_t used = 0;
        try {
            // `used` catches trailing text: "12abc" parses 12 with used = 2, not 5, and is
            // rejected. An out-of-range string makes stoll throw, which becomes used = 0 and the
            // same rejection.
            n = std::stoll(s, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (s.empty() || used != s.size())
            throw std::invalid_argument(std::string(key) + " is not a whole number");
    } else {
        throw std::invalid_argument(std::string(key) + " is not a whole number");
    }
    // Zero means "not given". For example, "limit": 0 from the model reads as the caller's default
    // of 10.
    return n == 0 ? fallback : n;
}

// Loose truthiness. An absent value is false, numbers are true when non-zero, and strings, arrays
// and objects are true when non-empty. So the string "false" counts as true.
bool truthy(const core::Json* v) {
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    if (v->is_string() || v->is_array() || v->is_object()) return !v->empty();
    return false;
}

// Prefers the display name and falls back to the address. The result is already HTML-escaped for
// Telegram.
std::string who_of(const MessageRow& r) {
    return h(!r.from_name.empty() ? r.from_name : r.from_addr);
}

std::string join(const std::vector<std::string>& lines, std::string_view sep = "\n") {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += sep;
        out += lines[i];
    }
    return out;
}

// Steps the statement to its end, so the statement is spent afterwards.
std::vector<MessageRow> rows_of(sql::Stmt& st) {
    std::vector<MessageRow> rows;
    while (st.step()) rows.push_back(assistant::read_message(st));
    return rows;
}

// Keeps row order, so list number i + 1 shown to the user maps to ids[i] in the remembered list.
std::vector<std::int64_t> ids_of(const std::vector<MessageRow>& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
}

// Takes the text before the first comma. With no comma, find gives npos and substr keeps the whole
// string. An empty to_addr gives "".
std::string first_recipient(std::string_view to_addr) {
    return std::string(core::trim(to_addr.substr(0, to_addr.find(','))));
}

// Turns a Date into a day count from the Unix epoch, so "tomorrow" and weekday offsets can add
// days and roll over month and year ends.
std::chrono::sys_days to_days(const Date& d) {
    return std::chrono::sys_days{std::chrono::year{d.year} /
                                 std::chrono::month{static_cast<unsigned>(d.month)} /
                                 std::chrono::day{static_cast<unsigned>(d.day)}};
}

Date from_days(std::chrono::sys_days days) {
    std::chrono::year_month_day ymd{days};
    return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

// A floating local time as seconds counted like Unix time (no zone applied).
long long civil_seconds(const std::tm& t) {
    auto days = to_days({t.tm_year + 1900, t.tm_mon + 1, t.tm_mday});
    return static_cast<long long>(days.time_since_epoch().count()) * 86400 + t.tm_hour * 3600LL +
           t.tm_min * 60LL + t.tm_sec;
}

std::tm from_civil_seconds(long long s) {
    // Floor division keeps rem in [0, 86399] for times before the epoch. For example, s = -1 gives
    // day = -1 and rem = 86399, i.e. 23:59:59 of the previous day.
    long long day = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
    long long rem = s - day * 86400;
    Date d = from_days(std::chrono::sys_days{std::chrono::days{day}});
    std::tm t{};
    t.tm_year = d.year - 1900;
    t.tm_mon = d.month - 1;
    t.tm_mday = d.day;
    t.tm_hour = static_cast<int>(rem / 3600);
    t.tm_min = static_cast<int>(rem % 3600 / 60);
    t.tm_sec = static_cast<int>(rem % 60);
    // c_encoding counts from Sunday = 0, the same convention localtime uses and kDayAbbr expects.
    t.tm_wday =
        static_cast<int>(std::chrono::weekday{std::chrono::sys_days{std::chrono::days{day}}}.c_encoding());
    return t;
}

// iCalendar basic form YYYYMMDDTHHMMSS with no zone suffix. 9:05 on a given day becomes …T090500.
// ics_text appends "Z" only for the UTC stamp.
std::string stamp(const std::tm& t) {
    return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                       t.tm_hour, t.tm_min, t.tm_sec);
}

std::tm local_tm_now() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    // localtime_r is the reentrant POSIX form and applies the machine's own time zone.
    localtime_r(&now, &t);
    return t;
}

// A parameter value may not hold control characters or, inside its quotes,
// a double quote: a name from the model must not start a property of its own.
std::string param_safe(std::string_view value) {
    // Double quotes are dropped entirely. Other control characters, including CR and LF, become a
    // space, so a value cannot end its line early.
    std::string out;
    for (unsigned char c : value) {
        if (c == '"') continue;
        out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    }
    return out;
}

// Hour and minute of "HH:MM"; nothing for anything else.
std::optional<std::pair<int, int>> parse_time(std::string_view t) {
    std::size_t colon = t.find(':');
    // Exactly one colon is required, so "09:30:00" is rejected.
    if (colon == std::string_view::npos || t.find(':', colon + 1) != std::string_view::npos)
        return std::nullopt;
    auto part = [](std::string_view p) -> std::optional<int> {
        p = core::trim(p);
        // At most four digits keeps the value far below int overflow before the range check.
        // Single digits pass, so "9:5" reads as 9 hours and 5 minutes.
        if (p.empty() || p.size() > 4) return std::nullopt;
        int v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        return v;
    };
    auto hh = part(t.substr(0, colon));
    auto mm = part(t.substr(colon + 1));
    if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
    return std::make_pair(*hh, *mm);
}

// Addresses of senders matching a name: in their address or in the display
// name of a stored message. The largest count over the accounts wins.
std::optional<std::string> lookup_addr(sql::Db& conn, std::string_view name) {
    // The name is lowered and matched as a substring: against the sender address itself, or
    // against the display names of stored messages. GROUP BY with MAX(cnt) folds the per-account
    // counts into the largest one. Ties go to the alphabetically first address.
    std::string needle = core::to_lower(core::trim(name));
    auto st = conn.prepare(
        "SELECT sender_addr, MAX(cnt) AS c FROM sender_stats "
        "WHERE instr(lower(sender_addr), ?1) > 0 "
        "   OR lower(sender_addr) IN (SELECT lower(from_addr) FROM messages "
        "                             WHERE instr(lower(COALESCE(from_name, '')), ?1) > 0) "
        "GROUP BY sender_addr ORDER BY c DESC, sender_addr LIMIT 1");
    st.bind(1, needle);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

}  // namespace

// An unknown, empty or NULL-derived category falls back to a plain bullet.
std::string_view cat_emoji(std::string_view category) {
    static const std::map<std::string_view, std::string_view> marks = {
        {"client", "🤝"},    {"personal", "👤"},   {"money", "💰"},   {"security", "🔐"},
        {"notification", "🔔"}, {"newsletter", "📰"}, {"spam", "🗑"},
    };
    auto it = marks.find(category);
    return it == marks.end() ? "•" : it->second;
}

// The current local date and weekday go into the router prompt. The prompt still asks the model to
// copy day words verbatim, so resolve_day does all the date arithmetic itself.
std::string intent_prompt(const std::tm& now) {
    std::string when = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", now.tm_year + 1900, now.tm_mon + 1,
                                   now.tm_mday, now.tm_hour, now.tm_min);
    std::string dow(kDayNames[static_cast<std::size_t>(now.tm_wday) % 7]);
    const std::vector<std::string> lines = {
        "You are the router for an email assistant. Current local datetime: " + when + " (" + dow + ").",
        "Given the user's message, return STRICT JSON:",
        R"({"intent": "urgent" | "report" | "search" | "summarize" | "calendar" | "waiting" | "compose" | "help",)",
        R"( "query": "<search keywords, for search/summarize>",)",
        R"( "sender": "<person name or email filter, if any, else ''>",)",
        R"( "limit": <number of emails if specified, else 10>,)",
        R"( "action_list": true/false (did they ask for action items / todo list?),)",
        R"( NOTE: intent "waiting" = who owes ME a reply / mail I sent with no answer.)",
        R"( NOTE: intent "compose" = they want to SEND a new email ("email john about X",)",
        " \"write to " + std::string(kExampleAddress) + " saying ...\"). For compose also fill:",
        R"( "to": "<recipient name or email>",)",
        R"( "subject": "<a fitting subject line>",)",
        R"( "body": "<the email body: busy direct human, short sentences, no fluff, no em-dashes, no signature>",)",
        R"( "title": "<event title, calendar only>",)",
        R"( "day": "<calendar only: the day EXACTLY as the user said it — a weekday name, 'today', 'tomorrow', or an explicit date>",)",
        R"( "time": "<calendar only: 24h HH:MM of the requested time>",)",
        R"( "duration_minutes": <int, default 60>,)",
        R"( "attendees": ["<names of people to invite>"]})",
        R"(Do NOT compute dates — copy the day word verbatim. Pick "help" if nothing matches.)",
        "Return ONLY the JSON object.",
    };
    // The lines are joined with "\n" into one system prompt. The model is told to answer with the
    // JSON object alone, which the intent handlers then read field by field.
    return join(lines);
}

std::string intent_prompt() {
    return intent_prompt(local_tm_now());
}

// An empty word means today. A weekday is always strictly ahead: on a Wednesday (tm_wday 3, so
// today_idx 2), "friday" gives ahead = (4 - 2 + 7) % 7 = 2, and "wednesday" gives 0, which is
// bumped to 7, i.e. next week.
std::optional<Date> resolve_day(std::string_view day_word, const std::tm& now) {
    std::string w = core::to_lower(core::trim(day_word));
    Date today{now.tm_year + 1900, now.tm_mon + 1, now.tm_mday};
    auto today_days = to_days(today);
    if (w.empty() || w == "today") return today;
    if (w == "tomorrow") return from_days(today_days + std::chrono::days{1});
    if (w.size() >= 3) {
        for (std::size_t i = 0; i < kWeekdays.size(); ++i) {
            if (kWeekdays[i].substr(0, 3) != std::string_view(w).substr(0, 3)) continue;
            // Monday = 0 here; tm_wday counts from Sunday.
            int today_idx = (now.tm_wday + 6) % 7;
            int ahead = (static_cast<int>(i) - today_idx + 7) % 7;
            if (ahead == 0) ahead = 7;
            return from_days(today_days + std::chrono::days{ahead});
        }
    }
    // "YYYY-MM-DD", alone or followed by a time ("T" or a blank between).
    if (w.size() >= 10 && w[4] == '-' && w[7] == '-' && (w.size() == 10 || w[10] == 't' || w[10] == ' ')) {
        // Each digit is checked first, so the stoi calls below cannot throw.
        for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
            if (w[i] < '0' || w[i] > '9') return std::nullopt;
        Date d{std::stoi(w.substr(0, 4)), std::stoi(w.substr(5, 2)), std::stoi(w.substr(8, 2))};
        std::chrono::year_month_day ymd{std::chrono::year{d.year},
                                        std::chrono::month{static_cast<unsigned>(d.month)},
                                        std::chrono::day{static_cast<unsigned>(d.day)}};
        if (!ymd.ok()) return std::nullopt;
        return d;
    }
    return std::nullopt;
}

// Each blank-separated word becomes its own quoted phrase. Full-text operators typed by the user,
// such as OR, NEAR, * or -, are therefore matched as plain text, and the pieces joined by spaces
// must all match. A blank query gives "".
std::string fts_query(std::string_view query) {
    std::vector<std::string> pieces;
    std::string cur;
    auto flush = [&] {
        if (!cur.empty()) pieces.push_back("\"" + cur + "\"");
        cur.clear();
    };
    for (char c : query) {
        if (c == '"') continue;  // dropped, so no piece can close its own string
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            flush();
        } else {
            cur += c;
        }
    }
    flush();
    return join(pieces, " ");
}

std::vector<MessageRow> _search_rows(sql::Db& conn, const core::Json& request) {
    std::string query(core::trim(text_field(request, "query")));
    std::string sender(core::trim(text_field(request, "sender")));
    // Absent, null or 0 gives 10, and a negative number also becomes 10. The cap of 25 below turns
    // a request for 100 into 25.
    long long limit = int_field(request, "limit", 10);
    if (limit < 0) limit = 10;  // the model's "no limit" would read the whole store
    limit = std::min(limit, 25LL);

    std::string expr = fts_query(query);
    std::string sql = "SELECT " + std::string(kMessageColumns) + " FROM messages m ";
    // The "?1 IS NULL" and "?2 IS NULL" branches keep the same three parameter numbers in every
    // variant of the SQL. Binding NULL makes those tests true, so the binding code below never
    // depends on which branches were taken.
    if (!expr.empty())
        sql += "JOIN messages_fts f ON f.rowid = m.id WHERE messages_fts MATCH ?1 AND ";
    else
        sql += "WHERE ?1 IS NULL AND ";
    // Rows marked as duplicates of another message are left out here and in every other list.
    sql += "m.dup_of IS NULL ";
    if (!sender.empty())
        sql +=
            "AND (instr(lower(COALESCE(m.from_addr, '')), lower(?2)) > 0 "
            "OR instr(lower(COALESCE(m.from_name, '')), lower(?2)) > 0) ";
    else
        sql += "AND ?2 IS NULL ";
    // Newest first, so the limit keeps the most recent matches.
    sql += "ORDER BY m.date_utc DESC LIMIT ?3";
    auto st = conn.prepare(sql);
    if (!expr.empty())
        st.bind(1, expr);
    else
        st.bind(1, sql::null);
    if (!sender.empty())
        st.bind(2, sender);
    else
        st.bind(2, sql::null);
    st.bind(3, limit);
    return rows_of(st);
}

std::optional<std::string> handle_urgent(sql::Db& conn, const core::Json&) {
    // Mail counts when it is summarized within the last day, dated within the last week, important
    // (4 or more) or waiting on a reply, and not yet handled. The most important come first, up to
    // 12.
    auto st = conn.prepare("SELECT " + std::string(kMessageColumns) +
                           " FROM messages m WHERE m.dup_of IS NULL AND m.folder = 'INBOX' "
                           "AND m.summarized_at >= ? AND m.date_utc >= ? "
                           "AND (m.importance >= 4 OR m.needs_reply = 1) AND m.handled_at IS NULL "
                           "ORDER BY m.importance DESC, m.id LIMIT 12");
    st.bind_all(core::utc_days_ago(1), core::utc_days_ago(7));
    auto rows = rows_of(st);
    if (rows.empty()) return std::string(kNothingUrgent);
    // The list is remembered only when it has rows. An empty result therefore leaves the earlier
    // list valid for "done N" and the other numbered actions.
    assistant::_remember_list(conn, ids_of(rows));
    std::vector<std::string> lines = {
        "🔥 <b>Urgent / needs you</b> — last 24h (" + std::to_string(rows.size()) + ")", ""};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        lines.push_back(fmt::format("{}. {} <b>{}</b> <i>({})</i>\n      {}", i + 1, cat_emoji(r.category),
                                    who_of(r), h(r.account), h(!r.summary.empty() ? r.summary : r.subject)));
    }
    lines.push_back("");
    lines.push_back(std::string(kActFooter));
    return join(lines);
}

std::optional<std::string> handle_waiting(sql::Db& conn, const core::Json&) {
    // Shown as bullets, not numbers, and never remembered, so numbered actions still refer to the
    // last urgent, report or search list.
    long long days = core::setting_int(core::settings(), "digest.waiting_on_them_days");
    auto rows = digest::waiting_on_them(conn, days, 10);
    if (rows.empty()) return std::string(kNobodyOwes);
    std::vector<std::string> lines = {"⏳ <b>Waiting on THEIR reply</b> (" + std::to_string(rows.size()) + ")",
                                      ""};
    for (const auto& r : rows) {
        // Without a readable date the age prints as "?".
        auto age = digest::days_old(r.date_utc);
        lines.push_back("• <b>" + h(first_recipient(r.to_addr)) + "</b> — " +
                        h(core::utf8_cut(r.subject, 70)) + " <i>(" +
                        (age ? std::to_string(*age) : std::string("?")) + "d ago, " + h(r.account) + ")</i>");
    }
    return join(lines);
}

std::optional<std::string> handle_report(sql::Db& conn, const core::Json&) {
    std::string since = core::utc_days_ago(1);
    long long total = 0, noise = 0;
    {
        // The counts cover everything summarized in the last day. SUM over the IN test adds 1 for
        // each noise category.
        auto st = conn.prepare(
            "SELECT COUNT(*), COALESCE(SUM(category IN ('newsletter', 'notification', 'spam')), 0) "
            "FROM messages WHERE dup_of IS NULL AND folder = 'INBOX' AND summarized_at >= ?");
        st.bind(1, since);
        if (st.step()) {
            // opt_integer with value_or turns a NULL column into 0.
            total = st.opt_integer(0).value_or(0);
            noise = st.opt_integer(1).value_or(0);
        }
    }
    // A looser bar than /urgent: importance 3 or more, or needs a reply, with newsletters and spam
    // left out. COALESCE keeps rows with no category in the list. Up to 6 rows are shown.
    auto st = conn.prepare(
        "SELECT " + std::string(kMessageColumns) +
        " FROM messages m WHERE m.dup_of IS NULL AND m.folder = 'INBOX' AND m.summarized_at >= ? "
        "AND m.handled_at IS NULL AND (m.importance >= 3 OR m.needs_reply = 1) "
        "AND COALESCE(m.category, '') NOT IN ('newsletter', 'spam') "
        "ORDER BY m.importance DESC, m.id LIMIT 6");
    st.bind(1, since);
    auto rows = rows_of(st);
    if (!rows.empty()) assistant::_remember_list(conn, ids_of(rows));

    std::vector<std::string> lines = {
        "📮 <b>Ostrel report</b> — last 24h",
        fmt::format("{} new · {} noise · {} need attention", total, noise, rows.size()),
        "",
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        lines.push_back(fmt::format("{}. {} {}<b>{}</b> — {}", i + 1, cat_emoji(r.category),
                                    r.needs_reply ? "↩️ " : "", who_of(r),
                                    h(!r.summary.empty() ? r.summary : r.subject)));
    }
    // Only the recipient names are shown here; the full list is in /waiting.
    auto waiting = digest::waiting_on_them(conn, 3, 3);
    if (!waiting.empty()) {
        std::vector<std::string> names;
        for (const auto& w : waiting) names.push_back(h(first_recipient(w.to_addr)));
        lines.push_back("");
        lines.push_back("⏳ <b>Still waiting on</b>: " + join(names, ", "));
    }
    lines.push_back("");
    lines.push_back("<i>Try /urgent, /waiting, /search or just ask in plain words.</i>");
    return join(lines);
}

// Results are numbered and remembered, so "done N" and the other actions work on search hits too.
std::optional<std::string> handle_search(sql::Db& conn, const core::Json& request) {
    auto rows = _search_rows(conn, request);
    if (rows.empty()) return std::string(kNoResults);
    assistant::_remember_list(conn, ids_of(rows));
    std::vector<std::string> lines = {"🔎 <b>" + std::to_string(rows.size()) + " result(s)</b>", ""};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        lines.push_back(fmt::format("{}. {} <b>{}</b> <i>{}</i>\n      {}", i + 1, cat_emoji(r.category),
                                    who_of(r), h(core::utf8_cut(r.date_utc, 10)), h(r.subject)));
    }
    return join(lines);
}

std::optional<std::string> handle_summarize(sql::Db& conn, const core::Json& request) {
    // Uses the same query as search but remembers no list. Each row's stored snippet is decoded
    // with dec_body, and the summary is used when that gives nothing.
    auto rows = _search_rows(conn, request);
    if (rows.empty()) return std::string(kNothingToSummarize);
    std::vector<std::string> parts;
    for (const auto& r : rows) {
        std::string text = core::dec_body(r.snippet);
        if (text.empty()) text = r.summary;
        parts.push_back("From: " + r.from_name + " <" + r.from_addr + "> " + core::utf8_cut(r.date_utc, 16) +
                        "\nSubject: " + r.subject + "\n" + text);
    }
    std::string prompt(kSummaryPrompt);
    if (truthy(field(request, "action_list"))) prompt += kActionListPrompt;
    const core::Json settings = core::settings();
    // The local-only check runs before any mail text is put into the chat request. The refusal is
    // returned escaped.
    if (auto refusal = llm::local_only_refusal(settings)) return h(*refusal);
    auto answer = llm::llm_chat(settings, prompt, join(parts, "\n---\n"), false, 0, rows.size());
    if (!answer || answer->empty()) return std::string(kSummaryFailed);
    // The model read the mails, so its text is outside input like them: a
    // link in a mail must not become a link in the bot's own voice.
    return h(*answer);
}

// iCalendar text escaping. Backslash, semicolon and comma get a backslash. CRLF, a lone CR and LF
// each become a literal \n. For example, "a,b" then CRLF then "c" becomes "a\,b\nc".
std::string ics_escape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' || c == ';' || c == ',') {
            out += '\\';
            out += c;
        } else if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\\n";
        } else if (c == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            out += ' ';  // other control characters are not allowed in a text value
        } else {
            out += c;
        }
    }
    return out;
}

// DTSTAMP is UTC with "Z". DTSTART and DTEND carry no zone, so they stay floating local times and
// the calendar app reads them in its own zone. Every line ends in CRLF.
std::string ics_text(const Invitation& inv, long long now_unix) {
    std::time_t now = static_cast<std::time_t>(now_unix);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::vector<std::string> lines = {
        "BEGIN:VCALENDAR",
        "VERSION:2.0",
        "PRODID:-//Ostrel//EN",
        "BEGIN:VEVENT",
        "UID:" + std::to_string(now_unix) + "@Ostrel",
        "DTSTAMP:" + stamp(utc) + "Z",
        "DTSTART:" + stamp(inv.start),
        "DTEND:" + stamp(inv.end),
        "SUMMARY:" + ics_escape(inv.title),
    };
    for (const auto& a : inv.attendees) {
        // Attendees with no address found are left out of the file but still named in the caption.
        if (!a.address) continue;
        std::string name = param_safe(a.name);
        // param_safe has already removed double quotes, so wrapping the name in quotes cannot be
        // broken out of. Quoting is needed only when the name holds a parameter delimiter.
        if (name.find_first_of(":;,") != std::string::npos) name = "\"" + name + "\"";
        lines.push_back("ATTENDEE;CN=" + name + ";RSVP=TRUE:mailto:" + param_safe(*a.address));
    }
    lines.push_back("END:VEVENT");
    lines.push_back("END:VCALENDAR");
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

// The caption names every attendee, with a note in place of any address that was not found. Start
// time and length are given as the user asked.
std::string calendar_caption(const Invitation& inv) {
    const std::tm& s = inv.start;
    std::string when =
        fmt::format("{} {} {:02d} {:02d}:{:02d}", kDayAbbr[static_cast<std::size_t>(s.tm_wday) % 7],
                    kMonthAbbr[static_cast<std::size_t>(s.tm_mon) % 12], s.tm_mday, s.tm_hour, s.tm_min);
    std::vector<std::string> who;
    for (const auto& a : inv.attendees)
        who.push_back(a.name + " (" + (a.address ? *a.address : "no email found in your mail history") + ")");
    return "📅 " + inv.title + " — " + when + " (" + std::to_string(inv.minutes) +
           "min)\nWith: " + (who.empty() ? std::string("no attendees") : join(who, ", ")) +
           "\nTap the file to add it to your calendar.";
}

// Gives either an invitation with an empty answer, or no invitation with a ready message to send
// back. A bad field type or duration throws instead.
CalendarPlan plan_calendar(sql::Db& conn, const core::Json& request, const std::tm& now) {
    std::string title = text_field(request, "title");
    if (title.empty()) title = "Meeting";
    std::string day_word = text_field(request, "day");
    auto day = resolve_day(day_word, now);
    if (!day)
        return {std::nullopt, "I couldn't pin down the day ('" + h(day_word) +
                                  "'). Try e.g. 'book a meeting Tuesday at 8am with John'."};

    std::string time = text_field(request, "time");
    // A missing or unreadable time falls back to 09:00.
    auto hm = parse_time(time.empty() ? "09:00" : time).value_or(std::make_pair(9, 0));
    // Absent or 0 means 60 minutes. The bound 525600 is 365 × 24 × 60, one year either way.
    long long minutes = int_field(request, "duration_minutes", 60);
    // Beyond a year the model has misread something; the times would leave the calendar's range.
    if (minutes < -525600 || minutes > 525600) throw std::invalid_argument("duration_minutes out of range");

    Invitation inv;
    inv.title = title;
    inv.minutes = minutes;
    std::tm start{};
    start.tm_year = day->year - 1900;
    start.tm_mon = day->month - 1;
    start.tm_mday = day->day;
    start.tm_hour = hm.first;
    start.tm_min = hm.second;
    // The start goes through civil seconds and back so that tm_wday is filled in and the end rolls
    // past midnight. For example, 23:30 plus 90 minutes gives 01:00 on the next day, with its own
    // weekday.
    long long start_s = civil_seconds(start);
    inv.start = from_civil_seconds(start_s);
    inv.end = from_civil_seconds(start_s + minutes * 60);

    if (const core::Json* att = field(request, "attendees")) {
        std::vector<std::string> names;
        // A single string is taken as one name. Any non-string item in a list throws.
        if (att->is_string()) {
            names.push_back(att->get<std::string>());
        } else if (att->is_array()) {
            for (const auto& a : *att) {
                if (!a.is_string()) throw std::invalid_argument("attendees is not a list of names");
                names.push_back(a.get<std::string>());
            }
        } else {
            throw std::invalid_argument("attendees is not a list of names");
        }
        // A name with no address is kept, with nullopt, so the caption can still mention it.
        for (const auto& n : names) inv.attendees.push_back({n, lookup_addr(conn, n)});
    }
    return {inv, ""};
}

std::optional<std::string> handle_calendar(sql::Db& conn, const core::Json& request) {
    CalendarPlan plan = plan_calendar(conn, request, local_tm_now());
    if (!plan.invitation) return plan.answer;
    const auto& dir = core::paths().data_dir;
    // The same event file is truncated and rewritten on each request. The inner scope closes it
    // before send_file reads it.
    std::filesystem::create_directories(dir);
    auto path = dir / kEventFile;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << ics_text(*plan.invitation, core::unix_now());
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    assistant::send_file(path.string(), calendar_caption(*plan.invitation));
    // No text answer is returned, because the sent file with its caption is the reply.
    return std::nullopt;
}

std::optional<std::string> _resolve_addr(sql::Db& conn, std::string_view who) {
    std::string name(core::trim(who));
    // Anything containing '@' is taken as an address as written, with no lookup.
    if (name.find('@') != std::string::npos) return name;
    // An empty name would match every sender and pick the busiest one.
    if (name.empty()) return std::nullopt;
    return lookup_addr(conn, name);
}

std::optional<std::string> _best_account_for(sql::Db& conn, std::string_view address) {
    // Picks the account that has stored the most mail from this address, with ties going to the
    // alphabetically first. With no such mail, the first configured account is used, and nothing
    // only when there are none.
    auto st = conn.prepare(
        "SELECT account, COUNT(*) AS c FROM messages WHERE from_addr = ? GROUP BY account ORDER BY c DESC, "
        "account "
        "LIMIT 1");
    st.bind(1, address);
    if (st.step()) return st.text(0);
    auto accounts = core::accounts(true);
    if (!accounts.empty()) return accounts.front().name;
    return std::nullopt;
}

std::optional<std::string> handle_compose(sql::Db& conn, const core::Json& request) {
    std::string to = text_field(request, "to");
    // "to" is preferred, and the router's "sender" is the fallback when the model put the person
    // there instead.
    std::string who = !to.empty() ? to : text_field(request, "sender");
    auto address = _resolve_addr(conn, who);
    if (!address)
        return "I couldn't find an email address for '" + h(to) +
               "' in your mail history — give me the address: <i>email " + std::string(kExampleAddress) +
               " about …</i>";
    std::string body(core::trim(text_field(request, "body")));
    if (body.empty()) return std::string(kNoBody);
    auto account = _best_account_for(conn, *address);
    if (!account) return std::string(kNoAccount);
    std::string subject(core::trim(text_field(request, "subject")));
    // Nothing is sent here. The draft replaces any earlier pending send and waits in memory for
    // the user's "yes". The fields are kind, msg_id (unused for Compose), account, to, subject and
    // body.
    assistant::set_pending({assistant::PendingSend::Kind::Compose, 0, *account, *address, subject, body});
    return std::string(assistant::kReadyToSend) + "\nTo: " + h(*address) +
           "\nSubject: " + h(subject.empty() ? "(no subject)" : subject) + "\nFrom: <i>" + h(*account) +
           "</i>\n\n" + h(body) + "\n\n" + std::string(assistant::kSendItQuestion);
}

Handler handler_for(std::string_view intent) {
    // "help" and any intent not in this table give nullptr, so the caller must check before
    // calling.
    static const std::map<std::string_view, Handler> handlers = {
        {"urgent", handle_urgent},       {"report", handle_report},     {"search", handle_search},
        {"summarize", handle_summarize}, {"calendar", handle_calendar}, {"waiting", handle_waiting},
        {"compose", handle_compose},
    };
    auto it = handlers.find(intent);
    return it == handlers.end() ? nullptr : it->second;
}

}  // namespace ostrel::intents
