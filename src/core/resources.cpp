/*
 * Scans a table linearly up to its null-path end entry; a null table or an unlisted path gives
 * nullopt.
 */
#include "core/resources.h"

namespace ostrel::resources {

std::optional<std::string_view> find(const Entry* table, std::string_view path) {
    for (const Entry* e = table; e && e->path; ++e)
        if (path == e->path) return e->data;
    return std::nullopt;
}

}  // namespace ostrel::resources
