// Opt-in organisation on the server: Gmail category labels ("Ostrel/Client",
// ...) on classified INBOX mail, and newsletters and spam marked read.
// Rows are marked in the store only after the server accepted the command.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"

namespace ostrel::labeler {

inline constexpr std::string_view LABEL_PREFIX = "Ostrel/";
inline constexpr std::array<std::string_view, 2> NOISE = {"newsletter", "spam"};
inline constexpr std::size_t CHUNK = 400;

// "Ostrel/" + the category with its first letter in upper case.
std::string label_for(std::string_view category);

void apply_labels(sql::Db& conn);
// Every unread noise row of every enabled account; all_existing is accepted
// for callers and changes nothing.
void mark_noise_read(sql::Db& conn, bool all_existing = false);
// Whichever of the two the settings switch on.
void run_enabled(sql::Db& conn);

// The organisation job: "--noise-now" marks noise read whatever the toggle
// says; otherwise run_enabled.
int main(const std::vector<std::string>& argv);

}  // namespace ostrel::labeler
