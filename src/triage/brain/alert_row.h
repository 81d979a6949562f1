// The alert record that classification produces for each message that
// should alert; the poll hands these to the notifier, which lays them out.
// Header only, so the notifier takes the record without linking triage.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::brain {

struct AlertRow {
    std::int64_t id = 0;
    std::string account;
    std::string from_name;
    std::string from_addr;
    std::string subject;
    std::string summary;
    std::string category;
    int importance = 0;
    std::string reason;
};

}  // namespace ostrel::brain
