// The backlog analysis: per account, pass A rebuilds the sender statistics
// from the envelopes of the whole INBOX (no bodies, no model), pass B has the
// model classify the biggest senders and pulls recent unread mail into the
// store for triage. Each pass is checkpointed in backlog_state, and a pass
// writes its results in one transaction at its end (pass B per chunk of
// messages, which are stored without being counted again), so a run killed
// at any point resumes with the first unfinished pass and counts nothing
// twice. Then the queue is summarised and "State of Your Email" is written
// to REPORT_DIR/backlog_report.md and summed up on Telegram.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/sqlite.h"

namespace ostrel::backlog {

inline constexpr std::size_t SCAN_CHUNK = 500;
inline constexpr std::size_t kProgressStep = 2500;
inline constexpr std::size_t kSampleSubjects = 3;
inline constexpr std::size_t kSampleChars = 100;
inline constexpr std::size_t kClassifyBatch = 10;
inline constexpr std::size_t kReportTopSenders = 40;
inline constexpr std::size_t kReportCandidates = 30;
inline constexpr std::string_view kReportName = "backlog_report.md";

extern const std::string_view SENDER_PROMPT;

struct Candidate {
    std::string account;
    std::string sender_addr;
    std::int64_t cnt = 0;
    std::int64_t unread = 0;
    std::string classification;
    std::int64_t total_size = 0;
};

void pass_a(sql::Db& conn, const core::Account& account);
void pass_b(sql::Db& conn, const core::Account& account);
void classify_senders(sql::Db& conn, const std::string& account, long long top_n);

// Senders of at least 5 messages that are newsletters or spam, or
// notifications mostly left unread (above 80 %); largest first.
std::vector<Candidate> unsub_candidates(sql::Db& conn, std::size_t limit = kReportCandidates);

// Writes the report and sends the Telegram summary; the report's path.
std::filesystem::path build_report(sql::Db& conn);

// The job: "--account NAME", "--report-only".
int main(const std::vector<std::string>& argv);

}  // namespace ostrel::backlog
