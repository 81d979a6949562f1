// The YAML files of CONFIG_DIR as JSON values (ordered, so saving keeps key
// order). Only plain data: mappings, lists, texts, numbers, booleans, null.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrel::core {

using Json = nlohmann::ordered_json;

// A configuration file that cannot be read; the text names the file.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses YAML text. Plain scalars resolve like YAML 1.1 loaders do (yes/no/on/
// off and true/false are booleans, ~ and null are null, numbers are numbers);
// quoted scalars stay text. An empty document is an empty mapping. Throws
// ConfigError "<origin>: <reason>".
Json parse_yaml(std::string_view text, const std::string& origin);

// Block-style YAML, keys in their order, non-ASCII as UTF-8, texts that would
// read back as another type quoted.
std::string emit_yaml(const Json& value);

// CONFIG_DIR/name; an absent file or empty document is an empty mapping.
Json load_yaml(const std::string& name);
// Replaces CONFIG_DIR/name with the whole mapping (atomically).
void save_yaml(const std::string& name, const Json& mapping);

}  // namespace ostrel::core
