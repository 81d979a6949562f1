// A small CSV reader (RFC 4180 with the usual leniencies): fields separated by
// commas, records by LF or CRLF, double-quoted fields that may hold commas,
// line breaks and doubled quotes. Leading byte-order marks are dropped.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::core {

using CsvRecord = std::vector<std::string>;

struct CsvError {
    std::string text;
};

// Every record, empty lines skipped; an unterminated quoted field or text
// after a closing quote is an error naming its line.
std::variant<std::vector<CsvRecord>, CsvError> parse_csv(std::string_view text);

}  // namespace ostrel::core
