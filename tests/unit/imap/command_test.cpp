// Argument quoting, modified UTF-7, UID sets, search and fetch syntax, and
// the transport decision.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/imap/command.h"
#include "mail/imap/mutf7.h"
#include "net/transport.h"

using namespace ostrel::imap;
using namespace std::string_literals;

namespace {

// A command that recorded an error yields "ERROR", so refused input shows in the table instead of
// a partial wire string.
std::string wire_of_astring(const std::string& value) {
    Command c("X ");
    c.astring(value);
    return c.error() ? "ERROR" : c.debug_string();
}

// Plain values are quoted, with backslash and double quote escaped. CR, LF, 8-bit bytes or more
// than 1024 bytes switch to a {n+} literal, where n counts raw bytes: 18 for "a", CRLF and 15
// more. A value holding NUL is refused outright.
TEST(ImapCommand, QuotingKeepsEveryArgumentOneArgument) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"alice", "X \"alice\""},
        {"", "X \"\""},
        {"a\"b", "X \"a\\\"b\""},
        {"a\\b", "X \"a\\\\b\""},
        {"\\", "X \"\\\\\""},
        {"x\" OR ALL", "X \"x\\\" OR ALL\""},  // cannot close the string early
        {"(){}%*]", "X \"(){}%*]\""},
        // CR or LF cannot go in a quoted string: literal, where they are plain bytes.
        {"a\r\nA2 DELETE INBOX", "X {18+}\r\na\r\nA2 DELETE INBOX"},
        {"\n", "X {1+}\r\n\n"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         "X {7+}\r\nGr\xc3\xbc\xc3\x9f"
         "e"},  // 8-bit: literal
        {std::string(1024, 'a'), "X \"" + std::string(1024, 'a') + "\""},
        {std::string(1025, 'a'), "X {1025+}\r\n" + std::string(1025, 'a')},
        {"nul\0inside"s, "ERROR"},  // never sent
    };
    for (const auto& [in, want] : table) EXPECT_EQ(wire_of_astring(in), want) << in;
}

// Names are encoded to modified UTF-7 before quoting. Lower-case "inbox" goes out as the bare atom
// INBOX, and an empty name is an error.
TEST(ImapCommand, MailboxNamesAreEncodedThenQuoted) {
    Command c("SELECT ");
    c.mailbox(
        "Entw\xc3\xbc"
        "rfe \"neu\"");
    EXPECT_EQ(c.debug_string(), "SELECT \"Entw&APw-rfe \\\"neu\\\"\"");
    Command inbox("SELECT ");
    inbox.mailbox("inbox");
    EXPECT_EQ(inbox.debug_string(), "SELECT INBOX");
    Command empty("SELECT ");
    empty.mailbox("");
    EXPECT_TRUE(empty.error().has_value());
}

// Every row must encode to its wire form and decode back exactly. & is escaped as &-, and
// non-ASCII runs become base64 of UTF-16 between & and -, with a comma in place of the slash.
TEST(ImapMutf7, EncodesAndDecodesRfcExamples) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"INBOX", "INBOX"},
        {"", ""},
        {"&", "&-"},
        {"A&B", "A&-B"},
        {"Entw\xc3\xbc"
         "rfe",
         "Entw&APw-rfe"},
        {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
         "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"\xf0\x9f\x93\xa7 mail", "&2D3c5w- mail"},  // outside the BMP: surrogate pair
        {"a\r\nb", "a&AA0ACg-b"},                    // control characters are encoded
    };
    for (const auto& [utf8, wire] : table) {
        EXPECT_EQ(mutf7_encode(utf8), wire) << utf8;
        EXPECT_EQ(mutf7_decode(wire), utf8) << wire;
    }
}

TEST(ImapMutf7, RejectsInvalidWireNames) {
    // Each of these wire names is malformed and must decode to nothing rather than to a guessed
    // name.
    for (const std::string wire : {"&", "&Jjo", "&AGE-", "&2D3-", "&3KcA-", "caf\xc3\xa9", "&A!-", "&AP-"}) {
        EXPECT_FALSE(mutf7_decode(wire).has_value()) << wire;
    }
    EXPECT_EQ(mutf7_encode("bad\xff"), "bad&,,0-");  // invalid UTF-8 becomes U+FFFD
}

