// Calendar sync: events of the user's Google and Microsoft calendars copied
// into the `events` table beside the invitations harvested from mail, each
// row tagged with its source ("gcal", "mscal"). Read-only on the calendars.
//
// A connection is one token file DATA_DIR/caltokens/<name>.tok ("google-…" or
// "ms-…"): the token endpoint's JSON answer plus "_exp" (expiry, seconds since
// the epoch), passed whole through the per-user protection (raw bytes).
//
// Hosts are the real public ones; OSTREL_GOOGLE_URL and OSTREL_MICROSOFT_URL
// each replace every host of that provider by one base address (tests point
// them at local fakes).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "core/yaml.h"

namespace ostrel::calsync {

inline constexpr const char* kGoogleUrlEnv = "OSTREL_GOOGLE_URL";
inline constexpr const char* kMicrosoftUrlEnv = "OSTREL_MICROSOFT_URL";

inline constexpr int GOOGLE_REDIRECT_PORT = 18931;
inline constexpr const char* GOOGLE_REDIRECT_URI = "http://localhost:18931";
inline constexpr const char* GOOGLE_SCOPE = "https://www.googleapis.com/auth/calendar.readonly";
inline constexpr const char* MS_SCOPE = "Calendars.Read offline_access";
inline constexpr int PAST_DAYS = 7;
inline constexpr int FUTURE_DAYS = 60;

// Provider base addresses (override or default), without a trailing "/".
struct Hosts {
    std::string google_auth;   // authorisation page
    std::string google_token;  // token endpoint
    std::string google_api;    // Calendar API v3
    std::string ms_login;      // identity platform
    std::string ms_graph;      // Graph
};
Hosts hosts();

struct Keys {
    std::string google_id;
    std::string google_secret;
    std::string ms_id;
};
Keys _keys();

// Throws std::invalid_argument for a name that is not a plain file name.
std::filesystem::path _token_path(const std::string& name);
void save_token(const std::string& name, const core::Json& record);
std::optional<core::Json> load_token(const std::string& name);
// Connection names (token file names without ".tok"), sorted.
std::vector<std::string> connected();

std::string google_auth_url(const std::string& account_name, const std::string& state);
// Runs the one-shot loopback listener on 127.0.0.1:port until a request
// carrying `state` arrives (its `code`, or nothing when the user refused) or
// the time-out passes. Throws std::runtime_error when the port is taken.
std::optional<std::string> google_wait_for_code(const std::string& state,
                                                std::chrono::seconds timeout = std::chrono::seconds(300),
                                                int port = GOOGLE_REDIRECT_PORT);
// Throws std::runtime_error (error_description, or the answer's start).
core::Json google_exchange(const std::string& code);

std::optional<std::string> google_access_token(const std::string& name);
std::optional<std::string> ms_access_token(const std::string& name);

// Throws std::runtime_error when the answer has no device_code.
core::Json ms_device_start();
// `interval` between polls grows by 5 s on every slow_down, as the device
// flow requires.
bool ms_device_poll(const std::string& device_code, const std::string& name,
                    std::chrono::seconds timeout = std::chrono::seconds(600),
                    std::chrono::milliseconds interval = std::chrono::seconds(6));

// Both follow the services' paging and write (then commit) once at the end;
// they return the number of events written. Transport errors and answers
// that are not JSON throw std::runtime_error.
int sync_google(sql::Db& conn, const std::string& name);
int sync_ms(sql::Db& conn, const std::string& name);

void _upsert(sql::Db& conn, const std::string& account, const std::string& uid, const std::string& summary,
             const std::string& dtstart, const std::string& dtend, const std::string& location,
             const std::string& organizer);

int sync_all(sql::Db& conn);
void run_if_due(sql::Db& conn, int every_minutes = 60);

// The `calsync` job: prints "synced <n> event(s)".
int main();

}  // namespace ostrel::calsync
