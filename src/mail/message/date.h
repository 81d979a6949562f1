// Reading a Date header by RFC 5322: the date-time of section 3.3 together
// with the obsolete forms of section 4.3 that real mail still carries.
//
//   [day-of-week ","] day month year hour ":" minute [":" second] [zone]
//
// - comments and folding white space may stand between any two tokens,
//   also around the colons of the time ("10 : 00");
// - seconds may be missing; a second of 60 (a leap second) is kept as such
//   and so rolls over into the next minute;
// - a numeric zone may follow the time without a blank ("00:01+0000"), and
//   may be written "+hh:mm";
// - a two-digit year 00-49 is 2000-2049, 50-99 is 1950-1999, and a
//   three-digit year has 1900 added; a year before 1900 is no date;
// - UT, GMT and the US zones EST/EDT, CST/CDT, MST/MDT, PST/PDT have their
//   offsets; military one-letter zones and unknown alphabetic zones mean
//   "-0000" (RFC 822 gave the letters the wrong sign), as does no zone;
// - day and month names may be written in full and in any case; a missing
//   comma after the day name and a weekday that does not fit the date are
//   tolerated; text after the zone is ignored.
#pragma once

#include <optional>
#include <string_view>

namespace ostrel::mail {

struct DateReading {
    bool matched = false;                   // the value has the shape above
    std::optional<long long> unix_seconds;  // UTC; nothing when a field is out of range ("31 Feb")
};

DateReading read_rfc5322_date(std::string_view value);

}  // namespace ostrel::mail