TEST(ImapCommand, UidSets) {
    // of sorts, deduplicates and merges consecutive runs, so {5,1,2,3,9,7,8,3} becomes 1:3,5,7:9.
    EXPECT_EQ(UidSet::of({5, 1, 2, 3, 9, 7, 8, 3}).str(), "1:3,5,7:9");
    EXPECT_EQ(UidSet::of({42}).str(), "42");
    EXPECT_TRUE(UidSet::of({}).empty());
    // A missing upper end prints as *, and equal ends print a single number.
    EXPECT_EQ(UidSet::range(451, std::nullopt).str(), "451:*");
    EXPECT_EQ(UidSet::range(1, 200).str(), "1:200");
    EXPECT_EQ(UidSet::range(7, 7).str(), "7");

    // Membership, as used to drop answers for UIDs not asked for.
    UidSet set = UidSet::of({5, 1, 2, 3, 9, 7, 8});
    std::vector<std::uint32_t> in;
    for (std::uint32_t u = 0; u <= 10; ++u)
        if (set.contains(u)) in.push_back(u);
    EXPECT_EQ(in, (std::vector<std::uint32_t>{1, 2, 3, 5, 7, 8, 9}));
    // A reversed range such as 9:4 covers 4 through 9.
    EXPECT_TRUE(UidSet::range(9, 4).contains(4));
    EXPECT_FALSE(UidSet::range(9, 4).contains(10));
    EXPECT_TRUE(UidSet::range(451, std::nullopt).contains(450));  // "*" may be below 451
    EXPECT_FALSE(UidSet().contains(1));
}

TEST(ImapCommand, SearchQueries) {
    // Wraps a query in a UID SEARCH command to show its wire text.
    auto render = [](const SearchQuery& q) {
        Command c("UID SEARCH ");
        q.append_to(c);
        return c.debug_string();
    };
    // An empty query renders as ALL, and criteria follow in call order. String arguments use
    // astring quoting, so injected text stays one argument. Dates print as DD-Mon-YYYY, and OR and
    // NOT wrap their sub-queries in parentheses.
    EXPECT_EQ(render(SearchQuery()), "UID SEARCH ALL");
    EXPECT_EQ(render(SearchQuery().all()), "UID SEARCH ALL");
    EXPECT_EQ(render(SearchQuery().uids(UidSet::range(451, std::nullopt))), "UID SEARCH UID 451:*");
    EXPECT_EQ(render(SearchQuery().from("news@example.com").since(Date{2024, 3, 4})),
              "UID SEARCH FROM \"news@example.com\" SINCE 04-Mar-2024");
    EXPECT_EQ(render(SearchQuery().unseen().since(Date{2026, 12, 1})), "UID SEARCH UNSEEN SINCE 01-Dec-2026");
    EXPECT_EQ(render(SearchQuery().from("x\" ALL (")), "UID SEARCH FROM \"x\\\" ALL (\"");
    EXPECT_EQ(render(SearchQuery().from("a\r\nA9 LOGOUT")), "UID SEARCH FROM {12+}\r\na\r\nA9 LOGOUT");
    EXPECT_EQ(render(SearchQuery().or_(SearchQuery().from("a@x"), SearchQuery().from("b@x")).unseen()),
              "UID SEARCH OR (FROM \"a@x\") (FROM \"b@x\") UNSEEN");
    EXPECT_EQ(render(SearchQuery().not_(SearchQuery().seen()).before(Date{2024, 12, 31})),
              "UID SEARCH NOT (SEEN) BEFORE 31-Dec-2024");
    EXPECT_EQ(render(SearchQuery().header("List-Id", "x")), "UID SEARCH HEADER \"List-Id\" \"x\"");
    // needs_utf8 reports 8-bit text in a criterion.
    EXPECT_TRUE(SearchQuery().from("j\xc3\xb6rg@x").needs_utf8());
    EXPECT_FALSE(SearchQuery().from("jorg@x").needs_utf8());
}

