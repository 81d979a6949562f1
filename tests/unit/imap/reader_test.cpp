// Framing and parsing of server responses: tables of wire input and the tree
// it must give, each fed whole, split at every byte boundary, and byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/imap/reader.h"

using namespace ostrel::imap;
using namespace std::string_literals;

namespace {

// A compact description of a parsed response to compare against.
std::string describe(const Response& r) {
    // Status responses print their status, an optional bracketed code and the text. Data responses
    // print number, keyword, values through debug_string and search numbers, so literals show as
    // quoted strings.
    std::string out;
    // Adds the code and its arguments only when the response has one; both tagged and untagged
    // status lines use it.
    auto code = [&] {
        if (r.code.empty()) return;
        out += " [" + r.code;
        for (const Value& v : r.code_args) out += " " + v.debug_string();
        out += "]";
    };
    switch (r.kind) {
        case ResponseKind::Continuation:
            return "+ " + r.text;
        case ResponseKind::Tagged:
            out = r.tag + " " + to_string(r.status);
            code();
            return out + " " + r.text;
        case ResponseKind::Untagged:
            break;
    }
    // Only untagged responses get here; tagged and continuation responses have already returned.
    out = "*";
    // A status such as OK or BYE makes an untagged line a status response. Only without a status
    // is it data with a number and keyword.
    if (r.status != Status::None) {
        out += std::string(" ") + to_string(r.status);
        code();
        return out + " " + r.text;
    }
    // The number is printed only when present, as in "* 3 EXISTS" against "* FLAGS (...)".
    if (r.number) out += " " + std::to_string(*r.number);
    out += " " + r.keyword;
    for (const Value& v : r.values) out += " " + v.debug_string();
    for (auto n : r.search) out += " " + std::to_string(n);
    return out;
}

// Feeds `input` in pieces of the given split points, returns all responses or the first error.
std::vector<std::string> run(const std::string& input, const std::vector<std::size_t>& cuts,
                             Limits limits = {}) {
    // The same limits reach the reader, which frames responses, and parse_response, which builds
    // the tree, so both stages are bounded.
    ResponseReader reader(limits);
    std::vector<std::string> out;
    std::size_t prev = 0;
    std::vector<std::size_t> points = cuts;
    // The final point makes the last piece run to the end of the input. With no cuts, the whole
    // input goes in one feed.
    points.push_back(input.size());
    for (std::size_t cut : points) {
        reader.feed(std::string_view(input).substr(prev, cut - prev));
        prev = cut;
        // Drains every complete response after each piece. next() gives an error, an empty value
        // when more bytes are needed, or one framed response.
        for (;;) {
            auto next = reader.next();
            if (!next) {
                // The first error ends the run, so nothing after it can mask it.
                out.push_back("ERROR " + next.error().text);
                return out;
            }
            if (!next.value()) break;
            auto parsed = parse_response(std::move(*next.value()), limits);
            if (!parsed) {
                out.push_back("ERROR " + parsed.error().text);
                return out;
            }
            out.push_back(describe(parsed.value()));
        }
    }
    // Leftover bytes, or a response begun but not ended, mean the input stopped early.
    if (reader.buffered() != 0 || reader.mid_response()) out.push_back("INCOMPLETE");
    return out;
}

struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> expected;
};

