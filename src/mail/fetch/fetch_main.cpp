// ostrel-fetch [--account NAME]: syncs every enabled account (or one) into
// the store, exactly as the poll's first step does.
#include <iostream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/store.h"
#include "mail/fetch/fetch.h"
#ifdef OSTREL_HAVE_MSPROXY
#include "msproxy/msproxy.h"
#include "platform/process.h"
#endif

// Runs one sync pass over the configured accounts and logs the total. Exit codes are 0 on success,
// 2 for bad arguments, and 1 for an unknown account name or any exception.
int main(int argc, char** argv) {
    using namespace ostrel;
    std::vector<std::string> args(argv, argv + argc);
    try {
        core::bootstrap();
#ifdef OSTREL_HAVE_MSPROXY
        // Proxy accounts: the proxy is the `ostrel` beside this tool, run as `ostrel --msproxy`.
        msproxy::set_executable(platform::self_exe().parent_path() / "ostrel");
        msproxy::wire_sync_and_sending();
#endif
        std::optional<std::string> only;
        // Only `--account NAME` is accepted. Any other argument, or `--account` with no name after
        // it, prints the usage line. When `--account` is repeated, the last name wins.
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--account" && i + 1 < args.size()) {
                only = args[++i];
            } else {
                std::cerr << "usage: ostrel-fetch [--account NAME]" << std::endl;
                return 2;
            }
        }
        auto accounts = core::accounts();
        if (only) {
            std::vector<core::Account> picked;
            // Every account with a matching name is kept, so duplicate names are all synced.
            for (auto& a : accounts)
                if (a.name == *only) picked.push_back(a);
            if (picked.empty()) {
                std::cerr << "unknown account " << *only << std::endl;
                return 1;
            }
            accounts = picked;
        }
        auto conn = core::db();
        int total = 0;
        // fetch_account does not throw and returns 0 for an account that fails, so one bad account
        // neither stops the loop nor lowers the total below the others' counts.
        for (const auto& a : accounts) total += fetch::fetch_account(conn, a);
        conn.close();
        core::log("fetch done: " + std::to_string(total) + " new across " + std::to_string(accounts.size()) +
                  " account(s)");
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
