/*
 * Reads CSV in one pass with a small state: the field being built, the record being built, a line
 * counter for error messages, and the any flag that tells a real record from an empty line. A
 * quoted field is read in an inner loop that hands control back to the main loop at the next
 * separator; end_record flushes at each line break and at the end of the text. The result is
 * either every record or the first error.
 */
#include "core/csv.h"

namespace ostrel::core {

std::variant<std::vector<CsvRecord>, CsvError> parse_csv(std::string_view text) {
    static constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());
    std::vector<CsvRecord> records;
    CsvRecord record;
    std::string field;
    std::size_t line = 1;
    bool any = false;  // the current record has content (a lone empty line is skipped)
    std::size_t i = 0;
    auto end_record = [&] {
        if (any) {
            record.push_back(std::move(field));
            records.push_back(std::move(record));
        }
        record.clear();
        field.clear();
        any = false;
    };
    while (i < text.size()) {
        const char c = text[i];
        // A quote opens a quoted field only at the start of a field; in ab"c the quote is kept as
        // a plain character.
        if (c == '"' && field.empty()) {
            const std::size_t start_line = line;
            any = true;
            ++i;
            for (;;) {
                if (i >= text.size()) return CsvError{"unterminated quoted field on line " + std::to_string(start_line)};
                if (text[i] == '"') {
                    // A doubled quote inside a quoted field stands for one quote: "a""b" reads
                    // a"b.
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                // Line breaks inside quotes still advance line, so later errors name the right
                // line.
                if (text[i] == '\n') ++line;
                field += text[i++];
            }
            // After the closing quote only blanks may come before the separator.
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            // "a"b is an error, while "a"  , and a closing quote at the end of the text are
            // accepted.
            if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
                return CsvError{"unexpected text after a closing quote on line " + std::to_string(line)};
            continue;
        }
        if (c == ',') {
            any = true;
            record.push_back(std::move(field));
            field.clear();
        } else if (c == '\n' || c == '\r') {
            end_record();
            // The LF of a CRLF is skipped here so line advances once for the pair.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            ++line;
        } else {
            any = true;
            field += c;
        }
        ++i;
    }
    // The last record needs no line break after it; a trailing line break leaves any false, so no
    // empty record is added.
    end_record();
    return records;
}

}  // namespace ostrel::core
