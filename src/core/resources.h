// Files compiled into the executable (configuration templates, the web
// interface), looked up by their path relative to their source folder.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace ostrel::resources {

struct Entry {
    const char* path;  // nullptr ends a table
    std::string_view data;
    long long mtime = 0;  // the file's modification time when it was built in (Unix seconds)
};

// The table generated for the config_templates folder.
extern const Entry config_templates_table[];
// The table generated for the web interface (app/static).
extern const Entry app_static_table[];

std::optional<std::string_view> find(const Entry* table, std::string_view path);

}  // namespace ostrel::resources
