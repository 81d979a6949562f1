// Senders and the unsubscribe center: sender statistics, the candidates with
// the user's decision and whether they keep mailing after an unsubscribe,
// one-click unsubscribe, recording a decision, and deleting all mail of a
// sender. Sweeps and deletions on the mailboxes belong to the sweep module.
#include <map>

#include "core/config.h"
#include "core/store.h"
#include "core/text.h"
#include "core/time.h"
#include "dashboard/api.h"
#include "dashboard/common.h"
#include "hygiene/backlog.h"
#include "hygiene/sweep.h"
#include "hygiene/unsubscribe.h"
#include "mail/sendmail/sendmail.h"

namespace ostrel::dashboard {

namespace {

constexpr std::string_view kBadDecision = "bad decision";
constexpr std::string_view kDecisionCarriedOut = "this decision was already carried out and cannot be undone";
constexpr std::string_view kDeleteDisabled =
    "delete actions are disabled — enable them in Settings › Digest & behavior first";
constexpr long long kCandidateLimit = 100;
// Row cap for /api/senders, bound as a query parameter.
constexpr long long kSenderLimit = 300;

using Key = std::pair<std::string, std::string>;  // account, sender address as stored

// An empty or absent account lists all accounts.
Reply senders(Request& req) {
    const std::string account = req.text("account");
    const std::string cols =
        "SELECT account, sender_addr, sender_domain, cnt, unread, classification, total_size, last_date "
        "FROM sender_stats ";
    if (account.empty())
        return json_reply(q(cols + "ORDER BY cnt DESC LIMIT ?", {kSenderLimit}));
    return json_reply(q(cols + "WHERE account = ? ORDER BY cnt DESC LIMIT ?", {account, kSenderLimit}));
}

// Loads every decision and every sender_stats row with a link or sample subjects into maps keyed
// by (account, sender address as stored). Each of the at most 100 candidates from
// backlog::unsub_candidates is then joined to them by exact key.
Reply candidates(Request&) {
    auto conn = core::db();
    struct DecisionRow {
        std::string decision;
        std::optional<std::string> decided_at, executed_at;
    };
    std::map<Key, DecisionRow> decisions;
    {
        auto st = conn.prepare("SELECT account, sender_addr, decision, decided_at, executed_at FROM unsub_decisions");
        while (st.step())
            decisions[{st.text(0), st.text(1)}] = {st.text(2), st.opt_text(3), st.opt_text(4)};
    }
    std::map<Key, std::pair<std::string, std::string>> stats;  // list_unsubscribe, sample_subjects
    {
        // COALESCE turns NULL into "", so below an empty string means no value.
        auto st = conn.prepare(
            "SELECT account, sender_addr, COALESCE(list_unsubscribe, ''), COALESCE(sample_subjects, '') "
            "FROM sender_stats WHERE (list_unsubscribe IS NOT NULL AND list_unsubscribe <> '') OR "
            "(sample_subjects IS NOT NULL AND sample_subjects <> '')");
        while (st.step()) stats[{st.text(0), st.text(1)}] = {st.text(2), st.text(3)};
    }
    Json out = Json::array();
    for (const auto& c : backlog::unsub_candidates(conn, kCandidateLimit)) {
        const Key key{c.account, c.sender_addr};
        Json row = {{"account", c.account},  {"sender_addr", c.sender_addr}, {"cnt", c.cnt},
                    {"unread", c.unread},    {"classification", c.classification},
                    {"total_size", c.total_size}};
        auto d = decisions.find(key);
        row["decision"] = d == decisions.end() ? Json(nullptr) : Json(d->second.decision);
        // True only when the decision has an executed_at.
        row["decision_done"] = d != decisions.end() && d->second.executed_at.has_value();
        auto s = stats.find(key);
        auto link = s == stats.end() || s->second.first.empty()
                        ? std::nullopt
                        : hygiene::extract_http_link(s->second.first);
        row["unsub_link"] = link ? Json(*link) : Json(nullptr);
        long long violations = 0;
        // Violations are counted only after an unsubscribe_opened decision with a parsable
        // decided_at: mail from the sender, matched case-insensitively, dated after decided_at
        // plus sweep::GRACE_DAYS days (86400 seconds each). Otherwise the count is 0.
        if (d != decisions.end() && d->second.decision == "unsubscribe_opened" && d->second.decided_at) {
            if (auto decided = core::parse_utc(*d->second.decided_at)) {
                std::string grace = core::utc_text(*decided + sweep::GRACE_DAYS * 86400LL);
                violations = conn.query_int("SELECT COUNT(*) FROM messages WHERE account = ? AND "
                                            "lower(from_addr) = lower(?) AND date_utc > ?",
                                            c.account, c.sender_addr, grace)
                                 .value_or(0);
            }
        }
        row["violations"] = violations;
        // Sample subjects help the user recognise the sender.
        Json samples = Json::array();
        if (s != stats.end() && !s->second.second.empty()) {
            // Unparsable or non-array sample text leaves an empty array.
            Json parsed = Json::parse(s->second.second, nullptr, false);
            if (parsed.is_array()) samples = parsed;
        }
        row["sample_subjects"] = samples;
        out.push_back(row);
    }
    return json_reply(out);
}

Reply one_click(Request& req) {
    // The connection lives only inside this lambda, so it is closed before the HTTP request below
    // is made. A missing sender_stats row yields nullopt.
    auto header = [&]() -> std::optional<std::string> {
        auto conn = core::db();
        return conn.query_text("SELECT list_unsubscribe FROM sender_stats WHERE account = ? AND sender_addr = ?",
                               req.text("account"), req.text("sender_addr"));
    }();
    auto link = hygiene::extract_http_link(header);
    if (!link) return json_reply(fail(std::string(hygiene::kNoUnsubscribeUrl)));
    auto result = hygiene::one_click(*link);
    if (!result.ok) return json_reply(fail(result.error));
    return json_reply(ok({{"status", result.status}}));
}

// Refused unless organize.enable_delete is set. The loop keeps the last account with a matching
// name.
Reply delete_all(Request& req) {
    if (!core::setting_bool(core::settings(), "organize.enable_delete"))
        return json_reply(fail(std::string(kDeleteDisabled)));
    const std::string name = req.text("account");
    std::optional<core::Account> account;
    for (auto& a : core::accounts())
        if (a.name == name) account = a;
    if (!account) return json_reply(fail(sendmail::account_not_configured(name)));
    auto conn = core::db();
    // A server that cannot be reached is an exception: the request ends with 500.
    return json_reply(sweep::delete_sender(conn, *account, req.text("sender_addr")).to_json());
}

// Collects the unsubscribe_opened pairs first, then counts each sender's stored mail with
// case-insensitive address matching. The count covers all stored mail, not only mail after the
// decision.
Reply unsubscribed_summary(Request&) {
    auto conn = core::db();
    long long senders = 0, messages = 0;
    std::vector<Key> rows;
    {
        auto st = conn.prepare("SELECT account, sender_addr FROM unsub_decisions WHERE decision = 'unsubscribe_opened'");
        while (st.step()) rows.emplace_back(st.text(0), st.text(1));
    }
    for (const auto& [account, sender] : rows) {
        ++senders;
        messages += conn.query_int("SELECT COUNT(*) FROM messages WHERE account = ? AND lower(from_addr) = lower(?)",
                                   account, sender)
                        .value_or(0);
    }
    return json_reply({{"senders", senders}, {"messages", messages}});
}

// A null decision undoes the record unless it was carried out. Any other value must be one of the
// three names; it is upserted with decided_at reset to now, while the upsert leaves executed_at as
// it was.
Reply decide(Request& req) {
    auto conn = core::db();
    if (req.body.at("decision").is_null()) {
        // Forgets a decision (undo of a first one). One already carried out stays on
        // record: without it the sweep would run again and the delete would be forgotten.
        const std::string account = req.text("account"), sender = req.text("sender_addr");
        if (conn.query_int("SELECT COUNT(*) FROM unsub_decisions WHERE account = ? AND sender_addr = ? AND "
                           "executed_at IS NOT NULL",
                           account, sender)
                .value_or(0) > 0)
            return json_reply(fail(std::string(kDecisionCarriedOut)));
        conn.run("DELETE FROM unsub_decisions WHERE account = ? AND sender_addr = ?", account, sender);
        return json_reply(ok());
    }
    const std::string decision = req.text("decision");
    if (decision != "unsubscribe_opened" && decision != "sweep" && decision != "keep")
        return json_reply(fail(std::string(kBadDecision)));
    conn.run(
        "INSERT INTO unsub_decisions(account, sender_addr, decision, decided_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(account, sender_addr) DO UPDATE SET decision = ?3, decided_at = ?4",
        req.text("account"), req.text("sender_addr"), decision, core::utcnow());
    return json_reply(ok());
}

}  // namespace

void add_sender_routes(std::vector<Route>& r) {
    // Shared by the one-click and delete routes, since both take the same account and sender pair.
    const std::vector<Field> one_click_in = {{"account", FieldType::text, true}, {"sender_addr", FieldType::text, true}};
    r.push_back({"GET", "/api/senders", "Sender statistics, largest first (at most 300)", {},
                 {{"account", FieldType::text, false, "", "only this account"}}, BodyKind::none, {}, {}, senders});
    r.push_back({"GET", "/api/unsub", "Unsubscribe candidates with decision, link, violations and sample subjects",
                 {}, {}, BodyKind::none, {}, {}, candidates});
    r.push_back({"POST", "/api/unsub/oneclick", "One-click unsubscribe (RFC 8058) to the sender's web address", {},
                 {}, BodyKind::json, "OneClickIn", one_click_in, one_click});
    r.push_back({"POST", "/api/unsub/delete", "Moves all mail of the sender to the account's Trash (opt-in)", {}, {},
                 BodyKind::json, "OneClickIn", one_click_in, delete_all});
    r.push_back({"GET", "/api/unsub/unsubscribed_summary", "Unsubscribed senders and their stored messages", {}, {},
                 BodyKind::none, {}, {}, unsubscribed_summary});
    // The decision field is required but may be null; decide reads it with at() and branches on
    // null.
    r.push_back({"POST", "/api/unsub/decision",
                 "Records unsubscribe_opened, sweep or keep for a sender; null forgets a decision not yet carried out",
                 {}, {}, BodyKind::json, "Decision",
                 {{"account", FieldType::text, true},
                  {"sender_addr", FieldType::text, true},
                  {"decision", FieldType::text_or_null, true, nullptr,
                   "unsubscribe_opened, sweep or keep; null removes the decision (undo)"}},
                 decide});
}

}  // namespace ostrel::dashboard
