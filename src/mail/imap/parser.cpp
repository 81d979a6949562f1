// parse_response and its helpers, named after the RFC 3501 grammar.
#include <fmt/format.h>

#include "mail/imap/reader.h"

namespace ostrel::imap {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// atom-specials are "(" ")" "{" SP CTL list-wildcards quoted-specials resp-specials.
// We accept "%", "*" and "\" (flags, \*), and 8-bit bytes from sloppy servers.
bool is_atom_char(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
    switch (c) {
        case '(':
        case ')':
        case '{':
        case ' ':
        case '"':
        // ']' is excluded so that an atom inside a response code such as "[UIDNEXT 5]" ends there;
        // parse_atom re-admits it when it is not stopping at brackets.
        case ']':
            return false;
        default:
            return true;
    }
}

// Cursor over one RawResponse. seg_ indexes the current line, and also the literal that ends that
// line, while pos_ is the byte offset within it. Reading a literal advances seg_, so values can
// span lines. values_ counts every value in the whole response against limits_.max_values. Literal
// bytes are moved out of raw_ as they are read.
class Parser {
  public:
    Parser(RawResponse& raw, const Limits& limits) : raw_(raw), limits_(limits) {}

    std::string_view line() const { return raw_.lines[seg_]; }
    bool at_line_end() const { return pos_ >= line().size(); }
    // True only at the end of the last line, which is reached after every literal has been
    // consumed.
    bool at_end() const { return at_line_end() && seg_ + 1 >= raw_.lines.size(); }
    // Returning '\0' at the line end cannot be confused with data, because the reader refuses
    // lines that contain NUL.
    char peek() const { return at_line_end() ? '\0' : line()[pos_]; }

    // The reported line number is 1-based, and the byte number is the offset into that line.
    Error error(std::string_view what) const {
        return Error{ErrorKind::Protocol,
                     fmt::format("malformed response: {} (line {} byte {})", what, seg_ + 1, pos_)};
    }

    bool skip_sp() {
        if (peek() != ' ') return false;
        ++pos_;
        return true;
    }
    // Lenient: some servers double blanks.
    void skip_spaces() {
        while (peek() == ' ') ++pos_;
    }

    // The rest of the current line; used for resp-text.
    std::string rest_of_line() {
        std::string out(line().substr(std::min(pos_, line().size())));
        pos_ = line().size();
        return out;
    }

    // Takes the bytes up to the next blank or the line end and leaves pos_ on the blank; the
    // result is empty if pos_ is already on a blank.
    std::string_view take_word() {
        std::size_t start = pos_;
        while (!at_line_end() && peek() != ' ') ++pos_;
        return line().substr(start, pos_ - start);
    }

    // atom, extended so fetch keys keep their section: BODY[HEADER.FIELDS (A B)]<0>
    Result<std::string> parse_atom(bool stop_at_bracket_close) {
        std::size_t start = pos_;
        int depth = 0;
        while (!at_line_end()) {
            char c = peek();
            // Inside brackets every byte is taken, blanks and parentheses included, so
            // "BODY[HEADER.FIELDS (FROM TO)]<0>" stays one atom. depth counts nested '[' and is
            // capped by max_depth.
            if (depth > 0) {
                if (c == ']')
                    --depth;
                else if (c == '[')
                    ++depth;
                if (depth > limits_.max_depth) return error("brackets nested too deeply");
                ++pos_;
                continue;
            }
            if (c == '[') {
                ++depth;
                ++pos_;
                continue;
            }
            // Outside brackets, ']' is part of the atom unless stop_at_bracket_close is set, and
            // it is set inside a resp-text-code.
            if (c == ']' && !stop_at_bracket_close) {
                ++pos_;
                continue;
            }
            if (!is_atom_char(c)) break;
            ++pos_;
        }
        if (depth > 0) return error("unterminated '[' in atom");
        // For example, a stray ')' in parse_values_to_end takes no bytes and ends up here.
        if (pos_ == start) return error("atom expected");
        return std::string(line().substr(start, pos_ - start));
    }

    // quoted = DQUOTE *QUOTED-CHAR DQUOTE
    Result<std::string> parse_quoted() {
        // Called with pos_ on the opening quote. A backslash escapes any byte, and the string must
        // close on the same line.
        ++pos_;  // opening quote
        std::string out;
        for (;;) {
            if (at_line_end()) return error("unterminated quoted string");
            char c = line()[pos_++];
            if (c == '"') return out;
            if (c == '\\') {
                if (at_line_end()) return error("unterminated quoted string");
                c = line()[pos_++];  // any escaped byte is taken as itself
            }
            out += c;
        }
    }

