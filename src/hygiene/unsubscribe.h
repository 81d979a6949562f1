// RFC 8058 one-click unsubscribe. The address comes from a header that any
// sender writes, so the request goes only to a public address on the
// internet (resolved once, checked again after each redirect) and keeps
// nothing of the answer but its status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::hygiene {

inline constexpr std::chrono::milliseconds kOneClickTimeout{20000};
inline constexpr std::size_t kOneClickErrorChars = 150;
inline constexpr std::string_view kNoUnsubscribeUrl = "no unsubscribe URL for this sender";

// The first web address of a List-Unsubscribe header, without its angle
// brackets; nothing for none (mailto addresses are never taken).
std::optional<std::string> extract_http_link(const std::optional<std::string>& header);

struct OneClickResult {
    bool ok = false;
    long status = 0;    // the final HTTP status, when there was an answer
    std::string error;  // when not ok
};

// POSTs "List-Unsubscribe=One-Click" to the address, following redirects.
OneClickResult one_click(const std::string& url, std::chrono::milliseconds timeout = kOneClickTimeout);

}  // namespace ostrel::hygiene
