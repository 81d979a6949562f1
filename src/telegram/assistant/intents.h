// The assistant's answers: the router prompt that turns free text into a
// request record, and the handlers its intents select. Each handler reads the
// store and returns Telegram HTML, or nothing when it sent its own message
// (the calendar file). Every stored value is escaped with assistant::h.
//
// A request value of the wrong type (a limit that is not a number, a query
// that is not text) throws std::invalid_argument; the assistant's loop logs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "core/yaml.h"
#include "telegram/assistant/assistant.h"

namespace ostrel::intents {

// The example recipient shown in the router prompt and the compose answer.
inline constexpr std::string_view kExampleAddress = "dana.moreau@fernbrook.example";

inline constexpr std::string_view kNothingUrgent = "✅ <b>Nothing urgent</b> in the last 24 hours.";
inline constexpr std::string_view kNobodyOwes =
    "🎉 <b>Nobody owes you a reply</b> — every sent mail was answered.";
inline constexpr std::string_view kNoResults = "🔎 No matching emails found.";
inline constexpr std::string_view kNothingToSummarize = "No matching emails to summarize.";
inline constexpr std::string_view kSummaryFailed = "Summarization failed — check the AI settings.";
inline constexpr std::string_view kNoBody =
    "Tell me what to say: <i>email dana about moving the call to Friday</i>";
inline constexpr std::string_view kNoAccount = "No sending account configured yet.";
inline constexpr std::string_view kActFooter =
    "<i>Act by number: <b>done 2</b> · <b>snooze 2 3d</b> · <b>mute 2</b> · <b>reply 2: your message</b></i>";
inline constexpr std::string_view kSummaryPrompt =
    "Summarize these emails in a few short plain sentences, in English.";
inline constexpr std::string_view kActionListPrompt =
    " Then list concrete ACTION ITEMS for the reader as numbered lines.";
inline constexpr std::string_view kEventFile = "event.ics";

// A calendar date.
struct Date {
    int year = 0;
    int month = 0;
    int day = 0;
    bool operator==(const Date&) const = default;
};

// The category mark put in front of listed messages ("•" for others).
std::string_view cat_emoji(std::string_view category);

// The router prompt with {now} and {dow} from the local time `now`.
std::string intent_prompt(const std::tm& now);
std::string intent_prompt();

// The date a day word names, from the local date of `now`.
std::optional<Date> resolve_day(std::string_view day_word, const std::tm& now);

// The full-text expression of a search: double quotes dropped, each
// whitespace-separated word a quoted FTS5 string. "" for no words.
std::string fts_query(std::string_view query);

std::vector<assistant::MessageRow> _search_rows(sql::Db& conn, const core::Json& request);
std::optional<std::string> _resolve_addr(sql::Db& conn, std::string_view who);
std::optional<std::string> _best_account_for(sql::Db& conn, std::string_view address);

// A calendar invitation, as built before it is written and sent.
struct Attendee {
    std::string name;
    std::optional<std::string> address;
};
struct Invitation {
    std::string title;
    std::tm start{};  // local, floating
    std::tm end{};
    long long minutes = 60;
    std::vector<Attendee> attendees;
};
// RFC 5545 text escaping: backslash, semicolon and comma escaped, line breaks as "\n".
std::string ics_escape(std::string_view text);
// The iCalendar text, CRLF after every line; `now_unix` gives UID and DTSTAMP.
std::string ics_text(const Invitation& inv, long long now_unix);
std::string calendar_caption(const Invitation& inv);
// The invitation a calendar request describes (day resolved against `now`),
// or the answer text when the day cannot be pinned down.
struct CalendarPlan {
    std::optional<Invitation> invitation;
    std::string answer;
};
CalendarPlan plan_calendar(sql::Db& conn, const core::Json& request, const std::tm& now);

using Handler = std::optional<std::string> (*)(sql::Db&, const core::Json&);
std::optional<std::string> handle_urgent(sql::Db& conn, const core::Json& request);
std::optional<std::string> handle_report(sql::Db& conn, const core::Json& request);
std::optional<std::string> handle_waiting(sql::Db& conn, const core::Json& request);
std::optional<std::string> handle_search(sql::Db& conn, const core::Json& request);
std::optional<std::string> handle_summarize(sql::Db& conn, const core::Json& request);
std::optional<std::string> handle_calendar(sql::Db& conn, const core::Json& request);
std::optional<std::string> handle_compose(sql::Db& conn, const core::Json& request);

// The handler of an intent name, or nullptr.
Handler handler_for(std::string_view intent);

}  // namespace ostrel::intents
