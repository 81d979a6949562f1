/*
 * Builds the text of IMAP commands. Command gathers parts that are either plain syntax or
 * literals: astring writes a quoted string when quoted_safe allows and a literal otherwise, and
 * mailbox encodes names with mutf7, except INBOX. UidSet compresses UID lists into sequence-set
 * text and keeps the ranges so it can answer contains and count. SearchQuery records terms, UID
 * sets and whether 8-bit text needs UTF-8, and append_to writes the terms into a Command with the
 * right spacing. fetch_items validates body sections with valid_section and writes the
 * parenthesised FETCH item list.
 */
#include "mail/imap/command.h"

#include <fmt/format.h>
#include <algorithm>
#include <iterator>

#include "mail/imap/mutf7.h"
#include "mail/imap/value.h"

namespace ostrel::imap {

namespace {
// Values longer than this go out as literals even when every byte could be quoted.
constexpr std::size_t kMaxQuoted = 1024;
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool has_8bit(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

// A quoted string cannot carry NUL, CR, LF or 8-bit bytes. Everything else passes, because quote
// escapes `"` and `\`.
bool quoted_safe(std::string_view value) {
    if (value.size() > kMaxQuoted) return false;
    for (char c : value) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u == 0 || u == '\r' || u == '\n' || u >= 0x80) return false;
    }
    return true;
}

// Each `"` and `\` gets a backslash, so a"b becomes "a\"b".
std::string quote(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Syntax right after other syntax joins that part, so two non-literal parts are never adjacent.
// After a literal, or when there are no parts yet, a new part starts.
Command& Command::raw(std::string_view syntax) {
    if (!parts_.empty() && !parts_.back().literal)
        parts_.back().text += syntax;
    else
        parts_.push_back({std::string(syntax), false});
    return *this;
}

Command& Command::astring(std::string_view value) {
    // NUL is not allowed even inside a literal (CHAR8 excludes it).
    if (value.find('\0') != std::string_view::npos)
        return fail(Error{ErrorKind::Argument, "argument contains a NUL byte"});
    if (quoted_safe(value)) return raw(quote(value));
    return literal(value);
}

Command& Command::mailbox(std::string_view utf8_name) {
    // An empty name is rejected before any encoding is tried.
    if (utf8_name.empty()) return fail(Error{ErrorKind::Argument, "empty folder name"});
    // INBOX is case-insensitive and never encoded.
    if (iequals(utf8_name, "INBOX")) return raw("INBOX");
    return astring(mutf7_encode(utf8_name));
}

Command& Command::literal(std::string_view bytes) {
    parts_.push_back({std::string(bytes), true});
    return *this;
}

// Only the first error is kept. The builder is still returned, so a chain of calls can run to its
// end and report that first error.
Command& Command::fail(Error error) {
    if (!error_) error_ = std::move(error);
    return *this;
}

// Each literal is shown in non-synchronising form: "abc" appears as {3+}, then CRLF, then abc.
std::string Command::debug_string() const {
    std::string out;
    for (const Part& p : parts_) {
        if (p.literal)
            out += fmt::format("{{{}+}}\r\n{}", p.text.size(), p.text);
        else
            out += p.text;
    }
    return out;
}

// Allows one leading backslash, then 1 to 200 printable ASCII bytes with no atom specials. A lone
// backslash leaves an empty body and fails.
bool valid_flag(std::string_view flag) {
    std::string_view body = flag;
    if (!body.empty() && body.front() == '\\') body.remove_prefix(1);
    if (body.empty() || body.size() > 200) return false;
    for (char c : body) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) return false;
        if (std::string_view("(){%*\"\\]").find(c) != std::string_view::npos) return false;
    }
    return true;
}

// Sorts, removes duplicates and drops 0, then merges consecutive runs. For example, {5,3,4,9,0,3}
// gives "3:5,9" with ranges (3,5) and (9,9). Empty input gives empty text and no ranges.
UidSet UidSet::of(std::vector<std::uint32_t> uids) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    uids.erase(std::remove(uids.begin(), uids.end(), 0u), uids.end());
    UidSet s;
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
        if (!s.text_.empty()) s.text_ += ',';
        s.text_ += std::to_string(uids[i]);
        if (j > i) s.text_ += ":" + std::to_string(uids[j]);
        s.ranges_.emplace_back(uids[i], uids[j]);
        i = j + 1;
    }
    return s;
}

