#include "core/ledger.h"

#include <atomic>
#include <filesystem>

#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/time.h"

namespace ostrel::core::ledger {

void record(const Entry& entry) {
    static std::atomic<bool> warned{false};
    try {
        // A tool run without a store (a unit test, a first --whoami) leaves no trace.
        std::error_code ec;
        if (!std::filesystem::exists(paths().db_path, ec)) return;
        sql::Db conn = db();
        // The caller may hold a write on its own connection; never stall it long.
        conn.busy_timeout(5'000);
        conn.run(
            "INSERT INTO ledger(day, service, host, local, requests, bytes_sent, bytes_received, prompt_tokens, "
            "completion_tokens, messages) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?7, ?8, ?9) "
            "ON CONFLICT(day, service, host) DO UPDATE SET local = ?4, requests = requests + 1, "
            "bytes_sent = bytes_sent + ?5, bytes_received = bytes_received + ?6, "
            "prompt_tokens = prompt_tokens + ?7, completion_tokens = completion_tokens + ?8, "
            "messages = messages + ?9",
            utcnow().substr(0, 10), entry.service, entry.host, entry.local ? 1 : 0, entry.bytes_sent,
            entry.bytes_received, entry.prompt_tokens, entry.completion_tokens, entry.messages);
    } catch (const std::exception& e) {
        if (!warned.exchange(true)) log("privacy ledger: " + short_error(e.what(), 150));
    }
}

}  // namespace ostrel::core::ledger
