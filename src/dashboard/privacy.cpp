// Trust: why each message alerted or not (the triage decision record on the
// queue and in the reading pane) and what left this machine (the privacy
// ledger), with the privacy.local_only guarantee.
#include <algorithm>
#include <map>
#include <tuple>

#include "core/env.h"
#include "core/store.h"
#include "core/text.h"
#include "dashboard/common.h"
#include "net/http.h"
#include "triage/brain/brain.h"

namespace ostrel::dashboard {

namespace {

// The window includes today, so the query starts 29 days back: 30 calendar days inclusive.
constexpr long long kLedgerDays = 30;

// An absent variable and one holding only whitespace both count as unset.
bool env_set(const char* name) {
    auto value = core::env_value(name);
    return value && !core::trim(*value).empty();
}

// Reports per-day ledger rows and per-(service, host) totals, plus whether the model URL is local
// and whether a Telegram token is set. stayed_local holds only when the model is local, Telegram
// is off and no ledger row in the window is non-local.
Reply ledger(Request&) {
    const Json settings = core::settings();
    const std::string base = core::setting_text(settings, "llm.base_url");
    const auto target = net::url_target(base);
    const bool model_local = net::is_local_url(base);
    const bool telegram_on = env_set("TELEGRAM_BOT_TOKEN") || env_set("TELEGRAM_ASSISTANT_TOKEN");

    auto conn = core::db();
    // The result is a 'YYYY-MM-DD' day string, compared textually with the ledger's day column.
    const std::string since =
        conn.query_text("SELECT strftime('%Y-%m-%d', 'now', ?)", "-" + std::to_string(kLedgerDays - 1) + " days")
            .value_or("");
    Json days = rows(conn,
                     "SELECT day, service, host, local, requests, bytes_sent, bytes_received, prompt_tokens, "
                     "completion_tokens, messages FROM ledger WHERE day >= ? ORDER BY day, service, host",
                     {since});
    conn.close();

    // One table row per service and host over the whole window.
    using Key = std::tuple<std::string, std::string>;
    std::map<Key, Json> totals;
    bool anything_left = false;
    for (const Json& d : days) {
        Key key{d.value("service", ""), d.value("host", "")};
        Json& t = totals[key];
        if (t.is_null()) {
            t = {{"service", std::get<0>(key)}, {"host", std::get<1>(key)}, {"local", false}, {"requests", 0},
                 {"bytes_sent", 0}, {"bytes_received", 0}, {"prompt_tokens", 0}, {"completion_tokens", 0},
                 {"messages", 0}};
        }
        // Rows arrive ordered by day, so local ends up as the value of the latest day for that
        // service and host.
        t["local"] = d.at("local").get<long long>() != 0;
        for (const char* field : {"requests", "bytes_sent", "bytes_received", "prompt_tokens", "completion_tokens",
                                  "messages"})
            t[field] = t[field].get<long long>() + d.at(field).get<long long>();
        // Checked right after this row's value is assigned, so any single non-local row sets the
        // flag.
        if (!t["local"].get<bool>()) anything_left = true;
    }
    Json services = Json::array();
    for (auto& [key, t] : totals) services.push_back(t);
    // Sorted by request count, descending; being stable, ties keep the map's (service, host)
    // order.
    std::stable_sort(services.begin(), services.end(), [](const Json& a, const Json& b) {
        return a.at("requests").get<long long>() > b.at("requests").get<long long>();
    });
    return json_reply({{"days", days},
                       {"services", services},
                       {"since", since},
                       {"local_only", core::setting_bool(settings, "privacy.local_only")},
                       {"model", {{"host", target ? target->host : base}, {"local", model_local}}},
                       {"telegram", telegram_on},
                       {"stayed_local", model_local && !telegram_on && !anything_left}});
}

}  // namespace

// Parsing without exceptions turns malformed text into a discarded value that is not an object, so
// a missing, non-string or unparsable decision all give null.
Json decision_of(const Json& row) {
    if (!row.contains("decision") || !row.at("decision").is_string()) return nullptr;
    Json record = Json::parse(row.at("decision").get<std::string>(), nullptr, false);
    return record.is_object() ? record : Json(nullptr);
}

// Every row gets a why field, null when it has no usable record, and the raw decision column is
// removed from the reply.
void add_why(Json& list) {
    for (Json& row : list) {
        Json record = decision_of(row);
        row["why"] = record.is_null() ? Json(nullptr) : Json(brain::why_chip(record));
        row.erase("decision");
    }
}

void add_privacy_routes(std::vector<Route>& r) {
    r.push_back({"GET", "/api/privacy/ledger",
                 "What left this machine in the last 30 days: per day and per service, with the local-only state",
                 {}, {}, BodyKind::none, {}, {}, ledger});
}

}  // namespace ostrel::dashboard