const std::vector<Case>& cases() {
    // Built once and kept for the life of the process. Expected lines come from describe, so
    // literals print as quoted strings and lower-case nil prints as NIL. A tagged OK without text
    // ends in a blank, and a SEARCH MODSEQ suffix is dropped. Status text ending in braces stays
    // text rather than announcing a literal.
    static const std::vector<Case> c = {
        {"greeting with capabilities",
         "* OK [CAPABILITY IMAP4rev1 SASL-IR LITERAL+ STARTTLS] Dovecot ready.\r\n",
         {"* OK [CAPABILITY IMAP4rev1 SASL-IR LITERAL+ STARTTLS] Dovecot ready."}},
        {"exists and flags",
         "* 3 EXISTS\r\n* FLAGS (\\Answered \\Seen $Forwarded)\r\n",
         {"* 3 EXISTS", "* FLAGS (\\Answered \\Seen $Forwarded)"}},
        {"permanentflags with \\*",
         "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Flags permitted.\r\n",
         {"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Flags permitted."}},
        {"tagged with code",
         "A1 OK [READ-ONLY] Examine completed (0.001 + 0.000 secs).\r\n",
         {"A1 OK [READ-ONLY] Examine completed (0.001 + 0.000 secs)."}},
        {"tagged without text", "A7 OK\r\n", {"A7 OK "}},
        {"copyuid code",
         "* OK [COPYUID 1234 1:3,5 7:10] Moved UIDs.\r\n",
         {"* OK [COPYUID 1234 1:3,5 7:10] Moved UIDs."}},
        {"list with special use",
         "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent\"\r\n",
         {"* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent\""}},
        {"list with NIL delimiter and atom name",
         "* LIST (\\Noselect) NIL [Gmail]\r\n",
         {"* LIST (\\Noselect) NIL [Gmail]"}},
        // Quoted escapes: backslash and double quote.
        {"quoted escapes", "* LIST () \"/\" \"a\\\\b\\\"c\"\r\n", {"* LIST () \"/\" \"a\\\\b\\\"c\""}},
        // A mailbox name as a literal holding a quote, a blank and CRLF.
        {"literal mailbox", "* LIST () \"/\" {7}\r\na\"b\r\nc \r\n", {"* LIST () \"/\" \"a\\\"b\r\nc \""}},
        {"fetch with partial body then bodystructure",
         "* 1 FETCH (UID 5 BODY[]<0> {5}\r\nhello BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 "
         "1))\r\n",
         {"* 1 FETCH (UID 5 BODY[]<0> \"hello\" BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 "
          "1))"}},
        // Section with a blank and parentheses stays one atom; empty literal.
        {"header fields section",
         "* 2 FETCH (BODY[HEADER.FIELDS (FROM SUBJECT)] {0}\r\n UID 9)\r\n",
         {"* 2 FETCH (BODY[HEADER.FIELDS (FROM SUBJECT)] \"\" UID 9)"}},
        {"literals everywhere",
         "* 1 FETCH (ENVELOPE ({3}\r\nabc {2}\r\nxy NIL ({1}\r\n))) UID {1}\r\n7)\r\n",
         {"* 1 FETCH (ENVELOPE (\"abc\" \"xy\" NIL (\")\")) UID \"7\")"}},
        {"literal8",
         "* 1 FETCH (BINARY[1] ~{3}\r\na\0b UID 1)\r\n"s,
         {"* 1 FETCH (BINARY[1] \"a\0b\" UID 1)"s}},
        {"literal+ announcement from a server",
         "* LIST () \"/\" {3+}\r\nabc\r\n",
         {"* LIST () \"/\" \"abc\""}},
        {"body NIL, nil in lower case", "* 3 FETCH (UID 3 BODY[] nil)\r\n", {"* 3 FETCH (UID 3 BODY[] NIL)"}},
        {"8-bit bytes in a quoted string",
         "* LIST () \"/\" \"Entw\xc3\xbc rfe\"\r\n",
         {"* LIST () \"/\" \"Entw\xc3\xbc rfe\""}},
        {"continuation", "+ go ahead\r\n+\r\n", {"+ go ahead", "+ "}},
        {"search", "* SEARCH 1 5 4294967295\r\n* SEARCH\r\n", {"* SEARCH 1 5 4294967295", "* SEARCH"}},
        {"search with modseq", "* SEARCH 2 3 (MODSEQ 917162500)\r\n", {"* SEARCH 2 3"}},
        // Status text may end in something that looks like a literal; it is text.
        {"status text ending in braces",
         "A2 NO no such thing {5}\r\n* BYE bye {3}\r\n",
         {"A2 NO no such thing {5}", "* BYE bye {3}"}},
        {"bare LF line end", "* 4 EXISTS\n", {"* 4 EXISTS"}},
        {"unparsable code is kept as text",
         "* OK [ALERT \"unterminated] look\r\n",
         {"* OK [ALERT \"unterminated] look"}},
        {"several responses",
         "* 1 EXPUNGE\r\n* 2 RECENT\r\nA3 BAD [CLIENTBUG] what\r\n",
         {"* 1 EXPUNGE", "* 2 RECENT", "A3 BAD [CLIENTBUG] what"}},
    };
    return c;
}

// Each case must give the same lines when fed whole, split once at every inner byte, and fed byte
// by byte. No framing state may therefore depend on where a read ends.
TEST(ImapReader, ParsesTableWholeSplitAndByteByByte) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.wire, {}), c.expected);
        // Cuts at 0 or at the end would only repeat the whole feed, so only inner positions are
        // tried.
        for (std::size_t cut = 1; cut < c.wire.size(); ++cut) {
            auto got = run(c.wire, {cut});
            // ASSERT stops at the first failing split rather than reporting every one.
            ASSERT_EQ(got, c.expected) << "split at " << cut;
        }
        std::vector<std::size_t> every;
        for (std::size_t i = 1; i < c.wire.size(); ++i) every.push_back(i);
        EXPECT_EQ(run(c.wire, every), c.expected);
    }
}

