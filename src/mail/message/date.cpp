/*
 * Parses an RFC 5322 Date value with a Scanner that moves a single position through the text. Its
 * skip_cfws, take, number and word methods each consume one kind of token or report a mismatch.
 * read_rfc5322_date calls them in the grammar's order and returns early whenever a token is
 * missing. Only once the whole shape, zone included, has been read does it set matched. It then
 * widens the year, checks every field's range and converts the date to seconds with
 * days_from_civil, so a well-shaped but impossible date comes back matched with no time.
 */
#include "mail/message/date.h"

#include <array>
#include <string>

namespace ostrel::mail {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<std::string_view, 7> kDayNames = {"monday", "tuesday", "wednesday", "thursday",
                                                       "friday", "saturday", "sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> kMonthNames = {"january", "february", "march",     "april",
                                                          "may",     "june",     "july",      "august",
                                                          "september", "october", "november", "december"};

struct NamedZone {
    std::string_view name;
    int minutes;  // east of UTC
};
// obs-zone of RFC 5322 section 4.3.
constexpr std::array<NamedZone, 10> kZones = {{{"ut", 0},
                                               {"gmt", 0},
                                               {"est", -5 * 60},
                                               {"edt", -4 * 60},
                                               {"cst", -6 * 60},
                                               {"cdt", -5 * 60},
                                               {"mst", -7 * 60},
                                               {"mdt", -6 * 60},
                                               {"pst", -8 * 60},
                                               {"pdt", -7 * 60}}};

// Longer words are no name we know; the bound keeps a hostile header cheap.
constexpr std::size_t kMaxWord = 16;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <std::size_t N>
std::optional<int> index_of(std::string_view word, const std::array<std::string_view, N>& short_names,
                            const std::array<std::string_view, N>& long_names) {
    // Short and long names share an index, so "tue" and "tuesday" both give 1; word has already
    // lower-cased the input.
    for (std::size_t i = 0; i < N; ++i)
        if (word == short_names[i] || word == long_names[i]) return static_cast<int>(i);
    return std::nullopt;
}

struct Number {
    int value = 0;
    // The digit count is kept apart from the value because "05" and "5" are read differently for
    // years and zones.
    std::size_t digits = 0;
};

class Scanner {
  public:
    explicit Scanner(std::string_view text) : s_(text) {}

    // [CFWS]: blanks, line breaks and comments, which nest and may hold
    // quoted pairs. False for a comment that is never closed.
    bool skip_cfws() {
        for (;;) {
            while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n'))
                ++pos_;
            if (peek() != '(') return true;
            // Counts nesting so that "(a (b) c)" closes only at its outer parenthesis; a backslash
            // hides the next character, even a parenthesis.
            std::size_t depth = 0;
            while (pos_ < s_.size()) {
                char c = s_[pos_++];
                if (c == '\\') {
                    if (pos_ < s_.size()) ++pos_;
                } else if (c == '(') {
                    ++depth;
                } else if (c == ')' && --depth == 0) {
                    break;
                }
            }
            // Input ended inside a comment. Otherwise the loop goes back for more blanks and any
            // further comment.
            if (depth != 0) return false;
        }
    }

    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

    bool take(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }

    // A run of min to max digits; a longer run is no match.
    std::optional<Number> number(std::size_t min, std::size_t max) {
        Number n;
        while (is_digit(peek())) {
            // Fails at the first digit beyond max, so with max 2 the text "123" is no match rather
            // than a read of 12.
            if (++n.digits > max) return std::nullopt;
            n.value = n.value * 10 + (s_[pos_++] - '0');
        }
        if (n.digits < min) return std::nullopt;
        return n;
    }

    // A run of letters, lower-cased; empty when longer than any name we know.
    std::string word() {
        std::size_t start = pos_;
        while (is_alpha(peek())) ++pos_;
        // The position still moves past the long word, so the caller sees an empty word and the
        // scan cannot stall on it.
        if (pos_ - start > kMaxWord) return {};
        std::string w(s_.substr(start, pos_ - start));
        // Setting bit 0x20 lower-cases correctly only because word took nothing but letters.
        for (char& c : w) c = static_cast<char>(c | 0x20);
        return w;
    }

