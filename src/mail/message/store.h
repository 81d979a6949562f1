// Storing one fetched message: the messages row, the cross-account duplicate
// link, harvested invitations and the sender statistics. Nothing here
// commits; the caller commits per chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/sqlite.h"
#include "mail/imap/value.h"
#include "mail/message/gmime.h"
#include "mail/message/ics.h"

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

// Everything of one message that does not depend on the store: parsed,
// extracted and encrypted, ready to be written.
struct PreparedMessage {
    std::string account, folder;
    std::uint32_t uid = 0;
    std::string message_id, thread_id, from_addr, from_name, to_addr, subject, list_unsubscribe;
    std::optional<std::string> date_utc;
    std::optional<long long> size;
    int seen = 0;
    std::string snippet;  // encrypted
    std::optional<std::string> attachments;
    std::vector<IcsEvent> events;
    bool count_sender = true;
};

// The store-free half of storing, safe to run on another thread than the
// writer's. Never throws for what the message holds.
PreparedMessage prepare_message(const IncomingMessage& msg);

// Sender statistics gathered over several written messages and applied at
// once, with the same result as counting each message as it was written.
class SenderTally {
  public:
    void add(const PreparedMessage& m);
    void apply(sql::Db& conn);  // then empty again

  private:
    struct Sender {
        std::string account, addr, list_unsubscribe;
        std::optional<std::string> first_date, last_date;
        long long cnt = 0, unread = 0, total_size = 0;
    };
    std::vector<Sender> senders_;  // in order of first appearance, as row-by-row inserts would make them
    std::unordered_map<std::string, std::size_t> index_;
};

// Writes a prepared message (an existing (account, folder, uid) row is left as
// it is) and returns the row's id. With a tally, its sender statistics wait
// there for apply() in the same transaction; without, they are written now.
// Only database errors are thrown.
std::int64_t write_message(sql::Db& conn, const PreparedMessage& msg, SenderTally* tally = nullptr);

// write_message for each, in order, with the same result; messages of one
// account go in as one statement per up to 200, which keeps the full-text
// index from flushing its pending terms once per row.
void write_messages(sql::Db& conn, const std::vector<PreparedMessage>& batch, SenderTally& tally);

// prepare_message then write_message.
std::int64_t store_message(sql::Db& conn, const IncomingMessage& msg);

// The invitations of every text/calendar part.
std::vector<IcsEvent> calendar_events(GMimeMessage* message);
// Upserts an events row for each.
void store_calendar_events(sql::Db& conn, const std::string& account, const std::vector<IcsEvent>& events,
                           std::int64_t row_id);
// Both of the above.
void extract_calendar_events(sql::Db& conn, const std::string& account, GMimeMessage* message,
                             std::int64_t row_id);

// "YYYY-MM-DDTHH:MM:SSZ" of a Date header; nullopt when it does not parse.
std::optional<std::string> date_to_utc(std::string_view header_value);

}  // namespace ostrel::mail
