/*
 * Reads configuration YAML into ordered JSON values and writes them back. parse_yaml loads a
 * document with yaml-cpp, then to_json walks the nodes under a shared node budget and depth limit,
 * resolving scalars through scalar_value and resolve_plain. emit_yaml walks JSON the other way and
 * quotes any text that needs_quotes finds would not read back as the same text, so a saved file
 * loads again unchanged.
 */
#include "core/yaml.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdint>
#include <cmath>
#include <optional>
#include <cstdlib>

#include "core/fileio.h"
#include "core/paths.h"
#include "core/text.h"

namespace ostrel::core {
namespace {

// Aliases make YAML a graph; a hostile file could expand exponentially.
constexpr std::size_t kMaxNodes = 1'000'000;
// Caps recursion in to_json, so a deeply nested document fails with a message instead of
// exhausting the stack.
constexpr int kMaxDepth = 200;

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<Json> resolve_int(std::string_view s) {
    std::string t;
    for (char c : s)
        if (c != '_') t += c;
    std::string_view v = t;
    bool neg = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        neg = v.front() == '-';
        v.remove_prefix(1);
    }
    // The sign is removed before strtoll and applied afterwards, so strtoll only sees digits.
    // "-0x1F" gives -31, and a leading zero stays decimal ("010" is 10).
    int base = 10;
    // "0x" alone has no digits after the prefix, so it falls to the decimal test, which refuses
    // it.
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        v.remove_prefix(2);
        for (char c : v)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    } else if (!all_digits(v)) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    std::string digits(v);
    long long n = std::strtoll(digits.c_str(), &end, base);
    // ERANGE refuses values past the long long range instead of clamping them; *end catches any
    // byte strtoll left unread.
    if (errno == ERANGE || *end) return std::nullopt;
    return Json(neg ? -n : n);
}

std::optional<Json> resolve_float(std::string_view s) {
    std::string l = to_lower(s);
    // Lower-casing first makes the special forms case-insensitive: ".INF" and ".Inf" both resolve.
    if (l == ".inf" || l == "+.inf") return Json(HUGE_VAL);
    if (l == "-.inf") return Json(-HUGE_VAL);
    if (l == ".nan") return Json(NAN);
    // [-+]? digits? . digits? ([eE][-+]?digits)?, with at least one digit and a dot or exponent
    std::size_t i = 0;
    if (i < l.size() && (l[i] == '+' || l[i] == '-')) ++i;
    std::size_t digits = 0;
    bool dot = false, exp = false;
    for (; i < l.size(); ++i) {
        char c = l[i];
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '_' && !exp) {
        } else if (c == '.' && !dot && !exp) {
            dot = true;
        } else if (c == 'e' && digits && !exp) {
            exp = true;
            if (i + 1 < l.size() && (l[i + 1] == '+' || l[i + 1] == '-')) ++i;
            if (i + 1 >= l.size()) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // Digits without a dot or exponent are left to resolve_int, and "." alone has no digit. So
    // "1.5" and "2e3" are floats, and "12" is not.
    if (!digits || (!dot && !exp)) return std::nullopt;
    std::string t;
    for (char c : l)
        if (c != '_') t += c;
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    if (*end) return std::nullopt;
    return Json(d);
}

// Checks run in order: null words, boolean words, integers, floats, and otherwise the text itself.
// The word lists are case-exact, so "yes" is true while "yEs" stays text.
Json resolve_plain(const std::string& s) {
    static const char* nulls[] = {"", "~", "null", "Null", "NULL"};
    for (auto n : nulls)
        if (s == n) return nullptr;
    static const char* trues[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
    static const char* falses[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
    for (auto t : trues)
        if (s == t) return true;
    for (auto f : falses)
        if (s == f) return false;
    if (auto i = resolve_int(s)) return *i;
    if (auto f = resolve_float(s)) return *f;
    return s;
}

// Valid UTF-8 without Unicode noncharacters (U+FDD0..U+FDEF, U+xFFFE and
// U+xFFFF), which the YAML reader refuses on the way back in: what we read
// must survive being written and read again.
std::string yaml_text(const std::string& raw) {
    std::string s = valid_utf8(raw);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // valid_utf8 has already run, so every lead byte starts a complete sequence whose length
        // follows from that byte alone.
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        std::uint32_t cp = 0;
        if (len == 3)
            cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        else if (len == 4)
            cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
        // (cp & 0xFFFE) == 0xFFFE matches the last two code points of every plane, U+FFFE/U+FFFF
        // through U+10FFFE/U+10FFFF. Two-byte characters never reach these ranges.
        bool nonchar = len >= 3 && ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE);
        if (nonchar)
            out += "\xEF\xBF\xBD";
        else
            out.append(s, i, len);
        i += len;
    }
    return out;
}

Json scalar_value(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    // Configuration is UTF-8 text; stray bytes must not travel on into JSON answers.
    const std::string s = yaml_text(node.Scalar());
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return s;  // quoted or explicitly text
    if (tag == "tag:yaml.org,2002:int") {
        if (auto i = resolve_int(s)) return *i;
    } else if (tag == "tag:yaml.org,2002:float") {
        if (auto f = resolve_float(s)) return *f;
        // An explicit float tag also accepts an integer form: "!!float 3" becomes 3.0. A tagged
        // scalar that resolves neither way falls through to resolve_plain at the end.
        if (auto i = resolve_int(s)) return Json(static_cast<double>(i->get<long long>()));
    } else if (tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
        return resolve_plain(s);
    } else if (tag != "?" && !tag.empty()) {
        // parse_yaml turns this exception into a ConfigError.
        throw YAML::Exception(node.Mark(), "unsupported tag " + tag);
    }
    return resolve_plain(s);
}

Json to_json(const YAML::Node& node, std::size_t& budget, int depth) {
    // The budget is shared across the whole walk, and an aliased node is walked again each time it
    // is referenced. A document that multiplies itself through aliases therefore stops after
    // kMaxNodes visits.
    if (budget-- == 0) throw YAML::Exception(node.Mark(), "document too large");
    if (depth > kMaxDepth) throw YAML::Exception(node.Mark(), "document nested too deeply");
    switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            return nullptr;
        case YAML::NodeType::Scalar:
            return scalar_value(node);
        case YAML::NodeType::Sequence: {
            Json arr = Json::array();
            for (const auto& item : node) arr.push_back(to_json(item, budget, depth + 1));
            return arr;
        }
        case YAML::NodeType::Map: {
            Json obj = Json::object();
            for (const auto& kv : node) {
                std::string key;
                if (kv.first.IsScalar()) {
                    key = yaml_text(kv.first.Scalar());
                } else if (kv.first.IsNull()) {
                    key = "null";
                } else {
                    throw YAML::Exception(kv.first.Mark(), "mapping keys must be plain values");
                }
                // A repeated key overwrites in place: ordered_json keeps the first key's position
                // and the last value.
                obj[key] = to_json(kv.second, budget, depth + 1);
            }
            return obj;
        }
    }
    return nullptr;
}