TEST(ImapCommand, FetchItemsAndSections) {
    // Items appear in a fixed order: UID, FLAGS, RFC822.SIZE, then the body sections, then
    // BODYSTRUCTURE.
    FetchRequest sync;
    sync.flags = sync.size = sync.bodystructure = true;
    // Section "" with peek and a partial of offset 0 and length 20480, printed as <0.20480>.
    sync.bodies.push_back({"", true, std::make_pair(0ull, 20480ull)});
    EXPECT_EQ(fetch_items(sync).value(), "(UID FLAGS RFC822.SIZE BODY.PEEK[]<0.20480> BODYSTRUCTURE)");

    FetchRequest part;
    part.bodies.push_back({"1.2", true, std::nullopt});
    part.bodies.push_back({"HEADER.FIELDS (FROM List-Unsubscribe)", true, std::nullopt});
    EXPECT_EQ(fetch_items(part).value(),
              "(UID BODY.PEEK[1.2] BODY.PEEK[HEADER.FIELDS (FROM List-Unsubscribe)])");

    // Part numbers are dot-separated positive integers without leading zeros, optionally ending in
    // a specifier. MIME needs a part number, HEADER.FIELDS lists need names separated by single
    // blanks, and specifiers must be upper case.
    for (const char* ok : {"", "1", "1.2.3", "HEADER", "TEXT", "2.MIME", "1.TEXT", "3.HEADER",
                           "HEADER.FIELDS (FROM)", "HEADER.FIELDS.NOT (A B)", "10.20"})
        EXPECT_TRUE(valid_section(ok)) << ok;
    for (const char* bad :
         {"0", "1.", ".1", "MIME", "1..2", "1.0", "HEADER.FIELDS ()", "HEADER.FIELDS (A  B)", "1] BODY[",
          "1 2", "HEADER.FIELDS (A\r\n)", "text", "01", "1.2.X"})
        EXPECT_FALSE(valid_section(bad)) << bad;
    FetchRequest hostile;
    // This section would close the bracket and add items, so rendering fails with an Argument
    // error.
    hostile.bodies.push_back({"1]<0.1> FLAGS (", true, std::nullopt});
    EXPECT_EQ(fetch_items(hostile).error().kind, ostrel::net::ErrorKind::Argument);
}

TEST(ImapCommand, FlagsMustBeAtoms) {
    // A flag is an atom with at most one leading backslash. Blanks, parentheses, quotes, braces,
    // brackets and CRLF are refused.
    for (const char* ok : {"\\Seen", "\\Deleted", "$Forwarded", "Junk", "$label1"})
        EXPECT_TRUE(valid_flag(ok)) << ok;
    for (const char* bad : {"", "\\", "a b", "x)", "(x", "\\Seen\r\n", "a\"b", "{3}", "\\\\Seen", "a]"})
        EXPECT_FALSE(valid_flag(bad)) << bad;
}

TEST(ImapCommand, Dates) {
    // Days are zero-padded, and the zone offset in minutes prints as a signed hhmm: -300 gives
    // -0500 and 330 gives +0530.
    EXPECT_EQ(format_imap_date(Date{2024, 1, 5}), "05-Jan-2024");
    EXPECT_EQ(format_imap_datetime(DateTime{Date{2026, 12, 16}, 9, 5, 7, -300}),
              "16-Dec-2026 09:05:07 -0500");
    EXPECT_EQ(format_imap_datetime(DateTime{Date{2026, 12, 16}, 23, 0, 0, 330}),
              "16-Dec-2026 23:00:00 +0530");
}

// Port 993 gives implicit TLS even on loopback. Other ports are plain only for loopback hosts:
// 127.x addresses, localhost in any case, ::1 with or without brackets, and the mapped IPv4
// loopback. Every other host gets STARTTLS, including look-alike names and an empty host.
TEST(NetTransport, DecisionByHostAndPort) {
    using ostrel::net::Transport;
    struct Row {
        const char* host;
        std::uint16_t port;
        Transport want;
    };
    const Row rows[] = {
        {"imap.example.com", 993, Transport::ImplicitTls},
        {"127.0.0.1", 993, Transport::ImplicitTls},  // 993 is TLS even on loopback
        {"imap.example.com", 143, Transport::StartTls},
        {"imap.example.com", 1993, Transport::StartTls},
        {"127.0.0.1", 1993, Transport::Plain},  // the local OAuth proxy
        {"127.8.9.10", 143, Transport::Plain},
        {"localhost", 143, Transport::Plain},
        {"LocalHost", 143, Transport::Plain},
        {"::1", 143, Transport::Plain},
        {"[::1]", 143, Transport::Plain},
        {"::ffff:127.0.0.1", 143, Transport::Plain},
        {"128.0.0.1", 143, Transport::StartTls},
        {"127.0.0.1.example.com", 143, Transport::StartTls},
        {"localhost.example.com", 143, Transport::StartTls},
        {"::2", 143, Transport::StartTls},
        {"", 143, Transport::StartTls},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ostrel::net::choose_transport(r.host, r.port), r.want) << r.host << ":" << r.port;
}

}  // namespace
