// Home view: overview counters, the needs-attention queue and its age
// setting, waiting-on-them, the account list; and the account helpers the
// other endpoint groups share (account map, webmail links).
#include <cmath>

#include "core/config.h"
#include "core/store.h"
#include "core/text.h"
#include "net/http.h"
#include "dashboard/api.h"
#include "dashboard/common.h"
#include "dashboard/queries.h"
#include "dashboard/read_cache.h"
#include "telegram/digest/digest.h"

namespace ostrel::dashboard {

// Every link parameter that webmail_url builds goes through here, with "/" passed as the second
// argument of net::url_encode.
std::string percent_encode(std::string_view text) { return net::url_encode(text, "/"); }

// Accounts keyed by name, built afresh on each call; emplace does not overwrite, so if two
// accounts share a name the first one listed wins.
std::map<std::string, core::Account> account_map() {
    std::map<std::string, core::Account> out;
    for (auto& a : core::accounts(false)) out.emplace(a.name, a);
    return out;
}

// Picks a provider by substring of the lower-cased host, or else by email domain or proxy auth;
// returns JSON null when there is no account or no provider matches. Gmail gets a search by
// Message-ID, Yahoo a search by subject, and the others only their mailbox start page.
Json webmail_url(const core::Account* account, const std::string& message_id, const std::string& subject) {
    if (!account) return nullptr;
    const std::string host = core::to_lower(account->host);
    const std::string email = account->email;
    const std::string domain = core::to_lower(email.substr(email.rfind('@') == std::string::npos ? email.size()
                                                                                                  : email.rfind('@') + 1));
    std::string mid = message_id;
    while (!mid.empty() && (mid.front() == '<' || mid.front() == '>')) mid.erase(0, 1);
    while (!mid.empty() && (mid.back() == '<' || mid.back() == '>')) mid.pop_back();
    if (host.find("gmail") != std::string::npos) {
        std::string url = "https://mail.google.com/mail/?authuser=" + percent_encode(email);
        // Without a Message-ID the link still selects the account through authuser and just opens
        // the mailbox.
        if (!mid.empty()) url += "#search/rfc822msgid:" + percent_encode(mid);
        return url;
    }
    if (host.find("yahoo") != std::string::npos) return "https://mail.yahoo.com/d/search/keyword=" + percent_encode(subject);
    if (host.find("titan") != std::string::npos) return "https://app.titan.email/";
    // Proxy-authenticated accounts get the Outlook link whatever their domain.
    if (domain == "outlook.com" || domain == "hotmail.com" || domain == "live.com" || domain == "msn.com" ||
        account->auth == "proxy")
        return "https://outlook.live.com/mail/0/";
    return nullptr;
}

// Builds the account map once per list rather than once per row. A row whose account is unknown
// gets open_url null, and a missing or non-string message_id or subject counts as empty.
void add_open_urls(Json& list) {
    const auto accounts = account_map();
    for (auto& row : list) {
        auto it = accounts.find(row.value("account", ""));
        const auto text = [&](const char* key) {
            return row.contains(key) && row[key].is_string() ? row[key].get<std::string>() : std::string();
        };
        row["open_url"] = webmail_url(it == accounts.end() ? nullptr : &it->second, text("message_id"), text("subject"));
    }
}

// Reads settings attention.max_age_days and falls back to 60 whenever the path is absent or the
// value is unusable. An integer is taken as is, a finite float is truncated (7.9 gives 7), and a
// string must parse completely after trimming ("14" gives 14, "14d" gives 60). Negatives become 0,
// which attention() treats as no limit.
long long attention_max_age() {
    const Json s = core::settings();
    const Json* v = &s;
    // Walks the two keys; a missing key or a non-object on the way returns the default.
    for (const char* key : {"attention", "max_age_days"}) {
        if (!v->is_object() || !v->contains(key)) return 60;
        v = &(*v)[key];
    }
    long long days = 60;
    if (v->is_number_integer()) {
        days = v->get<long long>();
    } else if (v->is_number_float() && std::isfinite(v->get<double>())) {
        days = static_cast<long long>(v->get<double>());
    } else if (v->is_string()) {
        try {
            std::size_t used = 0;
            const std::string t(core::trim(v->get<std::string>()));
            days = std::stoll(t, &used);
            // A string with trailing text after the number is rejected as a whole rather than
            // partly read.
            if (used != t.size()) return 60;
        } catch (const std::exception&) {
            return 60;
        }
    } else {
        return 60;
    }
    return days < 0 ? 0 : days;
}

// Read-modify-write of the whole settings.yaml. A non-object root or section is replaced by an
// empty object, and the other keys of the section are kept.
void save_setting(const std::string& section, const std::string& key, const Json& value) {
    Json file = core::load_yaml("settings.yaml");
    if (!file.is_object()) file = Json::object();
    if (!file.contains(section) || !file[section].is_object()) file[section] = Json::object();
    file[section][key] = value;
    core::save_yaml("settings.yaml", file);
}

namespace {

// Both 30-day queries take the same "-30 days" modifier. The noise query aggregates without GROUP
// BY, so it always yields exactly one row and at(0) holds.
Reply overview(Request&) {
    auto conn = core::db();
    const std::vector<Json> since = {"-30 days"};
    Json accounts = rows(conn, queries::kOverviewAccounts);
    Json by_day = rows(conn, queries::kOverviewByDay, since);
    Json noise = rows(conn, queries::kOverviewNoise, since);
    return json_reply({{"accounts", accounts}, {"by_day", by_day}, {"noise", noise.at(0)}});
}

// With an age limit, the floor is computed by SQLite's own clock in the stored timestamp form, so
// the comparison with date_utc is textual; for days = 60 the modifier is "-60 days". With 0, the
// unbounded query runs.
Reply attention(Request&) {
    const long long days = attention_max_age();
    auto conn = core::db();
    Json list;
    if (days > 0) {
        const std::string floor =
            conn.query_text("SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?)", "-" + std::to_string(days) + " days")
                .value_or("");
        list = rows(conn, queries::kAttentionSince, {floor});
    } else {
        list = rows(conn, queries::kAttentionAll);
    }
    // The connection is closed before the rows are decorated.
    conn.close();
    // add_open_urls reads message_id and subject, and add_why then replaces the decision column
    // with a why chip.
    add_open_urls(list);
    add_why(list);
    return json_reply(list);
}

// A missing or non-integer days field throws from at() or get(); a negative value is stored as 0,
// meaning no limit.
Reply set_max_age(Request& req) {
    const long long days = std::max<long long>(0, req.body.at("days").get<long long>());
    save_setting("attention", "max_age_days", days);
    return json_reply(ok({{"days", days}}));
}

Reply waiting(Request&) {
    // digest::waiting_on_them supplies at most 100 ids, and each one is re-read in full. An id
    // whose row is no longer found is skipped.
    const long long days = core::setting_int(core::settings(), "digest.waiting_on_them_days");
    auto conn = core::db();
    Json list = Json::array();
    for (const auto& r : digest::waiting_on_them(conn, days, 100)) {
        Json found = rows(conn, "SELECT * FROM messages WHERE id = ?", {r.id});
        if (!found.empty()) list.push_back(found.at(0));
    }
    conn.close();
    add_open_urls(list);
    add_why(list);
    return json_reply(list);
}

// Lists the accounts returned by core::accounts(true) with a display value taken from the raw
// accounts.yaml record of the same name. A string display is kept, a null one becomes "", and any
// other JSON is dumped as text (5 gives "5"). For duplicate names the first record wins.
Reply account_list(Request&) {
    // The raw records: a record without a display entry shows its name, an empty one stays empty.
    std::map<std::string, Json> raw;
    const Json file = core::load_yaml("accounts.yaml");
    if (file.is_object() && file.contains("accounts") && file["accounts"].is_array())
        for (const auto& rec : file["accounts"])
            if (rec.is_object() && rec.contains("name") && rec["name"].is_string())
                raw.emplace(rec["name"].get<std::string>(), rec);
    Json out = Json::array();
    for (const auto& a : core::accounts(true)) {
        Json display = a.name;
        auto it = raw.find(a.name);
        if (it != raw.end() && it->second.contains("display")) {
            const Json& d = it->second["display"];
            display = d.is_string() ? d : Json(d.is_null() ? std::string() : d.dump());
        }
        out.push_back({{"name", a.name}, {"display", display}});
    }
    return json_reply(out);
}

}  // namespace

// The overview, attention and waiting reads go through cached_read. A POST to max_age rewrites
// settings.yaml, and that changes the file stamp the cache watches, so the cached queue is
// recomputed.
void add_overview_routes(std::vector<Route>& r) {
    r.push_back({"GET", "/api/overview", "Counters per account, categories by day and the noise share of 30 days",
                 {}, {}, BodyKind::none, {}, {}, cached_read(overview)});
    r.push_back({"GET", "/api/attention", "The needs-attention queue (at most 400)", {}, {}, BodyKind::none, {}, {},
                 cached_read(attention)});
    r.push_back({"GET", "/api/attention/max_age", "Age limit of the queue in days", {}, {}, BodyKind::none, {}, {},
                 [](Request&) { return json_reply({{"days", attention_max_age()}}); }});
    r.push_back({"POST", "/api/attention/max_age", "Stores the age limit (negative means 0, 0 means no limit)", {},
                 {}, BodyKind::json, "AttentionAgeIn", {{"days", FieldType::integer, true}}, set_max_age});
    r.push_back({"GET", "/api/waiting", "Sent mail nobody has answered (at most 100)", {}, {}, BodyKind::none, {},
                 {}, cached_read(waiting)});
    r.push_back({"GET", "/api/accounts", "Enabled accounts with their display names", {}, {}, BodyKind::none, {},
                 {}, account_list});
}

}  // namespace ostrel::dashboard