bool needs_quotes(const std::string& s) {
    if (s.empty()) return true;
    // Text that resolve_plain would read as something other than text is quoted: "yes", "~", "42"
    // and "1.5" all are.
    if (!resolve_plain(s).is_string()) return true;
    // Indicators that start or change a plain scalar's meaning.
    static const std::string_view lead = "-?:,[]{}#&*!|>'\"%@`";
    if (lead.find(s.front()) != std::string_view::npos) return true;
    if (s.front() == ' ' || s.back() == ' ') return true;
    // ": " would start a mapping value and " #" a comment inside a plain scalar, so "a: b" is
    // quoted.
    if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos || s.back() == ':') return true;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

void emit(YAML::Emitter& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::object:
            // Block style cannot write an empty mapping or list, so these go out in flow style as
            // {} and [].
            if (v.empty()) {
                out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
                break;
            }
            out << YAML::BeginMap;
            for (auto it = v.begin(); it != v.end(); ++it) {
                out << YAML::Key;
                if (needs_quotes(it.key()))
                    out << YAML::DoubleQuoted << it.key();
                else
                    out << it.key();
                out << YAML::Value;
                emit(out, it.value());
            }
            out << YAML::EndMap;
            break;
        case Json::value_t::array:
            if (v.empty()) {
                out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
                break;
            }
            out << YAML::BeginSeq;
            for (const auto& item : v) emit(out, item);
            out << YAML::EndSeq;
            break;
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            if (needs_quotes(s))
                out << YAML::DoubleQuoted << s;
            else
                out << s;
            break;
        }
        case Json::value_t::boolean:
            out << (v.get<bool>() ? "true" : "false");
            break;
        case Json::value_t::number_integer:
            out << v.get<long long>();
            break;
        case Json::value_t::number_unsigned:
            out << v.get<unsigned long long>();
            break;
        case Json::value_t::number_float: {
            double d = v.get<double>();
            if (std::isnan(d))
                out << ".nan";
            else if (std::isinf(d))
                out << (d > 0 ? ".inf" : "-.inf");
            else {
                std::string t = v.dump();
                // ".0" is added when the text has no dot or exponent, because resolve_float needs
                // one of them to read the value back as a float instead of an integer.
                if (t.find_first_of(".eE") == std::string::npos) t += ".0";
                out << t;
            }
            break;
        }
        default:
            out << YAML::Null;
    }
}

}  // namespace

Json parse_yaml(std::string_view text, const std::string& origin) {
    try {
        YAML::Node root = YAML::Load(std::string(text));
        std::size_t budget = kMaxNodes;
        Json j = to_json(root, budget, 0);
        // An empty document loads as a null root and becomes an empty mapping. A document that is
        // a single scalar or list is returned as it is.
        if (j.is_null()) return Json::object();
        return j;
    } catch (const YAML::Exception& e) {
        // Parser errors, the size and depth limits and refused tags all surface as ConfigError
        // prefixed with origin.
        throw ConfigError(origin + ": " + e.what());
    }
}

std::string emit_yaml(const Json& value) {
    YAML::Emitter out;
    out.SetIndent(2);
    emit(out, value);
    std::string s = out.c_str();
    // The result always ends in a newline; empty emitter output becomes a lone newline.
    if (s.empty() || s.back() != '\n') s += '\n';
    return s;
}

Json load_yaml(const std::string& name) {
    auto path = paths().config_dir / name;
    std::error_code ec;
    // The error_code overload returns false when the check itself fails, so that case also gives
    // an empty mapping. Messages name the file as config/<name>, whatever config_dir is.
    if (!std::filesystem::exists(path, ec)) return Json::object();
    return parse_yaml(read_file_text(path), (std::filesystem::path("config") / name).string());
}

void save_yaml(const std::string& name, const Json& mapping) {
    // The file is rewritten from the mapping alone with mode 0644, so comments and layout of the
    // old file are not kept.
    write_file_atomic(paths().config_dir / name, emit_yaml(mapping), 0644);
}

}  // namespace ostrel::core
