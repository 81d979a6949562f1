// Jobs and upkeep: running a job as a child of this executable and watching
// it, the task schedule and log-on autostart, the log tail, the backlog
// report, version check and update, and the backup download.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/backup.h"
#include "core/config.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/text.h"
#include "core/time.h"
#include "dashboard/api.h"
#include "dashboard/common.h"
#include "dashboard/integrations.h"
#include "dashboard/jobs.h"
#include "hygiene/backlog.h"
#include "platform/process.h"
#include "platform/schedule.h"

namespace ostrel::dashboard {

namespace {

// Counted in characters, not bytes (see last_chars).
constexpr std::size_t kTailChars = 1500;
constexpr std::size_t kRunErrorChars = 500;
// Six hours between checks for the latest version.
constexpr long long kVersionCacheSeconds = 21600;
// Older task names handed to install_tasks together with the current ones; the old autostart
// entries are deleted on install.
const std::vector<std::string> kLegacyTasks = {"quenby-poll", "quenby-digest", "quenby-digest-am",
                                               "quenby-digest-pm", "quenby-dashboard"};
const std::vector<std::string> kLegacyAutostart = {"quenby-dashboard", "quenby-assistant"};

// The state of one job name; rc stays empty while the job runs, and started holds the UTC start
// time.
struct JobEntry {
    bool running = false;
    std::string started;
    std::optional<int> rc;
    std::string tail;
};

std::mutex g_jobs_mutex;
// Entries are never removed, so status lists every job run since the process started. Guarded by
// g_jobs_mutex.
std::map<std::string, JobEntry> g_jobs;
// Two hours by default; a job started later uses whatever limit is set at that time.
std::chrono::seconds g_job_limit{7200};

std::mutex g_version_mutex;
// Zero makes the first version request always run a check.
long long g_version_at = 0;
std::optional<std::string> g_version_latest;

// The last `n` characters of valid UTF-8 text.
std::string last_chars(const std::string& text, std::size_t n) {
    // Walks back over the bytes and counts only those that are not continuation bytes (10xxxxxx),
    // each of which starts a character, then cuts at the last one counted. For "héllo" with n = 4:
    // o, l and l count, the 0xA9 byte of é is skipped, 0xC3 counts, giving "éllo".
    std::size_t count = 0, at = text.size();
    while (at > 0 && count < n) {
        --at;
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++count;
    }
    return text.substr(at);
}

std::string job_tail(const platform::Captured& c) {
    // stdout and stderr are joined by a newline, repaired to valid UTF-8 and trimmed before the
    // last 1500 characters are kept.
    const std::string joined = core::valid_utf8(c.out + "\n" + c.err);
    return last_chars(std::string(core::trim(joined)), kTailChars);
}

void run_job_thread(std::string name) {
    JobEntry done;
    std::string error;
    // Runs this executable with "--job <name>" in the data root, under the time limit.
    auto result = platform::run_captured({program().string(), "--job", name}, core::paths().root, g_job_limit,
                                         64 * 1024, &error);
    // The outcome is worked out without the lock: a failed start or a timeout gives rc -1 with a
    // message, and otherwise the child's own rc and output tail are kept.
    if (!result) {
        done.rc = -1;
        done.tail = core::utf8_cut(core::valid_utf8(error), kRunErrorChars);
    } else if (result->timed_out) {
        done.rc = -1;
        done.tail = "timed out after " + std::to_string(g_job_limit.count()) + " seconds";
    } else {
        done.rc = result->rc;
        done.tail = job_tail(*result);
    }
    std::lock_guard lock(g_jobs_mutex);
    // The entry was created by run_job; only running, rc and tail change, so the start time stays.
    JobEntry& entry = g_jobs[name];
    entry.running = false;
    entry.rc = done.rc;
    entry.tail = done.tail;
}

Json entry_json(const JobEntry& e) {
    return {{"running", e.running}, {"started", e.started}, {"rc", e.rc ? Json(*e.rc) : Json(nullptr)}, {"tail", e.tail}};
}

Reply run_job(Request& req) {
    const std::string name = req.path.at("job").get<std::string>();
    // Names are checked against JOB_SCRIPTS first, so no other text reaches the command line or
    // adds a map entry. This refusal, like "already running", is a 200 with ok false.
    if (std::find(JOB_SCRIPTS.begin(), JOB_SCRIPTS.end(), name) == JOB_SCRIPTS.end())
        return json_reply(fail("unknown job"));
    {
        // The check and the marking happen in one locked block, so of two requests at once only
        // one starts the job.
        std::lock_guard lock(g_jobs_mutex);
        JobEntry& entry = g_jobs[name];
        if (entry.running) return json_reply(fail("already running"));
        entry = JobEntry{true, core::utcnow(), std::nullopt, ""};
    }
    // Detached, so the reply comes back at once; clients follow progress through /api/run/status.
    std::thread(run_job_thread, name).detach();
    return json_reply(ok());
}

Reply job_status(Request&) {
    std::lock_guard lock(g_jobs_mutex);
    Json out = Json::object();
    for (const auto& [name, e] : g_jobs) out[name] = entry_json(e);
    return json_reply(out);
}

Reply report(Request&) {
    const auto file = core::paths().report_dir / std::string(backlog::kReportName);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return json_reply({{"exists", false}});
    // The file time is shown in local time as "YYYY-MM-DD HH:MM".
    const auto mtime = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(file));
    const std::time_t t = std::chrono::system_clock::to_time_t(mtime);
    std::tm local{};
    localtime_r(&t, &local);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
    return json_reply({{"exists", true}, {"generated", when}, {"markdown", core::valid_utf8(core::read_file_text(file))}});
}

Reply logs_tail(Request& req) {
    // Limited to 1..200, so n = 500 reads 200 lines and n = 0 reads one.
    const long long n = std::clamp<long long>(req.query.at("n").get<long long>(), 1, 200);
    try {
        std::vector<std::filesystem::path> logs;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(core::paths().log_dir, ec))
            if (e.path().extension() == ".log" && e.is_regular_file()) logs.push_back(e.path());
        if (logs.empty()) return json_reply({{"lines", Json::array()}});
        // The newest log is taken to be the one whose path sorts last.
        std::sort(logs.begin(), logs.end());
        const std::string text = core::valid_utf8(core::read_file_text(logs.back()));
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Splits on "\n" and strips one trailing "\r". A final newline adds no empty line:
        // "a\r\nb\n" gives ["a", "b"].
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(std::move(line));
            start = end + 1;
        }
        const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), lines.size());
        return json_reply({{"lines", std::vector<std::string>(lines.end() - static_cast<long>(k), lines.end())}});
    } catch (const std::exception& e) {
        // A read failure comes back as a single line of the list, not as an error status.
        return json_reply({{"lines", {"(log read error: " + core::valid_utf8(e.what()) + ")"}}});
    }
}

