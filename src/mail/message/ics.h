// Harvesting calendar invitations: the few VEVENT fields the store keeps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::mail {

struct IcsEvent {
    std::string uid, summary, location, organizer;  // at most 300 characters each, as written
    std::string dtstart, dtend;                     // "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM"
};

// Events that have a start, in their order in the text.
std::vector<IcsEvent> parse_ics(std::string_view text);

}  // namespace ostrel::mail
