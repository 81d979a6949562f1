// Server responses: the framing limits, a raw response as read off the wire
// (lines plus the literals they announce), and the parsed response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mail/imap/value.h"
#include "net/result.h"

namespace ostrel::imap {

using net::Error;
using net::ErrorKind;
using net::Result;

// Bounds that keep a hostile server from exhausting memory or the stack.
struct Limits {
    std::size_t max_line =
        16u << 20;  // one line without its literals (a SEARCH of a huge mailbox is one line)
    std::size_t max_literal = 64u << 20;    // one literal (a full message or attachment)
    std::size_t max_response = 160u << 20;  // one whole response, lines and literals together
    int max_depth = 100;                    // nested parentheses
    // Values in one response: "() () ()" costs 3 bytes on the wire but a tree
    // node each, so the byte limits alone would allow a large blow-up.
    std::size_t max_values = 1000000;
    // What one command may collect across all its responses: the UIDs of a
    // UID SEARCH, and the messages uid_fetch_all keeps (a server may repeat a
    // response or send one per message without end).
    std::size_t max_search_results = 10000000;
    std::size_t max_fetch_kept = 256u << 20;
};

// One complete response as framed by ResponseReader: lines[i] (CRLF removed)
// ends with a literal announcement whose bytes are literals[i]; the last line
// announces none, so lines.size() == literals.size() + 1.
struct RawResponse {
    std::vector<std::string> lines;
    std::vector<std::string> literals;
};

enum class ResponseKind { Untagged, Continuation, Tagged };
enum class Status { None, Ok, No, Bad, Bye, Preauth };

const char* to_string(Status s);

struct Response {
    ResponseKind kind = ResponseKind::Untagged;
    std::string tag;                      // Tagged
    Status status = Status::None;         // tagged and untagged OK/NO/BAD/BYE/PREAUTH
    std::string code;                     // resp-text-code name, upper case: "UIDVALIDITY", "CAPABILITY", ...
    std::vector<Value> code_args;         // what follows the code name inside the brackets
    std::string text;                     // human-readable text (continuation: everything after "+ ")
    std::optional<std::uint32_t> number;  // "* 23 EXISTS", "* 5 FETCH"
    std::string keyword;                // untagged data name, upper case: "FETCH", "LIST", "CAPABILITY", ...
    std::vector<Value> values;          // data after the keyword (FETCH: one list of item/value pairs)
    std::vector<std::uint32_t> search;  // "* SEARCH": the numbers
};

}  // namespace ostrel::imap