std::vector<platform::ScheduledTask> scheduled_tasks() {
    // Only two digest times are used: with none, 08:00 and 18:00; with one, e.g. "07:30", the
    // second is 18:00; more than two are cut to the first two.
    std::vector<std::string> times = core::setting_list(core::settings(), "digest.times");
    if (times.empty()) times = {"08:00", "18:00"};
    if (times.size() > 2) times.resize(2);
    while (times.size() < 2) times.push_back("18:00");
    const std::string exe = program().string();
    // The poll task has no clock time; the two digest tasks both run the digest job.
    return {{"ostrel-poll", {exe, "--job", "poll"}, std::nullopt},
            {"ostrel-digest-am", {exe, "--job", "digest"}, times[0]},
            {"ostrel-digest-pm", {exe, "--job", "digest"}, times[1]}};
}

Reply schedule_status(Request&) {
    try {
        std::vector<std::string> names;
        for (const auto& t : scheduled_tasks()) names.push_back(t.name);
        Json tasks = platform::installed_tasks(names);
        std::error_code ec;
        if (std::filesystem::exists(platform::autostart_file("ostrel-dashboard"), ec))
            tasks.push_back("dashboard-autostart");
        // "installed" depends on the poll task alone; the autostart file appears in the list as
        // "dashboard-autostart".
        const bool installed = std::find(tasks.begin(), tasks.end(), "ostrel-poll") != tasks.end();
        return json_reply({{"installed", installed}, {"tasks", tasks}});
    } catch (const std::exception& e) {
        return json_reply({{"installed", false}, {"error", core::utf8_cut(core::valid_utf8(e.what()), 200)}});
    }
}

Reply schedule_install(Request&) {
    const auto root = core::paths().root;
    const auto outcomes = platform::install_tasks(scheduled_tasks(), kLegacyTasks, root);  // a hang ends in 500
    bool all_ok = true;
    std::vector<std::string> output;
    for (const auto& o : outcomes) {
        all_ok = all_ok && o.ok;
        output.push_back(o.output);
    }
    try {
        std::error_code ec;
        // Removes the old autostart entries and always writes the dashboard one. The assistant
        // entry is only rewritten when it is already present, so installing never turns the
        // assistant on.
        for (const auto& legacy : kLegacyAutostart) std::filesystem::remove(platform::autostart_file(legacy), ec);
        const std::string exe = program().string();
        platform::write_autostart("ostrel-dashboard", "Ostrel dashboard", {exe, "--serve"}, root);
        if (std::filesystem::exists(platform::autostart_file("ostrel-assistant"), ec))
            platform::write_autostart("ostrel-assistant", "Ostrel assistant", {exe, "--assistant"}, root);
    } catch (const std::exception& e) {
        // Autostart errors are appended to the output, but they leave "ok" as the task results
        // decided.
        output.push_back(std::string("autostart: ") + e.what());
    }
    std::string joined;
    for (const auto& o : output) joined += (joined.empty() ? "" : " | ") + o;
    // Results are joined with " | " and cut to their last 500 characters.
    return json_reply({{"ok", all_ok}, {"output", last_chars(core::valid_utf8(joined), 500)}});
}

