// Modified UTF-7 (RFC 3501 section 5.1.3), the wire form of mailbox names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::imap {

// UTF-8 → modified UTF-7. Invalid UTF-8 is encoded as U+FFFD.
std::string mutf7_encode(std::string_view utf8);
// Modified UTF-7 → UTF-8; nothing when the input is not valid modified UTF-7
// (callers then keep the name as the server sent it).
std::optional<std::string> mutf7_decode(std::string_view wire);

}  // namespace ostrel::imap
