/*
 * Turns request input into typed JSON values for a route and collects 422 faults. match_path
 * splits the pattern and the path into slash segments and captures the {name} parts. convert_text
 * types each path or query value, and validate_json_body parses the body and hands each declared
 * field to convert_json. Every converter appends to one caller-owned faults array instead of
 * stopping, so one request reports all its bad fields. Request::text and Request::flag later read
 * the converted values back out of body and query.
 */
#include "dashboard/validate.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/text.h"

namespace ostrel::dashboard {

namespace {

// Every fault carries the same three keys, whichever converter produced it.
void add_fault(Json& faults, Json loc, std::string msg, std::string type) {
    faults.push_back({{"loc", std::move(loc)}, {"msg", std::move(msg)}, {"type", std::move(type)}});
}

// Empty segments are kept because the loop runs while start is at most the size: "/a/b" gives "",
// "a", "b"; "/a/" gives "", "a", ""; an empty path gives one empty segment.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// An optional sign and 1 to 18 digits: no blanks, no fractions, nothing that overflows.
std::optional<long long> parse_integer(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    // Eighteen digits stay below the long long limit of about 9.22e18, so strtoll cannot overflow;
    // a lone sign leaves no digits and is refused.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // strtoll gets the original text with its sign, so "-42" yields -42 and "+7" yields 7.
    return std::strtoll(std::string(text).c_str(), nullptr, 10);
}

std::optional<double> parse_real(std::string_view text) {
    const std::string s(core::trim(text));
    if (s.empty() || s.size() > 64) return std::nullopt;
    // errno is cleared so that only an ERANGE from this call, for example on "1e400", rejects the
    // text.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // end must reach the last character, so "3.5x" is refused rather than read as 3.5.
    if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
    // strtod also reads hexadecimal and "inf"/"nan"; only decimal numbers are numbers here.
    for (char c : s)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return std::nullopt;
    return v;
}

// text_or_null is still "string" here; openapi_type adds its nullability.
const char* type_name(FieldType type) {
    switch (type) {
        case FieldType::integer: return "integer";
        case FieldType::real: return "number";
        case FieldType::boolean: return "boolean";
        case FieldType::list: return "array";
        case FieldType::mapping: return "object";
        case FieldType::text:
        case FieldType::text_or_null: return "string";
    }
    return "string";
}

void type_fault(Json& faults, Json loc, FieldType type) {
    switch (type) {
        case FieldType::integer: add_fault(faults, loc, "Input should be a valid integer", "int_parsing"); break;
        case FieldType::real: add_fault(faults, loc, "Input should be a valid number", "float_parsing"); break;
        case FieldType::boolean: add_fault(faults, loc, "Input should be a valid boolean", "bool_parsing"); break;
        case FieldType::list: add_fault(faults, loc, "Input should be a valid list", "list_type"); break;
        case FieldType::mapping: add_fault(faults, loc, "Input should be a valid dictionary", "dict_type"); break;
        default: add_fault(faults, loc, "Input should be a valid string", "string_type"); break;
    }
}

}  // namespace

// Case is folded but blanks are not trimmed, so "YES" is true and " yes" is neither.
std::optional<bool> parse_bool(std::string_view text) {
    const std::string t = core::to_lower(text);
    if (t == "true" || t == "1" || t == "yes" || t == "on" || t == "t" || t == "y") return true;
    if (t == "false" || t == "0" || t == "no" || t == "off" || t == "f" || t == "n") return false;
    return std::nullopt;
}

// The segment counts must agree: "/mail/{id}" matches "/mail/42" with id = "42". It matches
// neither "/mail/42/", which has an extra empty segment, nor "/mail/", whose captured segment is
// empty. Only braces around at least one character make a placeholder, so "{}" is compared
// literally.
std::optional<std::vector<std::pair<std::string, std::string>>> match_path(std::string_view pattern,
                                                                            std::string_view path) {
    const auto want = segments(pattern);
    const auto got = segments(path);
    if (want.size() != got.size()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> params;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& w = want[i];
        if (w.size() > 2 && w.front() == '{' && w.back() == '}') {
            if (got[i].empty()) return std::nullopt;
            params.emplace_back(std::string(w.substr(1, w.size() - 2)), std::string(got[i]));
        } else if (w != got[i]) {
            return std::nullopt;
        }
    }
    return params;
}

// Text types take the raw value verbatim, even when empty. Integers are not trimmed here while
// parse_real trims, so " 3" fails as an integer but passes as a real. Lists and mappings always
// give a type fault.
std::optional<Json> convert_text(const Field& field, std::string_view raw, const char* where, Json& faults) {
    const Json loc = Json::array({where, field.name});
    switch (field.type) {
        case FieldType::text:
        case FieldType::text_or_null: return Json(std::string(raw));
        case FieldType::integer:
            if (auto v = parse_integer(raw)) return Json(*v);
            break;
        case FieldType::real:
            if (auto v = parse_real(raw)) return Json(*v);
            break;
        case FieldType::boolean:
            if (auto v = parse_bool(raw)) return Json(*v);
            break;
        case FieldType::list:
        case FieldType::mapping: break;
    }
    type_fault(faults, loc, field.type);
    return std::nullopt;
}

std::optional<Json> convert_json(const Field& field, const Json& value, Json& faults) {
    const Json loc = Json::array({"body", field.name});
    switch (field.type) {
        // Only text_or_null takes a null; any other value falls through to the plain text check.
        case FieldType::text_or_null:
            if (value.is_null()) return value;
            [[fallthrough]];
        case FieldType::text:
            if (value.is_string()) return value;
            break;
        case FieldType::integer:
            if (value.is_number_integer() || value.is_number_unsigned()) {
                // Unsigned values above eighteen nines are refused, so the get<long long> below
                // stays in range.
                if (value.is_number_unsigned() && value.get<unsigned long long>() > 999999999999999999ULL) break;
                return Json(value.get<long long>());
            }
            if (value.is_number_float()) {
                const double d = value.get<double>();
                // A whole float below 1e18 in magnitude is narrowed, so 3.0 becomes 3. Any other
                // float, such as 3.5, gets the int_from_float fault and returns before the generic
                // type fault.
                if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e18) return Json(static_cast<long long>(d));
                add_fault(faults, loc, "Input should be a valid integer, got a number with a fractional part",
                          "int_from_float");
                return std::nullopt;
            }
            // The string is trimmed first, so " 3 " is accepted here though convert_text refuses
            // it.
            if (value.is_string())
                if (auto v = parse_integer(core::trim(value.get<std::string>()))) return Json(*v);
            break;
        case FieldType::real:
            if (value.is_number()) return Json(value.get<double>());
            if (value.is_string())
                if (auto v = parse_real(value.get<std::string>())) return Json(*v);
            break;
        case FieldType::boolean:
            if (value.is_boolean()) return value;
            // Only the integers 0 and 1 pass; 2 or -1 ends in the bool_parsing fault.
            if (value.is_number_integer() || value.is_number_unsigned()) {
                const auto v = value.get<long long>();
                if (v == 0 || v == 1) return Json(v == 1);
            }
            if (value.is_string())
                if (auto v = parse_bool(value.get<std::string>())) return Json(*v);
            break;
        case FieldType::list:
            if (value.is_array()) return value;
            break;
        case FieldType::mapping:
            if (value.is_object()) return value;
            break;
    }
    type_fault(faults, loc, field.type);
    return std::nullopt;
}