bool newer(const UpdateHooks& hooks, const std::string& latest) {
    // Without a version_tuple hook, no version counts as newer.
    if (!hooks.version_tuple) return false;
    const auto a = hooks.version_tuple(latest);
    const auto b = hooks.version_tuple(std::string(core::VERSION));
    // Tuples compare element by element, so {1, 10, 0} is greater than {1, 9, 2}.
    return !a.empty() && a > b;  // a text that does not parse is lower than any version
}

Reply version(Request&) {
    const auto hooks = update_hooks();
    const bool frozen = hooks.is_frozen ? hooks.is_frozen() : core::is_frozen();
    Json out = {{"version", core::VERSION}};
    // When checks are turned off, the answer is given without asking for the latest version.
    if (!core::setting_bool(core::settings(), "updates.check")) {
        out["latest"] = nullptr;
        out["update_available"] = false;
        out["frozen"] = frozen;
        out["check_disabled"] = true;
        return json_reply(out);
    }
    std::optional<std::string> latest;
    {
        std::unique_lock lock(g_version_mutex);
        const long long now = std::time(nullptr);
        // Checks again once more than six hours have passed. An empty answer is cached for six
        // hours as well.
        if (now - g_version_at > kVersionCacheSeconds) {
            lock.unlock();  // the check may take seconds; it is not serialised
            auto answer = hooks.latest_version ? hooks.latest_version() : std::nullopt;
            lock.lock();
            g_version_latest = answer;
            g_version_at = now;
        }
        latest = g_version_latest;
    }
    out["latest"] = latest ? Json(*latest) : Json(nullptr);
    out["update_available"] = latest && newer(hooks, *latest);
    out["frozen"] = frozen;
    return json_reply(out);
}

Reply install_update(Request&) {
    const auto hooks = update_hooks();
    // A build without the updater answers with ok false instead of failing.
    if (!hooks.install_update) return json_reply(fail("self-update is not part of this build"));
    return json_reply(hooks.install_update());
}

Reply backup(Request&) {
    const auto path = core::make_backup();  // a failure ends in 500
    Reply r;
    r.content_type = "application/zip";
    // The whole archive is read into memory as the reply body, and the download is named after the
    // archive file.
    r.body = core::read_file_text(path);
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + path.filename().string() + "\"");
    return r;
}

}  // namespace

// The only job names that run_job accepts.
const std::vector<std::string> JOB_SCRIPTS = {"poll",   "backlog",  "digest",  "sweep",       "report",
                                              "noise",  "organize", "calsync", "delete_unsub"};

void set_job_time_limit(std::chrono::seconds limit) { g_job_limit = limit; }

void reset_version_cache() {
    // The next version request runs a fresh check.
    std::lock_guard lock(g_version_mutex);
    g_version_at = 0;
    g_version_latest.reset();
}

void auto_update_probe() {
    const auto hooks = update_hooks();
    const bool frozen = hooks.is_frozen ? hooks.is_frozen() : core::is_frozen();
    // Runs only for a frozen build with updates.auto_install on and an install hook present.
    if (!frozen || !core::setting_bool(core::settings(), "updates.auto_install") || !hooks.auto_install_if_due) return;
    // Later, so that a slow or broken download never holds up the server's start.
    std::thread([hooks] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        try {
            hooks.auto_install_if_due();
        } catch (const std::exception& e) {
            core::log("update FAILED: " + core::utf8_cut(core::valid_utf8(e.what()), 200));
        }
    }).detach();
}

void add_job_routes(std::vector<Route>& r) {
    // The job name is a required text path parameter; run_job checks it against JOB_SCRIPTS.
    r.push_back({"POST", "/api/run/{job}", "Starts a job (one run per job name at a time)",
                 {{"job", FieldType::text, true}}, {}, BodyKind::none, {}, {}, run_job});
    r.push_back({"GET", "/api/run/status", "Jobs run since the dashboard started: running, started, rc, tail", {}, {},
                 BodyKind::none, {}, {}, job_status});
    r.push_back({"GET", "/api/report", "The backlog report", {}, {}, BodyKind::none, {}, {}, report});
    r.push_back({"GET", "/api/logs/tail", "The last lines of the newest log", {},
                 {{"n", FieldType::integer, false, 20, "lines, 1 to 200"}}, BodyKind::none, {}, {}, logs_tail});
    r.push_back({"GET", "/api/schedule/status", "Installed scheduled tasks and autostart", {}, {}, BodyKind::none, {},
                 {}, schedule_status});
    r.push_back({"POST", "/api/schedule/install", "Installs the poll and digest schedule and the autostart entries",
                 {}, {}, BodyKind::none, {}, {}, schedule_install});
    r.push_back({"GET", "/api/version", "Running and latest version", {}, {}, BodyKind::none, {}, {}, version});
    r.push_back({"POST", "/api/update/install", "Downloads, verifies and installs the latest version", {}, {},
                 BodyKind::none, {}, {}, install_update});
    r.push_back({"GET", "/api/backup", "A new backup archive as a download", {}, {}, BodyKind::none, {}, {}, backup});
}

}  // namespace ostrel::dashboard