// A first UID of 0 becomes 1, and a missing last gives "first:*", an open set. range(9,4) keeps
// the text "9:4" but stores the range as (4,9).
UidSet UidSet::range(std::uint32_t first, std::optional<std::uint32_t> last) {
    UidSet s;
    if (first == 0) first = 1;
    s.text_ = std::to_string(first) + ":" + (last ? std::to_string(*last) : std::string("*"));
    if (last && *last == first) s.text_ = std::to_string(first);
    if (last)
        s.ranges_.emplace_back(std::min(first, *last), std::max(first, *last));
    else
        s.open_ = true;
    return s;
}

// The ranges are sorted by start, so upper_bound finds the first range that starts after uid, and
// only the range before it can hold uid. With ranges (3,5),(9,9), uid 7 lands before (9,9), and 7
// > 5, so the result is false.
bool UidSet::contains(std::uint32_t uid) const {
    if (open_) return true;
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), uid,
                               [](std::uint32_t u, const auto& r) { return u < r.first; });
    return it != ranges_.begin() && uid <= std::prev(it)->second;
}

// An open set cannot be counted and reports the full 32-bit UID space.
std::uint64_t UidSet::count() const {
    if (open_) return 0xffffffffull;
    std::uint64_t n = 0;
    for (const auto& [first, last] : ranges_) n += std::uint64_t{last} - first + 1;
    return n;
}

// Out-of-range fields are clamped rather than rejected; month 13 prints as Dec. The day prints as
// two digits and the year as four.
std::string format_imap_date(const Date& d) {
    int m = std::clamp(d.month, 1, 12);
    return fmt::format("{:02d}-{}-{:04d}", std::clamp(d.day, 1, 31), kMonths[m - 1],
                       std::clamp(d.year, 0, 9999));
}

// The zone prints as sign, hours and minutes, so -330 minutes becomes "-0530". The `% 100` keeps
// the hours to two digits.
std::string format_imap_datetime(const DateTime& t) {
    int z = t.zone_minutes;
    char sign = z < 0 ? '-' : '+';
    if (z < 0) z = -z;
    return fmt::format("{} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", format_imap_date(t.date),
                       std::clamp(t.hour, 0, 23), std::clamp(t.minute, 0, 59), std::clamp(t.second, 0, 60),
                       sign, (z / 60) % 100, z % 60);
}

SearchQuery& SearchQuery::all() {
    terms_.push_back({"ALL", std::nullopt});
    return *this;
}
SearchQuery& SearchQuery::uids(const UidSet& set) {
    terms_.push_back({"UID " + set.str(), std::nullopt});
    uid_sets_.push_back(set);
    return *this;
}
// A UID is admitted only when every UID set added with uids() contains it. With no UID sets, every
// UID is admitted.
bool SearchQuery::admits(std::uint32_t uid) const {
    for (const UidSet& set : uid_sets_)
        if (!set.contains(uid)) return false;
    return true;
}
SearchQuery& SearchQuery::from(std::string_view address) {
    needs_utf8_ = needs_utf8_ || has_8bit(address);
    terms_.push_back({"FROM", std::string(address)});
    return *this;
}
// The value goes in a second term with empty syntax, so only its astring is written after the
// field.
SearchQuery& SearchQuery::header(std::string_view field, std::string_view value) {
    needs_utf8_ = needs_utf8_ || has_8bit(value);
    // The field name is an astring too; two arguments.
    terms_.push_back({"HEADER", std::string(field)});
    terms_.push_back({"", std::string(value)});
    return *this;
}
SearchQuery& SearchQuery::since(const Date& d) {
    terms_.push_back({"SINCE " + format_imap_date(d), std::nullopt});
    return *this;
}
SearchQuery& SearchQuery::before(const Date& d) {
    terms_.push_back({"BEFORE " + format_imap_date(d), std::nullopt});
    return *this;
}
SearchQuery& SearchQuery::unseen() {
    terms_.push_back({"UNSEEN", std::nullopt});
    return *this;
}
SearchQuery& SearchQuery::seen() {
    terms_.push_back({"SEEN", std::nullopt});
    return *this;
}
// An empty subquery becomes ALL, so NOT and OR always get an operand. Otherwise the subquery's
// terms are wrapped in parentheses and its UTF-8 need carries over.
void SearchQuery::add_group(const SearchQuery& q) {
    if (q.terms_.empty()) {
        terms_.push_back({"ALL", std::nullopt});
        return;
    }
    terms_.push_back({"(", std::nullopt});
    for (const Term& t : q.terms_) terms_.push_back(t);
    terms_.push_back({")", std::nullopt});
    needs_utf8_ = needs_utf8_ || q.needs_utf8_;
}
SearchQuery& SearchQuery::not_(const SearchQuery& q) {
    terms_.push_back({"NOT", std::nullopt});
    add_group(q);
    return *this;
}
SearchQuery& SearchQuery::or_(const SearchQuery& a, const SearchQuery& b) {
    terms_.push_back({"OR", std::nullopt});
    add_group(a);
    add_group(b);
    return *this;
}

