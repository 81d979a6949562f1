// The twice-daily digest: one rollup across all accounts in Telegram HTML,
// short capped sections, running numbers on the items that want an action
// (remembered for the assistant's "done 2" / "reply 2: ..."), and nothing
// older than digest.max_item_age_days.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"

namespace ostrel::digest {

inline constexpr std::size_t CAP_ATT = 8;
inline constexpr std::size_t CAP_NUDGE = 5;
inline constexpr std::size_t CAP_WAIT = 5;
inline constexpr std::size_t kChunkCap = 3800;

struct Row {
    std::int64_t id = 0;
    std::string account{}, folder{}, thread_id{}, from_addr{}, from_name{}, to_addr{}, subject{}, date_utc{}, summary{},
        category{};
    long long importance = 0;
    bool needs_reply = false;
    bool seen = false;
};

// last_digest_at, else now minus one day.
std::string since_marker(sql::Db& conn);
std::vector<Row> needs_attention(sql::Db& conn, const std::string& since, long long min_importance);
std::vector<Row> waiting_on_them(sql::Db& conn, long long days = 3, std::size_t limit = 15);
std::vector<Row> followup_nudges(sql::Db& conn, long long days);
// Whole days since the stored time, rounded down; nothing when it does not parse.
std::optional<long long> days_old(std::string_view date_utc);

// Trimmed, cut at a word boundary to n characters with "…" when longer.
std::string word_cut(std::string_view text, std::size_t n);
// (who, subject) of a message, for keeping one line per conversation.
std::pair<std::string, std::string> conversation_key(const Row& row);

std::vector<std::string> build_blocks(sql::Db& conn, bool mark = true);
std::string build(sql::Db& conn, bool mark = true);
// Whole blocks packed into messages of at most `cap` characters.
std::vector<std::string> chunks(const std::vector<std::string>& blocks, std::size_t cap = kChunkCap);

// The job; "--dry-run" prints instead of sending.
int main(const std::vector<std::string>& argv);

}  // namespace ostrel::digest