    // literal = "{" number ["+"] "}" CRLF *CHAR8, and literal8 "~{" number "}".
    // The reader has checked the size and split the literal out; here it must
    // be the end of this line.
    Result<std::string> parse_literal() {
        // Only the placement of the announcement is checked here, since the reader already checked
        // its digits. The literal after line seg_ is literals[seg_]; it is moved out, and parsing
        // resumes at byte 0 of the next line.
        if (peek() == '~') ++pos_;
        if (peek() != '{') return error("literal expected");
        std::size_t close = line().find('}', pos_);
        if (close == std::string_view::npos || close + 1 != line().size())
            return error("literal announcement not at the end of the line");
        // The last line has no literal after it, so an announcement there fails here instead of
        // reading past the vector.
        if (seg_ >= raw_.literals.size()) return error("literal missing");
        std::string out = std::move(raw_.literals[seg_]);
        ++seg_;
        pos_ = 0;
        return out;
    }

    // string = quoted / literal
    bool at_string() const {
        char c = peek();
        // '~' counts as a string only when '{' follows it, so an atom that begins with '~' still
        // parses as an atom.
        return c == '"' || c == '{' || (c == '~' && pos_ + 1 < line().size() && line()[pos_ + 1] == '{');
    }
    Result<std::string> parse_string() {
        if (peek() == '"') return parse_quoted();
        return parse_literal();
    }

    // Any value: "(" list ")", NIL, string, atom (numbers are atoms).
    Result<Value> parse_value(int depth, bool in_code) {
        // Nested values count as well, so many shallow values can exceed the limit.
        if (++values_ > limits_.max_values) return error("too many values");
        if (peek() == '(') return parse_list(depth + 1, in_code);
        if (at_string()) {
            auto s = parse_string();
            if (!s) return s.take_error();
            return Value::string(std::move(s.value()));
        }
        auto a = parse_atom(in_code);
        if (!a) return a.take_error();
        // NIL is matched case-insensitively and only as an atom; a quoted "NIL" stays a string.
        if (iequals(a.value(), "NIL")) return Value::nil();
        return Value::atom(std::move(a.value()));
    }

    Result<Value> parse_list(int depth, bool in_code) {
        // depth counts open parentheses; values parsed at depth 0 make the outermost list depth 1.
        if (depth > limits_.max_depth) return error("lists nested too deeply");
        ++pos_;  // "("
        std::vector<Value> items;
        for (;;) {
            skip_spaces();
            // A list can move to the next line only through a literal; a plain line end inside a
            // list is an error.
            if (at_line_end()) return error("unterminated list");
            if (peek() == ')') {
                ++pos_;
                return Value::list(std::move(items));
            }
            auto v = parse_value(depth, in_code);
            if (!v) return v.take_error();
            items.push_back(std::move(v.value()));
            // Atoms must be followed by a blank or ")"; lists and strings end
            // with their own delimiter, and body-type-mpart puts parts side by
            // side: "(...)(...)".
            char c = peek();
            if (c != ' ' && c != ')' && !at_line_end() && (items.back().is_atom() || items.back().is_nil()))
                return error("blank expected in list");
        }
    }

    // Values up to the end of the response (data of CAPABILITY, LIST, FLAGS, ...).
    Result<std::vector<Value>> parse_values_to_end() {
        std::vector<Value> out;
        for (;;) {
            skip_spaces();
            if (at_line_end()) {
                // A line end that is not the last means the line announced a literal that was
                // never read as a value.
                if (at_end()) return out;
                return error("stray line break");
            }
            auto v = parse_value(0, false);
            if (!v) return v.take_error();
            out.push_back(std::move(v.value()));
        }
    }

    // resp-text = ["[" resp-text-code "]" SP] text
    Result<void> parse_resp_text(Response& r) {
        skip_spaces();
        if (peek() == '[') {
            std::size_t save = pos_;
            ++pos_;
            // The code name is read up to a blank or ']' and upper-cased. Its arguments are then
            // parsed as values until ']', with atoms stopping at ']', so "[PERMANENTFLAGS (\Seen
            // \*)]" gives one list argument.
            std::size_t start = pos_;
            while (!at_line_end() && peek() != ' ' && peek() != ']') ++pos_;
            r.code = ascii_upper(line().substr(start, pos_ - start));
            bool ok = true;
            while (ok) {
                skip_spaces();
                if (at_line_end()) {
                    ok = false;
                    break;
                }
                if (peek() == ']') {
                    ++pos_;
                    break;
                }
                auto v = parse_value(0, true);
                // A failed argument, or one that moved past the first line through a literal,
                // abandons the code.
                if (!v || seg_ != 0) {
                    ok = false;
                    break;
                }
                r.code_args.push_back(std::move(v.value()));
            }
            if (!ok) {
                // An unparsable code is kept as text: the status still counts.
                pos_ = save;
                seg_ = 0;
                r.code.clear();
                r.code_args.clear();
            }
            skip_spaces();
        }
        r.text = rest_of_line();
        // Status text must make up the rest of the response, so lines after a literal are refused.
        if (!at_end()) return error("text continues after a literal");
        return {};
    }

