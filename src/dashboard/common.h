// Helpers shared by the endpoint groups: the account map, webmail links and
// the age limit of the needs-attention queue.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/config.h"
#include "dashboard/api.h"

namespace ostrel::dashboard {

// The answer of the draft endpoints when the model gives nothing usable.
inline constexpr std::string_view kNoDraft = "the AI did not return a draft — check AI settings";
// A message whose account is in no configuration.
inline constexpr std::string_view kAccountNotConfigured = "account not configured";

// UTF-8 bytes with everything but ASCII letters, digits and "_.-~/" as %XX.
std::string percent_encode(std::string_view text);

// Every account of accounts.yaml by name, disabled ones included.
std::map<std::string, core::Account> account_map();

// A best-effort link that opens the message (or at least the mailbox) in the
// provider's web client; null when there is no account or no known client.
Json webmail_url(const core::Account* account, const std::string& message_id, const std::string& subject);

// Sets "open_url" on every row from its account, message_id and subject.
void add_open_urls(Json& rows);

// The triage decision record of a row's "decision" column, or null.
Json decision_of(const Json& row);
// Replaces each row's "decision" column by its short "why" chip text (null without a record).
void add_why(Json& rows);

// attention.max_age_days as a whole number of days >= 0 (60 when it is not a number).
long long attention_max_age();

// Read-modify-write of settings.yaml: sets section.key, every other key written back unchanged.
void save_setting(const std::string& section, const std::string& key, const Json& value);

}  // namespace ostrel::dashboard
