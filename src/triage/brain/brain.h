// Triage: the model's judgement of each new message (category, importance,
// needs-reply, one-sentence summary), the deterministic alert rules on top of
// it, and reply drafts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "core/yaml.h"
#include "triage/llm/llm.h"
#include "triage/brain/alert_row.h"

namespace ostrel::brain {

inline constexpr std::array<std::string_view, 7> CATEGORIES = {"personal", "client", "money", "security",
                                                                "notification", "newsletter", "spam"};

extern const std::string_view SYSTEM_PROMPT;  // with the two "%s" places
extern const std::string_view DRAFT_PROMPT;

struct Classification {
    std::string category{};
    int importance = 2;
    bool needs_reply = false;
    std::string summary{};
};

// What classification reads of a message row (text decrypted).
struct MessageRow {
    std::int64_t id = 0;
    std::string account{}, from_name{}, from_addr{}, to_addr{}, subject{}, text{}, date_utc{};
    std::string message_id{};
    bool seen = false;
    bool alerted = false;
};

// SYSTEM_PROMPT filled in with the categories and the business addresses.
std::string system_prompt(const std::vector<std::string>& business_addresses);
std::string message_prompt(const MessageRow& row);

// The model's answer for one message (business addresses read afresh).
// `messages` and `info` as in llm::llm_chat (1 for a real message's text).
std::optional<core::Json> llm_call(const core::Json& settings, std::string_view user_text, std::size_t messages = 0,
                                   llm::CallInfo* info = nullptr);
std::optional<Classification> clean_result(const std::optional<core::Json>& answer);
bool wrong_language(std::string_view summary, const MessageRow& row);

std::set<std::string> muted_senders(sql::Db& conn);
// The reason the message alerts, or nothing. First match wins.
std::optional<std::string> matches_alert(const MessageRow& row, const Classification& result, const core::Json& rules,
                                         long long min_importance, const std::set<std::string>& muted);

// Why a classified message did or did not alert. `rule` is matches_alert's
// reason; `not_alerted` one of the kNot* codes (empty: it alerts).
struct AlertDecision {
    std::optional<std::string> rule;
    std::string not_alerted;
    bool alerts() const { return not_alerted.empty(); }
};
inline constexpr std::string_view kNotMuted = "muted";
inline constexpr std::string_view kNotBelow = "below";        // no rule matched
inline constexpr std::string_view kNotAlerted = "alerted";    // already alerted
inline constexpr std::string_view kNotRead = "read";
inline constexpr std::string_view kNotOld = "old";            // older than alerts.max_age_days, or no date
inline constexpr std::string_view kNotDuplicate = "duplicate";  // a copy of another account's message
inline constexpr std::string_view kNotModelFailed = "model failed";
inline constexpr std::string_view kNotLocalOnly = "local only";  // privacy.local_only kept the text here

// The alert decision for a classified row; `cutoff` is the oldest date that
// still alerts (UTC text).
AlertDecision decide_alert(const MessageRow& row, const Classification& result, const core::Json& rules,
                           long long min_importance, const std::set<std::string>& muted, std::string_view cutoff);

// The decision record stored in messages.decision (JSON): the model that
// answered ("no model" when none), its judgement, the alert decision and the
// thresholds it was taken with.
core::Json decision_record(const llm::CallInfo& call, const std::optional<Classification>& result,
                           const AlertDecision& decision, long long min_importance, long long max_age_days);
// Short chip text: "why: keyword Invoice", "not alerted: read"; "" for no record.
std::string why_chip(const core::Json& record);
// The whole record in one or two lines of plain text.
std::string why_text(const core::Json& record);

// Classifies up to `limit` (default poll.batch_limit) pending INBOX rows and
// returns the alert rows; commits per message. Sends nothing.
std::vector<AlertRow> process_pending(sql::Db& conn, std::optional<long long> limit = std::nullopt);

// A reply draft for the row (stored encrypted), or nothing.
std::optional<std::string> draft_reply(sql::Db& conn, std::int64_t row_id);

}  // namespace ostrel::brain