    // "* SEARCH" 1*(SP nz-number); a trailing "(MODSEQ n)" is ignored.
    Result<void> parse_search(Response& r) {
        for (;;) {
            skip_spaces();
            if (at_line_end()) break;
            // '(' starts the trailing MODSEQ group, and the rest of the line is skipped without
            // parsing.
            if (peek() == '(') {
                pos_ = line().size();
                break;
            }
            std::string_view word = take_word();
            std::uint64_t n = 0;
            for (char c : word) {
                // Testing n before each multiply stops uint64 from overflowing. "4294967296"
                // passes this loop but fails the range check below, as does 0.
                if (!is_digit(c) || n > 0xffffffffull) return error("number expected in SEARCH");
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (n == 0 || n > 0xffffffffull) return error("number out of range in SEARCH");
            r.search.push_back(static_cast<std::uint32_t>(n));
        }
        return {};
    }

    Result<Response> parse_response() {
        Response r;
        // Each literal sits between two lines, so a framed response must have exactly one more
        // line than it has literals.
        if (raw_.lines.empty() || raw_.lines.size() != raw_.literals.size() + 1)
            return error("empty response");
        std::string_view tag = take_word();
        if (tag == "+") {
            // continue-req = "+" SP (resp-text / base64); some servers omit the SP.
            r.kind = ResponseKind::Continuation;
            skip_sp();
            // Continuation text is taken raw, with no response-code parsing.
            r.text = rest_of_line();
            return r;
        }
        if (tag.empty()) return error("tag expected");
        // Exactly one blank must follow the tag, after which extra blanks are tolerated.
        if (!skip_sp()) return error("blank expected after the tag");
        skip_spaces();
        if (tag != "*") {
            // response-tagged = tag SP resp-cond-state CRLF
            r.kind = ResponseKind::Tagged;
            r.tag = std::string(tag);
            std::string status = ascii_upper(take_word());
            if (status == "OK")
                r.status = Status::Ok;
            else if (status == "NO")
                r.status = Status::No;
            else if (status == "BAD")
                r.status = Status::Bad;
            else
                return error("OK, NO or BAD expected in a tagged response");
            auto t = parse_resp_text(r);
            if (!t) return t.take_error();
            return r;
        }
        r.kind = ResponseKind::Untagged;
        std::string_view word = take_word();
        // A leading digit marks message data: a number, then a keyword such as FETCH, EXISTS or
        // EXPUNGE, then any values.
        if (!word.empty() && is_digit(word[0])) {
            // message-data = nz-number SP ("EXPUNGE" / ("FETCH" SP msg-att)); also EXISTS / RECENT
            std::uint64_t n = 0;
            for (char c : word) {
                if (!is_digit(c) || n > 0xffffffffull) return error("number expected");
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (n > 0xffffffffull) return error("number out of range");
            // Zero is accepted here, unlike in SEARCH, and a non-FETCH keyword may carry any
            // values or none.
            r.number = static_cast<std::uint32_t>(n);
            skip_spaces();
            r.keyword = ascii_upper(take_word());
            if (r.keyword.empty()) return error("keyword expected after a number");
            auto values = parse_values_to_end();
            if (!values) return values.take_error();
            r.values = std::move(values.value());
            // FETCH must carry exactly one parenthesised list of items.
            if (r.keyword == "FETCH" && (r.values.size() != 1 || !r.values[0].is_list()))
                return error("FETCH without its list of items");
            return r;
        }
        r.keyword = ascii_upper(word);
        if (r.keyword.empty()) return error("keyword expected");
        if (r.keyword == "OK" || r.keyword == "NO" || r.keyword == "BAD" || r.keyword == "BYE" ||
            r.keyword == "PREAUTH") {
            // Untagged status responses share resp-text parsing with tagged ones, and their status
            // is taken from the keyword.
            r.status = r.keyword == "OK"    ? Status::Ok
                       : r.keyword == "NO"  ? Status::No
                       : r.keyword == "BAD" ? Status::Bad
                       : r.keyword == "BYE" ? Status::Bye
                                            : Status::Preauth;
            auto t = parse_resp_text(r);
            if (!t) return t.take_error();
            return r;
        }
        if (r.keyword == "SEARCH") {
            // SEARCH is parsed into numbers rather than values, and a literal after it is refused.
            auto s = parse_search(r);
            if (!s) return s.take_error();
            if (!at_end()) return error("unexpected literal in SEARCH");
            return r;
        }
        // Any other untagged keyword keeps its data as generic values.
        auto values = parse_values_to_end();
        if (!values) return values.take_error();
        r.values = std::move(values.value());
        return r;
    }

  private:
    RawResponse& raw_;
    const Limits& limits_;
    std::size_t seg_ = 0;
    std::size_t pos_ = 0;
    std::size_t values_ = 0;
};

}  // namespace

Result<Response> parse_response(RawResponse&& raw, const Limits& limits) {
    // The response is moved into a local that lives for the whole parse, because the Parser holds
    // it by reference and moves literal bytes out of it.
    RawResponse owned = std::move(raw);
    Parser p(owned, limits);
    return p.parse_response();
}

}  // namespace ostrel::imap