// A space goes before each token except the first, one right after "(", and ")". Tracing
// or_(from("a"), seen()) gives OR (FROM "a") (SEEN). An empty query writes ALL.
void SearchQuery::append_to(Command& cmd) const {
    if (terms_.empty()) {
        cmd.raw("ALL");
        return;
    }
    bool first = true, after_open = false;
    auto separate = [&](bool closing) {
        if (!first && !after_open && !closing) cmd.sp();
        first = false;
    };
    for (const Term& t : terms_) {
        if (!t.syntax.empty()) {
            separate(t.syntax == ")");
            cmd.raw(t.syntax);
            after_open = t.syntax == "(";
        }
        if (t.arg) {
            separate(false);
            cmd.astring(*t.arg);
            after_open = false;
        }
    }
}

// Accepts "" (the whole message), dotted parts of at most 9 digits each with no leading zero, and
// an optional text name after them. "1.2.MIME" passes, while "MIME", "1." and "1.0" fail.
bool valid_section(std::string_view s) {
    // section-part = nz-number *("." nz-number)
    std::size_t i = 0;
    bool had_part = false;
    while (i < s.size() && s[i] >= '1' && s[i] <= '9') {
        std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i - start > 9) return false;
        had_part = true;
        if (i == s.size()) return true;
        if (s[i] != '.') return false;
        ++i;
        // When the byte after a dot is not 1-9, the rest is checked as a text name, so "1.TEXT"
        // passes.
        if (i < s.size() && !(s[i] >= '1' && s[i] <= '9')) break;
    }
    std::string_view rest = s.substr(i);
    if (rest.empty()) return !had_part;  // "" (whole message); "1." is invalid
    if (rest == "HEADER" || rest == "TEXT") return true;
    if (rest == "MIME") return had_part;
    std::string_view fields;
    if (rest.substr(0, 18) == "HEADER.FIELDS.NOT ")
        fields = rest.substr(18);
    else if (rest.substr(0, 14) == "HEADER.FIELDS ")
        fields = rest.substr(14);
    else
        return false;
    // header-list = "(" header-fld-name *(SP header-fld-name) ")"
    if (fields.size() < 3 || fields.front() != '(' || fields.back() != ')') return false;
    // Inside the parentheses, names are letters, digits, `-`, `_` or `.`, separated by single
    // spaces. A leading space, a doubled space or a trailing space fails.
    fields = fields.substr(1, fields.size() - 2);
    bool need_name = true;
    for (char c : fields) {
        if (c == ' ') {
            if (need_name) return false;
            need_name = true;
        } else if (is_alnum(c) || c == '-' || c == '_' || c == '.') {
            need_name = false;
        } else {
            return false;
        }
    }
    return !need_name;
}

// UID is always requested first. The first invalid section makes the whole request an Argument
// error. A partial range adds <start.count>, so section "" with (0,20480) becomes BODY[]<0.20480>,
// or BODY.PEEK[]<0.20480> when peek is set.
Result<std::string> fetch_items(const FetchRequest& r) {
    std::vector<std::string> items;
    items.push_back("UID");
    if (r.flags) items.push_back("FLAGS");
    if (r.size) items.push_back("RFC822.SIZE");
    if (r.internaldate) items.push_back("INTERNALDATE");
    if (r.envelope) items.push_back("ENVELOPE");
    for (const BodySection& b : r.bodies) {
        if (!valid_section(b.section))
            return Error{ErrorKind::Argument, fmt::format("invalid body section \"{}\"", b.section)};
        std::string item = fmt::format("{}[{}]", b.peek ? "BODY.PEEK" : "BODY", b.section);
        if (b.partial) item += fmt::format("<{}.{}>", b.partial->first, b.partial->second);
        items.push_back(std::move(item));
    }
    if (r.bodystructure) items.push_back("BODYSTRUCTURE");
    return "(" + fmt::format("{}", fmt::join(items, " ")) + ")";
}

}  // namespace ostrel::imap
