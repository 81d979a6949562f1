// Storing one fetched message: the messages row, the cross-account duplicate
// link, harvested invitations and the sender statistics. Nothing here
// commits; the caller commits per chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "mail/imap/value.h"
#include "mail/message/gmime.h"

namespace ostrel::mail {

inline constexpr std::size_t kToMax = 300;
inline constexpr std::size_t kSubjectMax = 500;
inline constexpr std::size_t kListUnsubscribeMax = 1000;

struct IncomingMessage {
    std::string account;
    std::string folder;
    std::uint32_t uid = 0;
    std::string_view raw;  // at most the first 20,480 bytes
    std::vector<std::string> flags;
    std::optional<long long> size;
    std::size_t cap = 4000;
    const imap::Value* bodystructure = nullptr;  // none: attachments stay unknown
    // Off when the sender statistics already count this message (the backlog
    // scan rebuilt them from the whole INBOX).
    bool count_sender = true;
};

// Stores the message (an existing (account, folder, uid) row is left as it
// is) and returns the row's id. Only database errors are thrown.
std::int64_t store_message(sql::Db& conn, const IncomingMessage& msg);

// Upserts an events row for every VEVENT of every text/calendar part.
void extract_calendar_events(sql::Db& conn, const std::string& account, GMimeMessage* message,
                             std::int64_t row_id);

// "YYYY-MM-DDTHH:MM:SSZ" of a Date header; nullopt when it does not parse.
std::optional<std::string> date_to_utc(std::string_view header_value);

}  // namespace ostrel::mail
