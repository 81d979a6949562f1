/*
 * Serves the Microsoft endpoints described in the header: a device-code endpoint, a token endpoint
 * whose device-code answers come from a queue the test scripts, and a calendar view paged by $top
 * and $skip. Access tokens issued by the token endpoint go into access_tokens_, and the calendar
 * view accepts only those, so expire_access_tokens and revoke push the client into its 401 and
 * invalid_grant paths. Every handler and mutator holds mu_, since handlers run on the server
 * thread while tests change state; start() runs only after all routes exist.
 */
#include "fakes/calendar/fake_microsoft.h"

#include <httplib.h>

#include <algorithm>
#include <ctime>

namespace testfakes {
namespace {

using Json = nlohmann::ordered_json;

void send(httplib::Response& res, int status, const Json& body) {
    HttpFake::send_json(res, status, body.dump());
}

// The description gets trace and correlation lines appended, and error_codes and timestamp are the
// same whatever `error` is.
Json aad_error(const std::string& error, const std::string& description) {
    return Json{{"error", error},
                {"error_description", description + "\r\nTrace ID: 0000\r\nCorrelation ID: 0000"},
                {"error_codes", Json::array({70016})},
                {"timestamp", "2025-01-01 00:00:00Z"}};
}

// Graph's error shape, nested under "error" with a fixed innerError.
Json graph_error(const std::string& code, const std::string& message) {
    return Json{
        {"error", Json{{"code", code},
                       {"message", message},
                       {"innerError", Json{{"date", "2025-01-01T00:00:00"}, {"request-id", "0000"}}}}}};
}

// "YYYY-MM-DDTHH:MM:SS" in UTC shifted by `hours`, in Graph's 7-digit form.
std::string graph_time(const std::string& utc, int hours) {
    // Parses the UTC text, shifts it by whole hours and formats it back; timegm and gmtime_r both
    // treat the value as UTC, so the date rolls over. Example: "2025-03-10T23:30:00" with hours 2
    // gives "2025-03-11T01:30:00.0000000".
    std::tm tm{};
    strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    std::time_t t = timegm(&tm) + hours * 3600;
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.0000000", &tm);
    return buf;
}

}  // namespace

FakeMicrosoft::FakeMicrosoft() {
    server().Post("/common/oauth2/v2.0/devicecode",
                  [this](const httplib::Request& req, httplib::Response& res) {
                      std::lock_guard lock(mu_);
                      auto r = record(req);
                      // Only client_id is checked; each device_code differs because next_ counts
                      // the calls.
                      if (r.param("client_id").empty())
                          return send(res, 400,
                                      aad_error("invalid_request",
                                                "AADSTS900144: The request body must contain the "
                                                "following parameter: 'client_id'."));
                      send(res, 200,
                           Json{{"user_code", "FAKE-CODE"},
                                {"device_code", "DAQABAAEAAAD-device-" + std::to_string(++next_)},
                                {"verification_uri", "https://microsoft.com/devicelogin"},
                                {"expires_in", 900},
                                {"interval", 5},
                                {"message",
                                 "To sign in, use a web browser to open the page "
                                 "https://microsoft.com/devicelogin and enter the code FAKE-CODE."}});
                  });

    server().Post("/common/oauth2/v2.0/token", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        auto r = record(req);
        const std::string grant = r.param("grant_type");
        // The posted device_code is not compared; each poll consumes the next scripted answer.
        // Example: a script of "authorization_pending", "slow_down", "ok" answers two 400s, then
        // tokens, then pending again once the queue is empty.
        if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
            std::string next = "authorization_pending";
            if (!device_answers_.empty()) {
                next = device_answers_.front();
                device_answers_.pop_front();
            }
            if (next == "authorization_pending")
                return send(res, 400,
                            aad_error(next,
                                      "AADSTS70016: OAuth 2.0 device flow error. Authorization is "
                                      "pending. Continue polling."));
            if (next == "slow_down") return send(res, 400, aad_error(next, "AADSTS70016: slow down."));
            if (next == "expired_token")
                return send(res, 400,
                            aad_error(next,
                                      "AADSTS70020: The provided value for the input parameter "
                                      "'device_code' is not valid. This device code has expired."));
            // Any other scripted string, such as "authorization_declined", becomes the error code
            // with a declined description; only "ok" falls through to issue tokens.
            if (next != "ok") return send(res, 400, aad_error(next, "AADSTS70000: The user declined."));
        } else if (grant == "refresh_token") {
            // After revoke(), even the current refresh token is refused.
            if (revoked_ || r.param("refresh_token") != refresh_token_)
                return send(res, 400,
                            aad_error("invalid_grant",
                                      "AADSTS70000: The provided grant has expired due "
                                      "to it being revoked."));
        } else {
            return send(res, 400,
                        aad_error("unsupported_grant_type", "AADSTS70003: unsupported grant type."));
        }
        // Numbering by count keeps tokens issued after expire_access_tokens distinct from the
        // suffixed old ones. Both successful grants return the current refresh_token_ alongside
        // the new access token.
        std::string token = "EwB4A8l6-fake-" + std::to_string(access_tokens_.size() + 1);
        access_tokens_.push_back(token);
        send(res, 200,
             Json{{"token_type", "Bearer"},
                  {"scope", "https://graph.microsoft.com/Calendars.Read"},
                  {"expires_in", 3599},
                  {"ext_expires_in", 3599},
                  {"access_token", token},
                  {"refresh_token", refresh_token_}});
    });

    server().Get("/v1.0/me/calendarview", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        record(req);
        // The text after "Bearer " must equal an issued token, else Graph's 401.
        std::string auth = req.get_header_value("Authorization");
        if (auth.rfind("Bearer ", 0) != 0 ||
            std::find(access_tokens_.begin(), access_tokens_.end(), auth.substr(7)) == access_tokens_.end())
            return send(
                res, 401,
                graph_error("InvalidAuthenticationToken", "Access token has expired or is not yet valid."));
        // The window must be present, but its values are not read: every stored event is eligible
        // whatever the window.
        if (!req.has_param("startDateTime") || !req.has_param("endDateTime"))
            return send(res, 400,
                        graph_error("ErrorInvalidParameters",
                                    "This request requires a time window specified by the query string "
                                    "parameters StartDateTime and EndDateTime."));
        // Only this exact header value switches to UTC; any other Prefer value gets the mailbox
        // zone.
        const bool utc = req.get_header_value("Prefer") == "outlook.timezone=\"UTC\"";
        std::size_t top = req.has_param("$top") ? std::stoul(req.get_param_value("$top")) : 10;
        std::size_t skip = req.has_param("$skip") ? std::stoul(req.get_param_value("$skip")) : 0;
        Json value = Json::array();
        for (std::size_t i = skip; i < events_.size() && i < skip + top; ++i) {
            const auto& e = events_[i];
            // Timed events move two hours into the mailbox zone unless UTC was asked for; all-day
            // events keep their clock time but still carry the mailbox zone's label. Example:
            // start_utc "2025-06-02T08:00:00" without the header becomes
            // "2025-06-02T10:00:00.0000000" in "W. Europe Standard Time".
            const int shift = utc || e.all_day ? 0 : 2;
            const std::string zone = utc ? "UTC" : "W. Europe Standard Time";
            // The etag carries the event's index, so it varies with position, not content.
            Json item{{"@odata.etag", "W/\"DwAAABYAAAA" + std::to_string(i) + "\""}, {"id", e.id}};
            // Empty subject and iCalUId leave their keys out; location and organizer are always
            // written, even when empty.
            if (!e.subject.empty()) item["subject"] = e.subject;
            item["start"] = Json{{"dateTime", graph_time(e.start_utc, shift)}, {"timeZone", zone}};
            item["end"] = Json{{"dateTime", graph_time(e.end_utc, shift)}, {"timeZone", zone}};
            item["location"] = Json{{"displayName", e.location}, {"locationType", "default"}};
            item["organizer"] = Json{{"emailAddress", Json{{"name", "Organizer"}, {"address", e.organizer}}}};
            if (!e.ical_uid.empty()) item["iCalUId"] = e.ical_uid;
            value.push_back(item);
        }
        Json body{{"@odata.context",
                   "https://graph.microsoft.com/v1.0/$metadata#users('me')/calendarView"
                   "(subject,start,end,location,organizer,iCalUId)"},
                  {"value", value}};
        // A next link exists only while events remain past this page. It repeats every query
        // parameter with $skip replaced, re-encoded, under the Host the client used. Example: 25
        // events with $top=10 give pages 0-9 and 10-19 linking $skip=10 and $skip=20, then 20-24
        // with no link.
        if (skip + top < events_.size()) {
            httplib::Params next(req.params.begin(), req.params.end());
            // erase drops every $skip entry before the new one goes in, so the link carries
            // exactly one.
            next.erase("$skip");
            next.emplace("$skip", std::to_string(skip + top));
            std::string query;
            for (const auto& [k, v] : next)
                query += (query.empty() ? "" : "&") + httplib::detail::encode_query_param(k) + "=" +
                         httplib::detail::encode_query_param(v);
            body["@odata.nextLink"] =
                "http://" + req.get_header_value("Host") + "/v1.0/me/calendarview?" + query;
        }
        send(res, 200, body);
    });
    start();
}

// Replaces any answers still unconsumed from an earlier script.
void FakeMicrosoft::script_device_answers(std::deque<std::string> answers) {
    std::lock_guard lock(mu_);
    device_answers_ = std::move(answers);
}

void FakeMicrosoft::revoke() {
    std::lock_guard lock(mu_);
    revoked_ = true;
}

void FakeMicrosoft::expire_access_tokens() {
    std::lock_guard lock(mu_);
    for (auto& t : access_tokens_) t += "-expired";
}

// Events are served in insertion order; the index is also their etag number and $skip position.
void FakeMicrosoft::add_event(Event event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
}

}  // namespace testfakes
