// Request validation against the route table: path matching, parameter and
// body field conversion, and the 422 fault list. Faults follow the common
// form {"loc": [where, name], "msg": text, "type": kind}.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/api.h"

namespace ostrel::dashboard {

// Matches a concrete path against a route pattern; the {name} segments are
// returned as raw text. nullopt when the shapes differ.
std::optional<std::vector<std::pair<std::string, std::string>>> match_path(std::string_view pattern,
                                                                            std::string_view path);

// A parameter given as text (path or query): converted to the field's type,
// or a fault appended to `faults` (loc = [where, field]).
std::optional<Json> convert_text(const Field& field, std::string_view raw, const char* where, Json& faults);

// A JSON body field: lax numbers and booleans as the usual frameworks take
// them (an integer field takes 3, 3.0 and "3"; a boolean takes true, 1, "yes"),
// but a text field takes only text.
std::optional<Json> convert_json(const Field& field, const Json& value, Json& faults);

// Validates a JSON body text against the route's body model. Fills `out`
// with every field (defaults included); appends faults otherwise.
void validate_json_body(const Route& route, std::string_view text, Json& out, Json& faults);

// The OpenAPI schema of a field type.
Json openapi_type(FieldType type);

// Reads the usual boolean forms: true/false, 1/0, yes/no, on/off, t/f, y/n.
std::optional<bool> parse_bool(std::string_view text);

}  // namespace ostrel::dashboard
