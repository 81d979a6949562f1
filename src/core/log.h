// The shared log: one line "[<UTC time>] <message>" to standard output and
// appended to LOG_DIR/<local date>.log. Every process writes the same daily
// file; each line goes out in a single append so lines never interleave.
#pragma once

#include <string>
#include <string_view>

#include "core/time.h"

namespace ostrel::core {

void log(std::string_view message);
// "[<account>] <message>"
void log_account(std::string_view account, std::string_view message);

// Cut to max_chars characters, for the shortened error texts the logs carry.
std::string short_error(std::string_view text, std::size_t max_chars);

}  // namespace ostrel::core