TEST(ImapReader, IncompleteInputWaitsForMore) {
    // A literal announcing 10 bytes with only 3 received, and a line with no end, both wait for
    // more instead of failing.
    EXPECT_EQ(run("* 1 FETCH (BODY[] {10}\r\nabc", {}), std::vector<std::string>{"INCOMPLETE"});
    EXPECT_EQ(run("* 1 EXI", {}), std::vector<std::string>{"INCOMPLETE"});
}

// Every entry must give an ERROR line somewhere in the output; parsing stops with an error instead
// of crashing.
TEST(ImapReader, MalformedInputIsAnErrorNotACrash) {
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"unterminated list", "* 1 FETCH (UID 5\r\n"},
        {"unterminated quoted", "* LIST () \"/\" \"abc\r\n"},
        {"unknown tagged status", "A1 MAYBE later\r\n"},
        {"empty line", "\r\n"},
        {"fetch without list", "* 1 FETCH UID 5\r\n"},
        {"non-number in search", "* SEARCH 1 x\r\n"},
        {"zero in search", "* SEARCH 0\r\n"},
        {"number out of range", "* 99999999999 EXISTS\r\n"},
        {"brace not at line end", "* 1 FETCH (BODY[] {3}x)\r\n"},
        {"missing blank between values", "* 1 FETCH (UID 1\"x\")\r\n"},
        {"unbalanced bracket in atom", "* 1 FETCH (BODY[1 {1}\r\nx)\r\n"},
        {"close paren at top level", "* LIST ) x\r\n"},
        {"NUL in a line", "* 1 EXISTS\0\r\n"s},
        {"tag without blank", "A1\r\n"},
        {"number without keyword", "* 5\r\n"},
        {"extra data after literal in status", "* OK {3}\r\nabc\r\n"},
    };
    for (const auto& [name, wire] : bad) {
        SCOPED_TRACE(name);
        auto got = run(wire, {});
        ASSERT_FALSE(got.empty());
        // "* OK {3}" is text, so its next line is a separate (malformed) response.
        bool any_error = false;
        // rfind from position 0 matches only at the start, so this tests for an ERROR prefix.
        for (const auto& g : got) any_error = any_error || g.rfind("ERROR", 0) == 0;
        EXPECT_TRUE(any_error) << got.front();
    }
}

TEST(ImapReader, LimitsBoundMemoryAndDepth) {
    // Small caps let each limit be hit by a short input.
    Limits small;
    small.max_line = 64;
    small.max_literal = 100;
    small.max_response = 300;
    small.max_depth = 10;
    // A long line fails before its end arrives.
    auto got = run(std::string(100, 'x'), {}, small);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("longer than 64"), std::string::npos);
    // A huge literal is refused at its announcement, without waiting for bytes.
    got = run("* 1 FETCH (BODY[] {4294967296}\r\n", {}, small);
    EXPECT_NE(got.at(0).find("exceeds the limit"), std::string::npos);
    // One byte over max_literal 100 is refused in the same way.
    got = run("* 1 FETCH (BODY[] {101}\r\n", {}, small);
    EXPECT_NE(got.at(0).find("exceeds the limit"), std::string::npos);
    // Many literals add up to the response limit.
    std::string many = "* 1 FETCH (";
    // Each 90-byte literal is under max_literal, but five of them together pass max_response 300.
    for (int i = 0; i < 5; ++i) many += "A {90}\r\n" + std::string(90, 'a') + " ";
    got = run(many, {}, small);
    EXPECT_NE(got.at(0).find("response larger"), std::string::npos);
    // Nesting beyond the cap is an error, not a stack overflow.
    got = run("* X " + std::string(11, '(') + std::string(11, ')') + "\r\n", {}, small);
    EXPECT_NE(got.at(0).find("nested too deeply"), std::string::npos);
    got = run("* X " + std::string(10, '(') + std::string(10, ')') + "\r\n", {}, small);
    EXPECT_EQ(got.at(0).rfind("ERROR", 0), std::string::npos);
    // Tiny values cannot multiply into a huge tree.
    small.max_values = 20;
    std::string lists;
    for (int i = 0; i < 20; ++i) lists += "()";
    got = run("* X " + lists + "\r\n", {}, small);
    EXPECT_EQ(got.at(0).rfind("ERROR", 0), std::string::npos);
    got = run("* X " + lists + "()\r\n", {}, small);
    EXPECT_NE(got.at(0).find("too many values"), std::string::npos);
    // Default limits: 100000 nested lists are refused quickly.
    got = run("* X " + std::string(100000, '(') + "\r\n", {});
    EXPECT_NE(got.at(0).find("nested too deeply"), std::string::npos);
}

