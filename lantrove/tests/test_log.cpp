/*
 * Tests Log's pure helpers, its output to file and stdout, the size-based RotatingFile, and error
 * reporting from exceptions. The helpers format host and port, shorten text for syslog and escape
 * user names. Tests that write call Log::initialise with a file in a fresh TempDir and capture
 * stdout, because messages at the active level are echoed there too. Log state is global, so each
 * writing test re-initialises it first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "lantrove/log.h"
#include "test_support.h"

namespace lantrove {
namespace {

using lantrove::testing::read_text;
using lantrove::testing::TempDir;

TEST(LogFormat, HostPort) {
    struct Case {
        const char* host;
        int port;
        const char* expected;
    };
    // IPv6 addresses, the wildcard "::" among them, are put in brackets before the port; IPv4
    // addresses and host names are joined with a plain colon.
    for (const auto& c : std::vector<Case>{{"::1", 1993, "[::1]:1993"},
                                           {"::", 1587, "[::]:1587"},
                                           {"fe80::1", 80, "[fe80::1]:80"},
                                           {"127.0.0.1", 1993, "127.0.0.1:1993"},
                                           {"localhost", 18930, "localhost:18930"}})
        EXPECT_EQ(Log::format_host_port(c.host, c.port), c.expected) << c.host;
}

TEST(LogFormat, SyslogShorteningKeepsTheLimitIncludingTheNote) {
    const std::string message(5000, 'x');
    // A long message is cut so that the text, including the inserted note, fits beside the logger
    // name and 9 framing characters. The expected size is therefore 2048 minus the name length
    // minus 9.
    const std::string cut = Log::shorten_for_syslog(message, "lantrove");
    // The logger name and syslog's own framing (9 characters) share the 2048.
    EXPECT_EQ(cut.size(), 2048u - Log::LOGGER_NAME.size() - 9);
    EXPECT_NE(
        cut.find(
            " [ NOTE: message over syslog length limit truncated to 2048 characters; run `lantrove --debug` "
            "in a terminal to see the full output ] "),
        std::string::npos);
    // A message of exactly 2048 characters comes back unchanged, so the name and framing are
    // subtracted only once a message is actually cut.
    EXPECT_EQ(Log::shorten_for_syslog(std::string(2048, 'y'), "p"), std::string(2048, 'y'));
}

TEST(LogFile, LevelsEchoAndLineFormat) {
    TempDir dir;
    Log::initialise(dir / "lantrove.log");
    ::testing::internal::CaptureStdout();
    // At the starting level, debug messages go neither to the file nor to stdout until set_level
    // lowers the threshold.
    Log::debug("hidden", 1);
    Log::info("shown", 42, "text");
    Log::set_level(LogLevel::debug);
    Log::debug("now", "visible");
    const std::string echoed = ::testing::internal::GetCapturedStdout();
    const std::string file = read_text(dir / "lantrove.log");

    EXPECT_EQ(file.find("hidden"), std::string::npos);
    EXPECT_EQ(echoed.find("hidden"), std::string::npos);
    // File: "YYYY-MM-DD HH:MM:SS,mmm: message"; echo: "YYYY-MM-DD HH:MM:SS: message".
    const auto first_line = file.substr(0, file.find('\n'));
    // The file stamp is 23 characters, ending in a comma and milliseconds. The echoed stamp has 19
    // and no milliseconds, so its colon sits at index 19.
    ASSERT_GE(first_line.size(), 25u);
    EXPECT_EQ(first_line[4], '-');
    EXPECT_EQ(first_line[19], ',');
    EXPECT_EQ(first_line.substr(23), ": shown 42 text");
    EXPECT_NE(echoed.find(": shown 42 text\n"), std::string::npos);
    EXPECT_EQ(echoed[19], ':');
    EXPECT_NE(file.find(": now visible"), std::string::npos);
    EXPECT_NE(echoed.find(": now visible"), std::string::npos);
    EXPECT_EQ(Log::get_level(), LogLevel::debug);
}

TEST(LogFile, EveryMessageIsOneLineAndUserNamesCannotLookLikeMessages) {
    struct Case {
        const char* user;
        const char* logged;
    };
    // Spaces, CR, LF and DEL become backslash escapes and backslashes are doubled. A user name
    // therefore cannot break the line or look like a new timestamped message.
    for (const auto& c : std::vector<Case>{
             {"a@example.com", "a@example.com"},
             {"a b", "a\\x20b"},
             {"x\r\n2025-01-01 10:00:00,000: forged", "x\\r\\n2025-01-01\\x2010:00:00,000:\\x20forged"},
             {"back\\slash\x7f", "back\\\\slash\\x7f"},
         })
        EXPECT_EQ(Log::escape_user_name(c.user), c.logged) << c.user;

    TempDir dir;
    Log::initialise(dir / "lantrove.log");
    ::testing::internal::CaptureStdout();
    // Message text is escaped as well: its CR and LF become \r and \n, leaving the terminator as
    // the only line break. Spaces in messages stay as they are.
    Log::info("error text from outside:", "first\nsecond\r\n2025-01-01 10:00:00,000: third");
    ::testing::internal::GetCapturedStdout();
    const std::string file = read_text(dir / "lantrove.log");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
    EXPECT_NE(file.find(": error text from outside: first\\nsecond\\r\\n2025-01-01 10:00:00,000: third\n"),
              std::string::npos)
        << file;
}

TEST(LogFile, RotatesBeforeTheLimitAndKeepsTenOldFiles) {
    TempDir dir;
    const auto base = dir / "lantrove.log";
    RotatingFile file(base, 100, Log::MAX_LOG_FILES);
    // Each write adds the text plus a newline. The file rolls over when the next line would bring
    // it to the limit, not only when it would pass it.
    const std::string line(59, 'a');  // 60 bytes with the line break
    file.write_line(line);
    EXPECT_FALSE(std::filesystem::exists(dir / "lantrove.log.1"));
    // 60 + 40 would reach 100 bytes: roll over first.
    file.write_line(std::string(39, 'b'));
    EXPECT_EQ(read_text(dir / "lantrove.log.1"), line + "\n");
    EXPECT_EQ(read_text(base), std::string(39, 'b') + "\n");

    // With 40 bytes in the file, each 91-byte line would exceed 100, so all twelve writes roll
    // over. The newest predecessor becomes .1, the oldest kept is .10, and older content is
    // deleted.
    for (int n = 0; n < 12; ++n) file.write_line(std::string(90, static_cast<char>('c' + n)));
    // The newest old file is .1, the oldest kept is .10, nothing beyond.
    EXPECT_EQ(read_text(dir / "lantrove.log.1"), std::string(90, 'c' + 10) + "\n");
    EXPECT_EQ(read_text(dir / "lantrove.log.10"), std::string(90, 'c' + 1) + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "lantrove.log.11"));
}

TEST(LogErrors, ErrorStringAndLastError) {
    EXPECT_EQ(Log::error_string(std::runtime_error("boom")), "boom");
    // Outside a catch block no exception is active, so get_last_error returns two empty strings.
    // Inside one it gives the type name and the what() text.
    EXPECT_EQ(Log::get_last_error(), (std::pair<std::string, std::string>{}));
    try {
        throw std::invalid_argument("bad value");
    } catch (...) {
        const auto [kind, value] = Log::get_last_error();
        EXPECT_EQ(kind, "std::invalid_argument");
        EXPECT_EQ(value, "bad value");
    }
}

}  // namespace
}  // namespace lantrove
