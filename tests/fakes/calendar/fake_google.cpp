/*
 * Serves the Google endpoints described in the header from handlers on the shared HttpFake server,
 * and calls start() only after every route is registered. Every handler and every mutator takes
 * mu_, because handlers run on the server thread while the test thread changes tokens, calendars
 * and events. The token endpoint fills access_tokens_, and both calendar routes accept only a
 * Bearer token found there, so expire_access_tokens and revoke drive the client into its 401 and
 * invalid_grant paths. Both list routes page through page_of.
 */
#include "fakes/calendar/fake_google.h"

#include <httplib.h>

#include <algorithm>

namespace testfakes {
namespace {

using Json = nlohmann::ordered_json;

void send(httplib::Response& res, int status, const Json& body) {
    HttpFake::send_json(res, status, body.dump());
}

// Builds the Calendar API's nested error object; the single errors entry gets reason "authError"
// for code 401 and "notFound" for any other code.
Json api_error(int code, const std::string& status, const std::string& message) {
    return Json{
        {"error", Json{{"code", code},
                       {"message", message},
                       {"errors", Json::array({Json{{"message", message},
                                                    {"domain", "global"},
                                                    {"reason", code == 401 ? "authError" : "notFound"}}})},
                       {"status", status}}}};
}

// One page of `all`: offset from pageToken ("p<offset>"), size from maxResults.
Json page_of(const std::vector<Json>& all, const httplib::Request& req, std::size_t default_size,
             std::size_t max_size, Json page) {
    // pageToken is "p" followed by a decimal offset, so substr(1) drops the letter, and a missing
    // token starts at 0. Example: 5 entries with maxResults=2 give items 0-1 and "p2"; "p2" gives
    // 2-3 and "p4"; "p4" gives item 4 and no token, since 4+2 is not below 5.
    std::size_t offset = 0, size = default_size;
    if (req.has_param("pageToken")) offset = std::stoul(req.get_param_value("pageToken").substr(1));
    if (req.has_param("maxResults")) size = std::stoul(req.get_param_value("maxResults"));
    // maxResults never raises a page above max_size; for the calendar list that is
    // list_page_size_, so a test can force paging even when the client asks for 100.
    size = std::min(size, max_size);
    Json items = Json::array();
    for (std::size_t i = offset; i < all.size() && i < offset + size; ++i) items.push_back(all[i]);
    // nextPageToken is set only while entries remain past this page; items is written even when
    // empty.
    if (offset + size < all.size()) page["nextPageToken"] = "p" + std::to_string(offset + size);
    page["items"] = items;
    return page;
}

}  // namespace

FakeGoogle::FakeGoogle() {
    server().Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        // record also parses the form body, so r.param sees the POSTed fields; it runs under mu_
        // because it appends to the shared request log.
        auto r = record(req);
        const std::string grant = r.param("grant_type");
        auto invalid_grant = [&](const std::string& why) {
            send(res, 400, Json{{"error", "invalid_grant"}, {"error_description", why}});
        };
        // Client credentials are checked before the grant type, so a request missing either gets
        // invalid_client whatever grant it names.
        if (r.param("client_id").empty() || r.param("client_secret").empty()) {
            send(res, 401,
                 Json{{"error", "invalid_client"}, {"error_description", "The OAuth client was not found."}});
            return;
        }
        Json answer;
        if (grant == "authorization_code") {
            // The exchange needs both the configured code and this exact redirect_uri; a mismatch
            // in either is the same 400 invalid_grant.
            if (r.param("code") != auth_code_ || r.param("redirect_uri") != "http://localhost:18931")
                return invalid_grant("Bad Request");
            // Only this grant returns the refresh token; a refresh answer carries just a new
            // access token, since `answer` stays empty and the merge below adds nothing.
            answer["refresh_token"] = refresh_token_;
        } else if (grant == "refresh_token") {
            if (revoked_ || r.param("refresh_token") != refresh_token_)
                return invalid_grant("Token has been expired or revoked.");
        } else {
            send(res, 400,
                 Json{{"error", "unsupported_grant_type"},
                      {"error_description", "Invalid grant_type: " + grant}});
            return;
        }
        // Tokens are numbered by how many were issued: the first is "ya29.fake-1". Once
        // expire_access_tokens turns it into "ya29.fake-1-expired", the client's copy no longer
        // matches and the next refresh issues "ya29.fake-2".
        std::string token = "ya29.fake-" + std::to_string(access_tokens_.size() + 1);
        access_tokens_.push_back(token);
        Json out{{"access_token", token},
                 {"expires_in", 3599},
                 {"scope", "https://www.googleapis.com/auth/calendar.readonly"},
                 {"token_type", "Bearer"}};
        for (auto& [k, v] : answer.items()) out[k] = v;
        send(res, 200, out);
    });

    // The header must start with "Bearer " and the rest, from index 7, must equal an issued token.
    // On failure it writes the 401 itself, so callers only return. It reads access_tokens_, so
    // both callers run it with mu_ held.
    auto authorised = [this](const httplib::Request& req, httplib::Response& res) {
        std::string auth = req.get_header_value("Authorization");
        bool ok = auth.rfind("Bearer ", 0) == 0 && std::find(access_tokens_.begin(), access_tokens_.end(),
                                                             auth.substr(7)) != access_tokens_.end();
        if (!ok)
            send(res, 401,
                 api_error(401, "UNAUTHENTICATED",
                           "Request had invalid authentication credentials. Expected OAuth 2 access token, "
                           "login cookie or other valid authentication credential."));
        return ok;
    };

    server().Get("/calendar/v3/users/me/calendarList",
                 [this, authorised](const httplib::Request& req, httplib::Response& res) {
                     std::lock_guard lock(mu_);
                     // Recorded before the auth check, so rejected requests also appear in
                     // requests().
                     record(req);
                     if (!authorised(req, res)) return;
                     std::vector<Json> entries;
                     for (const auto& c : calendars_)
                         entries.push_back(Json{{"kind", "calendar#calendarListEntry"},
                                                {"id", c.id},
                                                {"summary", c.id},
                                                {"timeZone", "Europe/Berlin"},
                                                {"accessRole", "owner"}});
                     send(res, 200,
                          page_of(entries, req, 100, list_page_size_,
                                  Json{{"kind", "calendar#calendarList"}, {"etag", "\"p33k\""}}));
                 });

    server().Get(R"(/calendar/v3/calendars/(.+)/events)", [this, authorised](const httplib::Request& req,
                                                                             httplib::Response& res) {
        std::lock_guard lock(mu_);
        record(req);
        if (!authorised(req, res)) return;
        std::string id = req.matches[1];
        auto it =
            std::find_if(calendars_.begin(), calendars_.end(), [&](const Calendar& c) { return c.id == id; });
        // An unknown calendar gets 404 before the query parameters are checked.
        if (it == calendars_.end()) return send(res, 404, api_error(404, "NOT_FOUND", "Not Found"));
        // Only the query shape the sync is expected to send is accepted: a time window plus
        // singleEvents=true and orderBy=startTime; anything else is a 400.
        if (!req.has_param("timeMin") || !req.has_param("timeMax") ||
            req.get_param_value("singleEvents") != "true" || req.get_param_value("orderBy") != "startTime")
            return send(res, 400, api_error(400, "INVALID_ARGUMENT", "Invalid request for this test fake"));
        // Events page at 250 by default and at most 2500, in the order add_event stored them.
        send(res, 200,
             page_of(it->events, req, 250, 2500,
                     Json{{"kind", "calendar#events"},
                          {"summary", id},
                          {"timeZone", "Europe/Berlin"},
                          {"accessRole", "owner"}}));
    });
    start();
}

void FakeGoogle::revoke() {
    std::lock_guard lock(mu_);
    revoked_ = true;
}

// Suffixing instead of clearing keeps the count, so later tokens are numbered past the dead ones
// and never match them.
void FakeGoogle::expire_access_tokens() {
    std::lock_guard lock(mu_);
    for (auto& t : access_tokens_) t += "-expired";
}

void FakeGoogle::add_calendar(std::string id) {
    std::lock_guard lock(mu_);
    calendars_.push_back(Calendar{std::move(id), {}});
}

// An id that matches no calendar leaves the event unstored; a calendar id added twice receives the
// event once per match.
void FakeGoogle::add_event(const std::string& calendar_id, Json event) {
    std::lock_guard lock(mu_);
    for (auto& c : calendars_)
        if (c.id == calendar_id) {
            event["kind"] = "calendar#event";
            c.events.push_back(std::move(event));
        }
}

void FakeGoogle::clear_events() {
    std::lock_guard lock(mu_);
    for (auto& c : calendars_) c.events.clear();
}

}  // namespace testfakes
