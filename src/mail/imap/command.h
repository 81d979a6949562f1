// Building commands. Everything that comes from outside (folder names, search
// values, labels, credentials, message bytes) goes through astring()/literal()
// and is sent as a quoted string or a literal, so it can never change the
// command. The rest is syntax of our own making.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/result.h"

namespace ostrel::imap {

using net::Error;
using net::ErrorKind;
using net::Result;

class Command {
  public:
    struct Part {
        std::string text;
        bool literal = false;  // text is the literal's payload
    };

    explicit Command(std::string_view verb) { parts_.push_back({std::string(verb), false}); }

    Command& raw(std::string_view syntax);  // " " is not added
    Command& sp() { return raw(" "); }
    Command& astring(std::string_view value);      // quoted when safe, else a literal
    Command& mailbox(std::string_view utf8_name);  // modified UTF-7, then astring
    Command& literal(std::string_view bytes);      // always a literal (APPEND)
    Command& fail(Error error);

    const std::vector<Part>& parts() const { return parts_; }
    const std::optional<Error>& error() const { return error_; }

    // The command as it would be sent with every literal non-synchronising
    // (tests and diagnostics).
    std::string debug_string() const;

  private:
    std::vector<Part> parts_;
    std::optional<Error> error_;
};

// True when `value` can go as a quoted string: 7-bit, no CR, LF or NUL, short.
bool quoted_safe(std::string_view value);
std::string quote(std::string_view value);

// A flag or keyword as an atom (\Seen, $Forwarded); anything else is refused.
bool valid_flag(std::string_view flag);

// A set of UIDs, sent in compressed form ("1:5,7,9:*").
class UidSet {
  public:
    UidSet() = default;
    static UidSet of(std::vector<std::uint32_t> uids);                            // sorted and de-duplicated
    static UidSet range(std::uint32_t first, std::optional<std::uint32_t> last);  // nothing: "first:*"
    bool empty() const { return text_.empty(); }
    const std::string& str() const { return text_; }
    // Whether a server's answer for uid can belong to this set. A set open at
    // "*" admits every UID: "*" is the highest UID in use, which may lie
    // below the start ("451:*" is answered with 450 when that is the last).
    bool contains(std::uint32_t uid) const;
    // How many UIDs the set names; an open set counts as every UID.
    std::uint64_t count() const;

  private:
    std::string text_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;  // sorted, disjoint, inclusive
    bool open_ = false;
};

struct Date {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;
};
// "DD-Mon-YYYY" with an English month, as SEARCH SINCE wants it.
std::string format_imap_date(const Date& d);

// Criteria of UID SEARCH; all given criteria must match (IMAP's implicit AND).
class SearchQuery {
  public:
    SearchQuery& all();
    SearchQuery& uids(const UidSet& set);
    SearchQuery& from(std::string_view address);
    SearchQuery& header(std::string_view field, std::string_view value);
    SearchQuery& since(const Date& d);
    SearchQuery& before(const Date& d);
    SearchQuery& unseen();
    SearchQuery& seen();
    SearchQuery& not_(const SearchQuery& q);
    SearchQuery& or_(const SearchQuery& a, const SearchQuery& b);

    // Appends the criteria to a command; empty criteria mean ALL.
    void append_to(Command& cmd) const;
    bool needs_utf8() const { return needs_utf8_; }
    // False when a UID criterion of this query (not one inside NOT or OR)
    // rules uid out.
    bool admits(std::uint32_t uid) const;

  private:
    struct Term {
        std::string syntax;              // our own text
        std::optional<std::string> arg;  // outside value, sent as astring
    };
    std::vector<Term> terms_;
    std::vector<UidSet> uid_sets_;  // each one a criterion all results meet
    bool needs_utf8_ = false;
    void add_group(const SearchQuery& q);
};

// One body section to fetch: "BODY.PEEK[<section>]<<offset>.<length>>".
struct BodySection {
    std::string section;  // "", "1.2", "HEADER", "2.TEXT", "HEADER.FIELDS (FROM TO)"
    bool peek = true;     // never set \Seen
    std::optional<std::pair<std::uint64_t, std::uint64_t>> partial;  // offset, length
};

struct FetchRequest {
    bool uid = true;  // always on for UID FETCH; kept for clarity of the item list
    bool flags = false;
    bool size = false;  // RFC822.SIZE
    bool bodystructure = false;
    bool envelope = false;
    bool internaldate = false;
    std::vector<BodySection> bodies;
};

// The parenthesised item list, or an Argument error for an invalid section.
Result<std::string> fetch_items(const FetchRequest& request);
// Checks a body section name ("1.2", "HEADER.FIELDS (FROM)") against the RFC 3501 grammar.
bool valid_section(std::string_view section);

// "dd-Mon-yyyy hh:mm:ss +zzzz" for APPEND.
struct DateTime {
    Date date;
    int hour = 0, minute = 0, second = 0;
    int zone_minutes = 0;  // east of UTC
};
std::string format_imap_datetime(const DateTime& t);

}  // namespace ostrel::imap
