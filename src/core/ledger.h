// The privacy ledger: what left this machine, per day, service and host.
// Every client that talks to a service records each request at the one place
// it sends it. Only counts are kept, never content.
#pragma once

#include <string>

namespace ostrel::core::ledger {

// Service names as the dashboard shows them.
inline constexpr const char* kModel = "model";
inline constexpr const char* kTelegram = "telegram";
inline constexpr const char* kGoogle = "google calendar";
inline constexpr const char* kMicrosoft = "microsoft calendar";
inline constexpr const char* kUnsubscribe = "unsubscribe";
inline constexpr const char* kSmtp = "smtp";
inline constexpr const char* kUpdate = "update";

struct Entry {
    std::string service;
    std::string host;
    bool local = false;  // a loopback service: nothing left the machine
    long long bytes_sent = 0;
    long long bytes_received = 0;
    long long prompt_tokens = 0;
    long long completion_tokens = 0;
    long long messages = 0;  // messages whose text the request carried
};

// Adds one request to today's row (UTC day) of the store. Never throws: a
// store that does not exist yet is not created for it, and a failure is
// logged once per process.
void record(const Entry& entry);

}  // namespace ostrel::core::ledger