  private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDaysIn[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
long long days_from_civil(long long y, int m, int d) {
    // Counts years from March so that a leap day falls at the end of the year. For 1970-01-01: doe
    // is 135080 in era 4, and 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Zone {
    int minutes = 0;  // east of UTC
    bool in_range = true;
};

// zone = (FWS ("+" / "-") 4DIGIT) / obs-zone; no zone at all is "-0000".
// Nothing when what follows the time is no zone.
std::optional<Zone> read_zone(Scanner& sc) {
    char sign = sc.peek();
    if (sign == '+' || sign == '-') {
        sc.take(sign);
        auto hhmm = sc.number(2, 4);
        // Three digits fit neither hhmm nor hh.
        if (!hhmm || hhmm->digits == 3) return std::nullopt;
        Zone z;
        // Four digits, as in "+0530", give hours 5 and minutes 30; two digits, as in "+05", need
        // ":30" to follow.
        int hours = hhmm->value, minutes = hhmm->value % 100;
        if (hhmm->digits == 4) {
            hours = hhmm->value / 100;
        } else {
            auto mm = sc.take(':') ? sc.number(2, 2) : std::nullopt;
            if (!mm) return std::nullopt;
            minutes = mm->value;
        }
        // Minutes above 59 still match the shape but leave the date without a time.
        z.in_range = minutes <= 59;
        z.minutes = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
        return z;
    }
    // Anything other than a sign or a letter, end of text included, is no zone and reads as
    // "-0000", offset 0.
    if (!is_alpha(sign)) return Zone{};
    std::string name = sc.word();
    // A lone "j" makes the whole reading unmatched, while other letters and unknown names give
    // offset 0.
    if (name.empty() || name == "j") return std::nullopt;  // "J" is no military zone letter
    for (const NamedZone& z : kZones)
        if (z.name == name) return Zone{z.minutes};
    return Zone{};
}

}  // namespace

DateReading read_rfc5322_date(std::string_view value) {
    DateReading out;
    Scanner sc(value);
    // A skip_cfws failure, that is an unclosed comment, ends the read unmatched at any point.
    if (!sc.skip_cfws()) return out;
    if (is_alpha(sc.peek())) {
        // An unknown weekday fails the read. A known weekday is checked only by its spelling,
        // never against the date.
        if (!index_of(sc.word(), kDays, kDayNames)) return out;
        if (!sc.skip_cfws()) return out;
        sc.take(',');
        if (!sc.skip_cfws()) return out;
    }
    auto day = sc.number(1, 2);
    if (!day || !sc.skip_cfws()) return out;
    auto month = index_of(sc.word(), kMonths, kMonthNames);
    if (!month || !sc.skip_cfws()) return out;
    auto year = sc.number(2, 4);
    if (!year || !sc.skip_cfws()) return out;
    auto hour = sc.number(1, 2);
    if (!hour || !sc.skip_cfws() || !sc.take(':') || !sc.skip_cfws()) return out;
    auto minute = sc.number(2, 2);
    if (!minute || !sc.skip_cfws()) return out;
    Number second;
    // Seconds are optional and stay 0 when absent.
    if (sc.take(':')) {
        auto s = sc.skip_cfws() ? sc.number(2, 2) : std::nullopt;
        if (!s || !sc.skip_cfws()) return out;
        second = *s;
    }
    auto zone = read_zone(sc);
    if (!zone) return out;
    // From here on the shape has matched, even if a range check below rejects the values.
    out.matched = true;

    int y = year->value;
    // "49" becomes 2049 and "50" becomes 1950; a three-digit year adds 1900, so "104" is 2004.
    if (year->digits == 2) y += y < 50 ? 2000 : 1900;
    if (year->digits == 3) y += 1900;
    const int m = *month + 1;
    // "The year is any numeric year 1900 or later" (section 3.3).
    if (y < 1900 || day->value < 1 || day->value > days_in_month(y, m) || hour->value > 23 || minute->value > 59 ||
        second.value > 60 || !zone->in_range)
        return out;
    // Local time minus the zone offset gives UTC, so 10:00 +0200 becomes 08:00; a second of 60
    // simply adds into the next minute.
    out.unix_seconds = days_from_civil(y, m, day->value) * 86400LL + hour->value * 3600LL + minute->value * 60LL +
                       second.value - zone->minutes * 60LL;
    return out;
}

}  // namespace ostrel::mail
