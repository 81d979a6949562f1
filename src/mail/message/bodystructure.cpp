/*
 * Turns a parsed IMAP BODYSTRUCTURE into a flat list of named parts. walk descends multipart lists
 * and numbers sections as IMAP does. For each single part it reads type, encoding and size by
 * position, then takes a file name from the Content-Type name parameter or, in its place, a
 * disposition filename. param and param_any_form look up names in flat name/value lists;
 * param_any_form also joins RFC 2231 continuations and percent-decodes them before charset
 * conversion. attachments_json serialises the result with short keys.
 */
#include "mail/message/bodystructure.h"

#include <map>

#include "core/text.h"
#include "mail/message/gmime.h"
#include "mail/message/text.h"

namespace ostrel::mail {
namespace {

// Bounds on nesting and on the number of collected parts, so a hostile structure costs bounded
// recursion and memory.
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxParts = 10000;

std::string lower_text(const imap::Value* v) {
    // Empty for a missing element, NIL or a list, so absent fields read as "".
    if (!v) return "";
    auto s = v->str();
    return s ? core::to_lower(*s) : "";
}

// A flat (name value name value ...) list as lower-cased name -> value lookups.
std::optional<std::string> param(const imap::Value* params, std::string_view name) {
    if (!params || !params->is_list()) return std::nullopt;
    // Steps over pairs, so an odd trailing name without a value is ignored; the first matching
    // name wins.
    for (std::size_t i = 0; i + 1 < params->size(); i += 2) {
        auto k = params->at(i)->str();
        auto v = params->at(i + 1)->str();
        if (k && v && core::to_lower(*k) == name) return std::string(*v);
    }
    return std::nullopt;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // -1 marks a non-hex character, which leaves the '%' in the output as it is.
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        int hi, lo;
        if (s[i] == '%' && i + 2 < s.size() && (hi = hex_value(s[i + 1])) >= 0 &&
            (lo = hex_value(s[i + 2])) >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A parameter by name, plain or in the RFC 2231 forms servers pass through
// undecoded ("filename*=utf-8''%E2%82%AC.pdf", "filename*0*=...; filename*1=...").
std::optional<std::string> param_any_form(const imap::Value* params, std::string_view name) {
    if (auto plain = param(params, name)) return plain;
    if (!params || !params->is_list()) return std::nullopt;
    std::string star = std::string(name) + "*";
    // std::map keeps segments ordered by number, so *0, *1 and *2 join in that order whatever
    // order the server sent them in.
    std::map<int, std::pair<std::string, bool>> segments;  // index -> (value, percent-encoded)
    for (std::size_t i = 0; i + 1 < params->size() && segments.size() < 100; i += 2) {
        auto k = params->at(i)->str();
        auto v = params->at(i + 1)->str();
        if (!k || !v) continue;
        std::string key = core::to_lower(*k);
        if (key == star) {
            segments[0] = {std::string(*v), true};
        } else if (key.rfind(star, 0) == 0) {
            std::string rest = key.substr(star.size());
            bool encoded = !rest.empty() && rest.back() == '*';
            if (encoded) rest.pop_back();
            // Only one to three digits after the star count as an index, so "name*x" or a
            // four-digit index is skipped.
            if (rest.empty() || rest.size() > 3 || rest.find_first_not_of("0123456789") != std::string::npos) continue;
            segments[std::stoi(rest)] = {std::string(*v), encoded};
        }
    }
    if (segments.empty()) return std::nullopt;
    std::string charset, bytes;
    bool first = true;
    for (auto& [index, seg] : segments) {
        std::string value = seg.first;
        // Only the lowest-numbered segment carries charset'language', and only when it is encoded:
        // "utf-8''a%20b.pdf" yields charset utf-8 and the value a%20b.pdf, which decodes to "a
        // b.pdf".
        if (first && seg.second) {
            // charset'language'value
            auto q1 = value.find('\'');
            auto q2 = q1 == std::string::npos ? std::string::npos : value.find('\'', q1 + 1);
            if (q2 != std::string::npos) {
                charset = value.substr(0, q1);
                value = value.substr(q2 + 1);
            }
        }
        bytes += seg.second ? percent_decode(value) : value;
        first = false;
    }
    // With no charset given, to_utf8 only validates the joined bytes as UTF-8.
    return to_utf8(bytes, charset);
}

void walk(const imap::Value& node, const std::string& section, int depth, std::vector<AttachmentInfo>& out) {
    if (depth > kMaxDepth || out.size() >= kMaxParts || !node.is_list() || node.size() == 0) return;
    // body-type-mpart: one or more bodies, then the subtype.
    if (node.at(0)->is_list()) {
        std::size_t n = 0;
        for (const auto& child : node.items) {
            if (!child.is_list()) break;
            ++n;
            // Children are numbered from 1 under their parent: the second child of part 1 is
            // "1.2", and top-level children are "1", "2" and so on.
            std::string sub = section.empty() ? std::to_string(n) : section + "." + std::to_string(n);
            walk(child, sub, depth + 1, out);
        }
        return;
    }
    // body-type-1part: type, subtype, params, id, description, encoding, size, ...
    if (node.size() < 2) return;
    AttachmentInfo info;
    info.type = lower_text(node.at(0)) + "/" + lower_text(node.at(1));
    const imap::Value* params = node.at(2);
    std::optional<std::string> name = param_any_form(params, "name");
    info.encoding = lower_text(node.at(5));
    // A missing or non-numeric size becomes 0.
    if (const auto* sz = node.at(6)) info.size = static_cast<long long>(sz->number().value_or(0));
    // The disposition is the first later element shaped (type (params...)).
    for (std::size_t i = 7; i < node.size(); ++i) {
        const imap::Value* el = node.at(i);
        if (!el->is_list() || el->size() != 2) continue;
        const imap::Value* dparams = el->at(1);
        if (!dparams->is_list() || dparams->size() == 0) continue;
        if (auto fn = param_any_form(dparams, "filename")) name = fn;
    }
    // Parts with no name, or an empty one, are left out of the list.
    if (!name || name->empty()) return;
    // A single-part message at the top has no section of its own and is reported as "1".
    info.section = section.empty() ? "1" : section;
    info.name = core::utf8_cut(decode_hdr(*name), 150);
    out.push_back(std::move(info));
}

}  // namespace

std::vector<AttachmentInfo> walk_bodystructure(const imap::Value* structure, const std::string& section) {
    std::vector<AttachmentInfo> out;
    if (structure) walk(*structure, section, 0, out);
    return out;
}

nlohmann::ordered_json attachments_json(const std::vector<AttachmentInfo>& list) {
    // An empty input gives an empty JSON array.
    auto arr = nlohmann::ordered_json::array();
    for (const auto& a : list) {
        nlohmann::ordered_json o;
        o["s"] = a.section;
        o["n"] = a.name;
        o["t"] = a.type;
        o["e"] = a.encoding;
        o["z"] = a.size;
        arr.push_back(std::move(o));
    }
    return arr;
}

}  // namespace ostrel::mail
