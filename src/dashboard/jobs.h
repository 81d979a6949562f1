// The job runner's table of job names and the hooks of the jobs endpoints
// that the server and tests use.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ostrel::dashboard {

// The jobs the runner accepts: the launcher's job table.
extern const std::vector<std::string> JOB_SCRIPTS;

// Runs longer than this are ended and recorded with rc -1 (7,200 seconds).
void set_job_time_limit(std::chrono::seconds limit);
// Forgets the cached version check (tests).
void reset_version_cache();
// Start-up hook: in a packaged install with updates.auto_install on, an
// automatic update check 60 seconds later.
void auto_update_probe();

}  // namespace ostrel::dashboard
