/*
 * Pulls a few fields out of each VEVENT in iCalendar text. parse_ics first drops every carriage
 * return and unfolds continuation lines, then finds each BEGIN:VEVENT … END:VEVENT span and splits
 * it into lines. lines_of, value_of and property find "NAME[;params]:value" lines, and date_value
 * turns DTSTART/DTEND into a short date form. Text fields are trimmed and cut to kFieldMax. An
 * event without a usable start is dropped, and at most kMaxEvents events are kept.
 */
#include "mail/message/ics.h"

#include <cctype>
#include <optional>

#include "core/text.h"

namespace ostrel::mail {
namespace {

constexpr std::size_t kFieldMax = 300;
constexpr std::size_t kMaxEvents = 1000;

// Splits on '\n' only. Empty input gives one empty line, and a trailing '\n' gives a final empty
// line.
std::vector<std::string_view> lines_of(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        auto nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(s.substr(start));
            break;
        }
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// The value of `line` when it is "NAME[;params]:value".
std::optional<std::string_view> value_of(std::string_view line, std::string_view name) {
    // The name must match with exact case at the start of the line and be followed directly by ':'
    // or ';', so "UID" does not match "UIDX:1". The value then begins after the first colon in the
    // line, parameters included.
    if (line.substr(0, name.size()) != name) return std::nullopt;
    auto rest = line.substr(name.size());
    if (rest.empty() || (rest.front() != ':' && rest.front() != ';')) return std::nullopt;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return line.substr(colon + 1);
}

// The first matching line in the block wins.
std::optional<std::string_view> property(const std::vector<std::string_view>& lines, std::string_view name) {
    for (auto line : lines)
        if (auto v = value_of(line, name)) return v;
    return std::nullopt;
}

// The first DTSTART/DTEND whose value starts with a date: "YYYY-MM-DD", or
// "YYYY-MM-DDTHH:MM" when a time follows. Zones are ignored: stored as written.
std::string date_value(const std::vector<std::string_view>& lines, std::string_view name) {
    for (auto line : lines) {
        auto value = value_of(line, name);
        if (!value) continue;
        // Takes the leading run of digits, 'T' and 'Z'. "20240105T093000Z" gives
        // "2024-01-05T09:30", while "20240105" or "20240105T09" gives "2024-01-05". A run shorter
        // than 8 or not starting with a digit moves on to the next line.
        std::size_t n = 0;
        while (n < value->size() &&
               (std::isdigit(static_cast<unsigned char>((*value)[n])) || (*value)[n] == 'T' || (*value)[n] == 'Z'))
            ++n;
        auto run = value->substr(0, n);
        if (run.size() < 8 || !std::isdigit(static_cast<unsigned char>(run[0]))) continue;
        std::string d = std::string(run.substr(0, 4)) + "-" + std::string(run.substr(4, 2)) + "-" + std::string(run.substr(6, 2));
        if (run.size() < 13) return d;  // a day, or no complete time: keep the day
        return d + "T" + std::string(run.substr(9, 2)) + ":" + std::string(run.substr(11, 2));
    }
    return "";
}

}  // namespace

std::vector<IcsEvent> parse_ics(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (c != '\r') s += c;
    // Unfold: a line break followed by one blank or tab disappears with it.
    std::string unfolded;
    unfolded.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' && i + 1 < s.size() && (s[i + 1] == ' ' || s[i + 1] == '\t')) {
            ++i;
            continue;
        }
        unfolded += s[i];
    }

    std::vector<IcsEvent> events;
    std::size_t pos = 0;
    // The bound counts only kept events; spans without a DTSTART do not use it up.
    while (events.size() < kMaxEvents) {
        // The markers are found anywhere, case-sensitively, and not only at line starts. The span
        // includes the BEGIN line but not the END line.
        auto begin = unfolded.find("BEGIN:VEVENT", pos);
        if (begin == std::string::npos) break;
        auto end = unfolded.find("END:VEVENT", begin);
        if (end == std::string::npos) break;
        auto lines = lines_of(std::string_view(unfolded).substr(begin, end - begin));
        // Skips the ten characters of "END:VEVENT" so the next search starts after this event.
        pos = end + 10;

        IcsEvent ev;
        auto field = [&](std::string_view name) {
            auto v = property(lines, name);
            return v ? core::utf8_cut(core::trim(*v), kFieldMax) : std::string();
        };
        ev.uid = field("UID");
        ev.summary = field("SUMMARY");
        ev.location = field("LOCATION");
        ev.organizer = field("ORGANIZER");
        ev.dtstart = date_value(lines, "DTSTART");
        ev.dtend = date_value(lines, "DTEND");
        if (!ev.dtstart.empty()) events.push_back(std::move(ev));
    }
    return events;
}

}  // namespace ostrel::mail
