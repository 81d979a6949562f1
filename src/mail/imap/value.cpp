/*
 * Implements the value tree's accessors: ASCII case-insensitive atom tests, text and number
 * extraction, bounds-checked list indexing, and a recursive rendering that re-quotes strings, plus
 * two ASCII-only case helpers.
 */
#include "mail/imap/value.h"

namespace ostrel::imap {

namespace {
// Folds only A-Z, so bytes outside ASCII compare unchanged, whatever the locale.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool Value::is_atom(std::string_view name) const {
    return kind == ValueKind::Atom && iequals(text, name);
}

std::optional<std::string_view> Value::str() const {
    if (kind == ValueKind::Atom || kind == ValueKind::String) return std::string_view(text);
    return std::nullopt;
}

std::optional<std::uint64_t> Value::number() const {
    // Only atoms count, so a quoted "42" is no number, and more than 20 characters cannot fit 64
    // bits. Leading zeros are accepted: "007" gives 7.
    if (kind != ValueKind::Atom || text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Rejects a digit before n * 10 + d could wrap. For 18446744073709551615 the last step has
        // n = 1844674407370955161 and d = 5 and passes, while a final 6 fails.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

const Value* Value::at(std::size_t index) const {
    // The pointer aims into items and stays valid only while that vector is left unchanged.
    if (kind != ValueKind::List || index >= items.size()) return nullptr;
    return &items[index];
}

std::string Value::debug_string() const {
    switch (kind) {
        case ValueKind::Nil:
            return "NIL";
        case ValueKind::Atom:
            return text;
        case ValueKind::String: {
            std::string out = "\"";
            for (char c : text) {
                // Backslash-escapes quote and backslash so the rendering reads back as the same
                // string: a"b becomes "a\"b".
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            return out + "\"";
        }
        case ValueKind::List: {
            std::string out = "(";
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i) out += ' ';
                out += items[i].debug_string();
            }
            return out + ")";
        }
    }
    return {};
}

}  // namespace ostrel::imap
