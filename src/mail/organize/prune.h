// Retention: after retention.noise_body_days, the stored text of noise mail
// (newsletters, notifications, spam) is dropped from the store, at most once
// per day. Headers, subjects, summaries and the mail on the server stay.
#pragma once

#include "core/sqlite.h"

namespace ostrel::prune {

void run_if_due(sql::Db& conn, int every_hours = 24);

}  // namespace ostrel::prune
