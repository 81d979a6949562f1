// Answers of the home view's reads, kept while nothing they depend on changed.
#pragma once

#include "dashboard/api.h"

namespace ostrel::dashboard {

// Wraps a GET handler whose answer depends only on its query, the store, the
// settings and account files and, loosely, the clock. The answer is served
// again while the store has seen no commit (from any process), the files are
// unchanged and it is at most kReadCacheSeconds old; requests that arrive
// while it is being computed wait for that one computation.
inline constexpr int kReadCacheSeconds = 30;
Handler cached_read(Handler read);

}  // namespace ostrel::dashboard
