// Minimal URL splitting and query parsing (no regular expressions on outside input).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lantrove::url {

struct Parts {
    std::string scheme;
    std::string netloc;
    std::string path;
    std::string query;
    std::string fragment;
};

Parts split(std::string_view address);
// Host (brackets removed, lower case) and port of a netloc; port nullopt when absent or invalid.
struct HostPort {
    std::string host;
    std::optional<int> port;
    bool port_invalid = false;
};
HostPort host_port(std::string_view netloc);
std::string unquote(std::string_view text, bool plus_as_space);
// name=value pairs split at "&", percent-decoded, "+" as space; empty values
// dropped; a repeated name keeps its last value.
std::map<std::string, std::string> parse_query(std::string_view query);

}  // namespace lantrove::url
