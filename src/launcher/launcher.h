// The entry point: loads the configuration layer, lays out the configuration
// folder on first run, picks the mode from the command line and runs it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ostrel::launcher {

// One job of the job table. `entry` gets the job's own argument list (the
// program name, plus the job's single option for "report" and "noise"); a
// job whose module is not part of this build has no entry.
struct Job {
    std::string name;
    std::vector<std::string> options;
    std::function<int(const std::vector<std::string>& argv)> entry;
};

const std::vector<Job>& job_table();

// Creates CONFIG_DIR and copies each missing template into it; never
// overwrites, never creates accounts.yaml.
void ensure_config();

// Runs one job; 1 with "unknown job: <name>" on standard error for a name
// outside the table.
int run_job(const std::string& name);

// The OAuth proxy in this process, with its configuration written first;
// does not return (the process ends when the proxy stops).
int run_msproxy();

int main(const std::vector<std::string>& args);

}  // namespace ostrel::launcher
