// Stored times: UTC text "YYYY-MM-DDTHH:MM:SSZ", compared as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

long long unix_now();
// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utcnow();
// A Unix time in the same form.
std::string utc_text(long long unix_seconds);
// The stored form back to Unix seconds; nothing unless it is exactly that form.
std::optional<long long> parse_utc(std::string_view text);
// The current local time in strftime form (file names: daily logs, backups).
std::string local_now(const char* format);
// utc_text of now minus the given number of days.
std::string utc_days_ago(long long days);

}  // namespace ostrel::core
