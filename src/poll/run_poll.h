// The poll: one job run every 15 minutes that fetches every enabled account,
// classifies new mail, sends the alerts of this run as one Telegram message
// and then does the upkeep that is due. A failing upkeep step is logged and
// never ends the poll. Only one poll runs at a time.
#pragma once

#include <functional>
#include <string>

#include "core/sqlite.h"

namespace ostrel::run_poll {

// Steps owned by modules that plug in later (unsubscribe enforcement, calendar
// sync); each is called in its place when set, and does nothing otherwise.
struct Hooks {
    std::function<void(sql::Db&)> enforce_unsubscribes;
    std::function<void(sql::Db&)> calendar_run_if_due;
};
void set_hooks(Hooks hooks);

void warn_failing_accounts(sql::Db& conn);
void warn_llm_down(sql::Db& conn);
void restart_assistant_if_dead();
void weekly_backup(sql::Db& conn);

// One poll; exit status 0 (also when another poll was running and this one
// stepped aside).
int main();

}  // namespace ostrel::run_poll
