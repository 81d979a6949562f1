#include "launcher/launcher.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "calendar/calsync.h"
#include "core/config.h"
#include "core/env.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/resources.h"
#include "dashboard/server.h"
#include "hygiene/backlog.h"
#include "hygiene/sweep.h"
#include "mail/fetch/fetch.h"
#include "mail/organize/labeler.h"
#include "mail/sendmail/sendmail.h"
#include "poll/run_poll.h"
#include "telegram/assistant/assistant.h"
#include "telegram/digest/digest.h"
#include "update/updater.h"
#ifdef OSTREL_HAVE_MSPROXY
#include "lantrove/app.h"
#include "msproxy/msproxy.h"
#endif

namespace ostrel::launcher {
namespace {

constexpr const char* kTemplates[] = {"settings.yaml", "alerts.yaml", "accounts.example.yaml"};

// Index of the first argument equal to flag (argument 0 is the program).
std::optional<std::size_t> find_flag(const std::vector<std::string>& args, std::string_view flag) {
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == flag) return i;
    return std::nullopt;
}

int not_available(const std::string& what) {
    std::cerr << what << " is not available in this build" << std::endl;
    return 1;
}

int usage(const std::string& text) {
    std::cerr << "usage: " << text << std::endl;
    return 2;
}

// Sync and sending reach Microsoft accounts through the local proxy: make
// sure it runs first (every mode that fetches or sends goes through here).
void wire_proxy_starters() {
#ifdef OSTREL_HAVE_MSPROXY
    msproxy::wire_sync_and_sending();
#endif
}

// Steps of the poll that live in other modules.
void wire_poll_hooks() {
    run_poll::Hooks hooks;
    hooks.enforce_unsubscribes = [](sql::Db& conn) { (void)sweep::enforce_unsubscribes(conn); };
    hooks.calendar_run_if_due = [](sql::Db& conn) { calsync::run_if_due(conn); };
    run_poll::set_hooks(std::move(hooks));
}

}  // namespace

const std::vector<Job>& job_table() {
    // Entries are filled in as the modules behind them land.
    static const std::vector<Job> table = {
        {"poll", {}, [](const std::vector<std::string>&) { return run_poll::main(); }},
        {"backlog", {}, backlog::main},
        {"digest", {}, digest::main},
        {"sweep", {}, sweep::main},
        {"delete_unsub", {}, [](const std::vector<std::string>&) { return sweep::main_delete_unsubscribed(); }},
        {"report", {"--report-only"}, backlog::main},
        {"noise", {"--noise-now"}, labeler::main},
        {"organize", {}, labeler::main},
        {"calsync", {}, [](const std::vector<std::string>&) { return calsync::main(); }},
    };
    return table;
}

void ensure_config() {
    const auto& dir = core::paths().config_dir;
    std::filesystem::create_directories(dir);
    for (const char* name : kTemplates) {
        auto target = dir / name;
        std::error_code ec;
        if (std::filesystem::exists(target, ec)) continue;
        auto data = resources::find(resources::config_templates_table, name);
        if (!data) continue;
        core::write_file_atomic(target, *data, 0644);
    }
}

int run_job(const std::string& name) {
    const auto& table = job_table();
    auto it = std::find_if(table.begin(), table.end(), [&](const Job& j) { return j.name == name; });
    if (it == table.end()) {
        std::cerr << "unknown job: " << name << std::endl;
        return 1;
    }
    if (!it->entry) return not_available("job '" + name + "'");
    // A job's own option parsing never sees the launcher's arguments.
    std::vector<std::string> argv = {"ostrel"};
    argv.insert(argv.end(), it->options.begin(), it->options.end());
    return it->entry(argv);
}

int run_msproxy() {
#ifdef OSTREL_HAVE_MSPROXY
    msproxy::ensure_config();
    // The proxy keeps its own tokens and needs none of Ostrel's secrets; without
    // them neither it nor a browser it opens can leak them.
    core::unset_secret_env();
    // The log file is always named: the manager reads the sign-in address from it.
    const int status =
        lantrove::App::main({"lantrove", "--config-file", msproxy::cfg().string(), "--no-gui",
                             "--local-server-auth", "--log-file", msproxy::lantrove_log().string()});
    // The proxy's connection and redirect threads end with the process, not before it.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(status);
#else
    return not_available("--msproxy");
#endif
}

int main(const std::vector<std::string>& args) {
    try {
        core::bootstrap();

        if (auto i = find_flag(args, "--finish-update")) {
            if (*i + 2 >= args.size()) return usage("ostrel --finish-update <pid> <target>");
            const std::string& pid = args[*i + 1];
            if (pid.empty() || pid.size() > 9 ||
                pid.find_first_not_of("0123456789") != std::string::npos)
                return usage("ostrel --finish-update <pid> <target>");
            return updater::finish_update(static_cast<pid_t>(std::stol(pid)), args[*i + 2]);
        }

        ensure_config();
        wire_proxy_starters();
        wire_poll_hooks();

        if (find_flag(args, "--msproxy")) return run_msproxy();
        if (find_flag(args, "--assistant")) return assistant::main();
        if (auto i = find_flag(args, "--job")) {
            if (*i + 1 >= args.size()) return usage("ostrel --job <name>");
            return run_job(args[*i + 1]);
        }
        updater::cleanup_staging();
        return dashboard::run_server(!find_flag(args, "--serve"));
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}

}  // namespace ostrel::launcher
