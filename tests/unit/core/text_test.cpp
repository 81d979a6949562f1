/*
 * Tests the text helpers: the domain of an address, counting and cutting UTF-8 by character, and
 * replacing invalid bytes with the U+FFFD sequence EF BF BD. Also covers ASCII-only
 * case-insensitive search and comparison, the fixed 20-character UTC text form, and appends to the
 * daily log file. The log test forks several processes that write long lines at the same time,
 * then checks that each line in the single log file arrived whole.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "core/ascii.h"
#include "core/log.h"
#include "core/text.h"
#include "core_fixture.h"

namespace {
using namespace ostrel::core;

TEST(Text, DomainOf) {
    EXPECT_EQ(domain_of(""), "");
    EXPECT_EQ(domain_of("no-at-sign"), "");
    EXPECT_EQ(domain_of("a@Example.COM"), "example.com");
    // The domain is taken after the last '@', so an '@' inside the quoted local part is skipped,
    // and the result is lowercased.
    EXPECT_EQ(domain_of("\"odd@quoted\"@Host.Example"), "host.example");
}

TEST(Text, Utf8CutCountsCharactersAndRepairs) {
    // The limit counts characters, not bytes: "Grü" is three characters but four bytes.
    EXPECT_EQ(utf8_cut("Grüße", 3), "Grü");
    EXPECT_EQ(utf8_cut("日本語", 2), "日本");
    EXPECT_EQ(utf8_cut("abc", 10), "abc");
    EXPECT_EQ(utf8_length("日本語x"), 4u);
    // The stray 0xFF and the truncated lead byte 0xC3 each become one replacement character.
    EXPECT_EQ(valid_utf8("ok\xff\xc3"), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
    // An encoded surrogate is rejected one byte at a time, giving three replacements.
    EXPECT_EQ(valid_utf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(valid_utf8("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
    // Past the eight-byte ASCII steps: a character straddling the cut, a broken one after a run.
    EXPECT_EQ(utf8_cut("abcdefgh\xE2\x82\xAC" "x", 9), "abcdefgh\xE2\x82\xAC");
    EXPECT_EQ(utf8_cut("abcdefgh\xE2\x82\xAC" "x", 8), "abcdefgh");
    // Nine ASCII characters plus two broken bytes, each counted as one character, give 11.
    EXPECT_EQ(utf8_length("abcdefghi\xE2\x82"), 11u);
    EXPECT_EQ(valid_utf8("abcdefghi\xE2\x82" "abcdefghi"), "abcdefghi\xEF\xBF\xBD\xEF\xBF\xBD" "abcdefghi");
}

TEST(Text, CaseInsensitiveSearch) {
    struct Case {
        std::string_view haystack, needle;
        std::size_t from, at;
    };
    // The third field is the start offset. Starting at 1 skips "Data:" at 0 and finds "dAtA:" at
    // 6, and an empty needle is found at the start offset itself.
    const std::vector<Case> cases = {
        {"xx DATA:", "data:", 0, 3},
        {"Data: dAtA:", "data:", 1, 6},
        {"dat", "data:", 0, std::string_view::npos},
        {"\xC3\x84 data", "\xC3\xA4 DATA", 0, std::string_view::npos},  // only ASCII letters fold
        {"abc", "", 2, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(find_ci(c.haystack, c.needle, c.from), c.at) << c.haystack;
    EXPECT_TRUE(equals_ci("Content-Type", "content-TYPE"));
    EXPECT_FALSE(equals_ci("abc", "abd"));
}

TEST(Time, UtcTextForm) {
    EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utc_text(499162800), "1985-10-26T08:20:00Z");
    auto now = utcnow();
    // The form YYYY-MM-DDTHH:MM:SSZ is 20 characters, with 'T' at index 10.
    ASSERT_EQ(now.size(), 20u);
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now.back(), 'Z');
}

class Log : public coretest::CoreTest {};

TEST_F(Log, AppendsToTheDailyFileFromSeveralProcesses) {
    constexpr int kProcs = 4, kLines = 200;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            // The child's standard output goes to /dev/null, so only the log file is examined.
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            // The 300-character pad makes each line long, so writes from different processes that
            // mixed would split a line and be caught below.
            std::string pad(300, 'x');
            for (int i = 0; i < kLines; ++i) log("[acct" + std::to_string(p) + "] line " + std::to_string(i) + " " + pad);
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    // All processes must have written to a single file whose name has the length of YYYYMMDD.log.
    auto files = std::vector<std::filesystem::path>(std::filesystem::directory_iterator(root() / "data/logs"), {});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().size(), std::string("YYYYMMDD.log").size());
    std::istringstream in(testsupport::read_file(files[0]));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_EQ(line.rfind("[", 0), 0u);
        // "[" plus the 20-character time plus "]" is 22 characters, so the account tag starts at
        // offset 22.
        ASSERT_EQ(line.substr(22, 6), " [acct") << line;  // "[<20-char time>] [acctN] ..."
        // The pad must end the line; any other text after it means another process's write landed
        // inside this line.
        ASSERT_EQ(line.size(), line.find(std::string(300, 'x')) + 300) << "interleaved line";
    }
    // Expects 4 * 200 = 800 lines, so no write was lost.
    EXPECT_EQ(count, kProcs * kLines);
}

}  // namespace