TEST(ImapReader, ReaderStaysFailedAfterAnError) {
    Limits small;
    small.max_line = 8;
    ResponseReader reader(small);
    // The first line exceeds max_line 8, so the reader fails. The second call fails too, although
    // a well-formed line follows.
    reader.feed("* 1 EXISTS but far too long\r\n* 2 EXISTS\r\n");
    EXPECT_FALSE(reader.next().ok());
    EXPECT_FALSE(reader.next().ok());
}

// BODYSTRUCTURE as Dovecot writes it; the walk reads the tree as written, so
// check that the parts land where the grammar puts them.
TEST(ImapReader, BodystructureSamplesKeepTheirShape) {
    // The walk reads each part by position. A multipart list holds its parts first, then the
    // subtype. A single part has its subtype at 1, parameters at 2, encoding at 5, size at 6 and
    // disposition at 8. A message/rfc822 part holds its envelope at 7 and its body at 8.
    const std::string mixed =
        "* 1 FETCH (UID 1 BODYSTRUCTURE ((("
        "\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 12 1 NIL NIL NIL NIL)("
        "\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 40 1 NIL NIL NIL NIL) "
        "\"alternative\" (\"boundary\" \"b2\") NIL NIL NIL)("
        "\"application\" \"pdf\" (\"name\" \"=?UTF-8?B?w5xiZXIucGRm?=\") NIL NIL \"base64\" 1234 NIL "
        "(\"attachment\" (\"filename*\" \"utf-8''%C3%9Cber.pdf\")) NIL NIL)("
        "\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 500 (\"Mon, 1 Jan 2024 10:00:00 +0200\" {9}\r\nSubj "
        "\"x\" "
        "((\"A\" NIL \"a\" \"b.example\")) NIL NIL NIL NIL NIL NIL NIL) "
        "(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 10 1 NIL NIL NIL NIL) 20 NIL NIL "
        "NIL NIL) "
        "\"mixed\" (\"boundary\" \"b1\") NIL NIL NIL))\r\n";
    ResponseReader reader;
    reader.feed(mixed);
    auto raw = reader.next();
    // raw is a result holding an optional response; both the success and the response must be
    // present.
    ASSERT_TRUE(raw.ok() && raw.value());
    auto r = parse_response(std::move(*raw.value()));
    ASSERT_TRUE(r.ok()) << r.error().text;
    // values[0] is the FETCH list UID 1 BODYSTRUCTURE (...), so the structure is item 3.
    const Value& bs = r->values.at(0).items.at(3);
    ASSERT_TRUE(bs.is_list());
    ASSERT_TRUE(bs.at(0)->is_list());  // multipart: first element is a part
    const Value& alt = *bs.at(0);
    // The second child of the alternative part, read at its subtype, index 1.
    EXPECT_EQ(alt.at(1)->at(1)->text, "html");  // 1.2
    EXPECT_EQ(alt.at(2)->text, "alternative");
    const Value& pdf = *bs.at(1);  // 2
    EXPECT_EQ(pdf.at(2)->at(1)->text, "=?UTF-8?B?w5xiZXIucGRm?=");
    EXPECT_EQ(pdf.at(5)->text, "base64");
    EXPECT_EQ(pdf.at(6)->number(), 1234u);
    // Disposition list, then its parameter list, then the value after "filename*".
    EXPECT_EQ(pdf.at(8)->at(1)->at(1)->text, "utf-8''%C3%9Cber.pdf");
    const Value& msg = *bs.at(2);                      // 3: message/rfc822
    EXPECT_EQ(msg.at(7)->at(1)->text, "Subj \"x\" ");  // envelope subject from a literal
    EXPECT_EQ(msg.at(8)->at(1)->text, "plain");        // its body
    // After the three parts comes the multipart subtype, at index 3.
    EXPECT_EQ(bs.at(3)->text, "mixed");
}

}  // namespace