void validate_json_body(const Route& route, std::string_view text, Json& out, Json& faults) {
    // Parsing without exceptions yields a discarded value on bad input, which becomes a single
    // json_invalid fault.
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) {
        add_fault(faults, Json::array({"body"}), "JSON decode error", "json_invalid");
        return;
    }
    if (!parsed.is_object()) {
        add_fault(faults, Json::array({"body"}), "Input should be a valid dictionary or object to extract fields from",
                  "model_attributes_type");
        return;
    }
    // Only declared fields are read, so extra body keys are ignored. A field that fails conversion
    // is left out of out, its fault is recorded, and the loop goes on.
    for (const Field& field : route.body) {
        auto it = parsed.find(field.name);
        if (it == parsed.end()) {
            if (field.required)
                add_fault(faults, Json::array({"body", field.name}), "Field required", "missing");
            else
                out[field.name] = field.default_value;
            continue;
        }
        if (auto v = convert_json(field, *it, faults)) out[field.name] = *v;
    }
}

std::string Request::text(const std::string& name) const {
    auto from = [&](const Json& j) -> std::optional<std::string> {
        auto it = j.find(name);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // The body wins over the query, but a non-string body value is skipped, so a string query
    // value can still be returned. With neither, the result is empty.
    if (auto v = from(body)) return *v;
    if (auto v = from(query)) return *v;
    return {};
}

bool Request::flag(const std::string& name) const {
    // The query is searched before the body, the reverse of text. Only a JSON boolean counts, so a
    // string "true" gives false.
    for (const Json* j : {&query, &body}) {
        auto it = j->find(name);
        if (it != j->end() && it->is_boolean()) return it->get<bool>();
    }
    return false;
}

Json openapi_type(FieldType type) {
    Json schema = {{"type", type_name(type)}};
    if (type == FieldType::text_or_null) schema["nullable"] = true;
    return schema;
}

}  // namespace ostrel::dashboard
