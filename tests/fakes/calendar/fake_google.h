// Google's OAuth 2.0 token endpoint and Calendar API v3 on 127.0.0.1, for
// tests of the calendar sync (point OSTREL_GOOGLE_URL at base_url()):
//   POST /token                                  authorization_code and refresh_token grants
//   GET  /calendar/v3/users/me/calendarList      paged by maxResults / pageToken
//   GET  /calendar/v3/calendars/{id}/events      paged likewise, nextPageToken while more
// Answers and errors have the service's shapes: 400 {"error":"invalid_grant",
// "error_description":...} for a revoked refresh token, 401 {"error":{"code":401,
// "status":"UNAUTHENTICATED",...}} for an access token it does not know.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/calendar/http_fake.h"

namespace testfakes {

class FakeGoogle : public HttpFake {
  public:
    using Json = nlohmann::ordered_json;
    FakeGoogle();

    // The refresh token the token endpoint accepts, and the code it exchanges for it.
    void set_refresh_token(std::string token) { refresh_token_ = std::move(token); }
    void set_auth_code(std::string code) { auth_code_ = std::move(code); }
    // Refreshes are refused from now on (the user revoked the access).
    void revoke();
    // Every access token issued so far stops working (401).
    void expire_access_tokens();
    // Largest page of the calendar list, whatever the client asks (the service's default is 100).
    void set_list_page_size(std::size_t n) { list_page_size_ = n; }

    void add_calendar(std::string id);
    // `event` is an Event resource (id, status, summary, start, end, ...).
    void add_event(const std::string& calendar_id, Json event);
    void clear_events();

  private:
    struct Calendar {
        std::string id;
        std::vector<Json> events;
    };
    std::string refresh_token_ = "1//refresh-google";
    std::string auth_code_ = "4/auth-code";
    bool revoked_ = false;
    std::vector<std::string> access_tokens_;
    std::size_t list_page_size_ = 100;
    std::vector<Calendar> calendars_;
};

}  // namespace testfakes
