/*
 * Converts between the system clock, Unix seconds and the stored UTC text form, using the POSIX
 * gmtime_r, localtime_r and timegm calls. For four-digit years, utc_text and parse_utc undo each
 * other, so a time written by one reads back through the other.
 */
#include "core/time.h"

#include <chrono>
#include <ctime>

namespace ostrel::core {

long long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string utc_text(long long unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string utcnow() { return utc_text(unix_now()); }

std::string local_now(const char* format) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Days count as 86400 seconds each: 7 days ago is now minus 604800 seconds.
std::string utc_days_ago(long long days) { return utc_text(unix_now() - days * 86400LL); }

std::optional<long long> parse_utc(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SSZ
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (s.size() != shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return std::nullopt;
    }
    auto num = [&](std::size_t pos, std::size_t len) {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    std::tm tm{};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    // Fields are bounded only by their widest range (day up to 31, second up to 60 for a leap
    // second). timegm then reads the fields as UTC, with no local time zone.
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
        return std::nullopt;
    return static_cast<long long>(timegm(&tm));
}

}  // namespace ostrel::core
