// Pass A of the backlog analysis over a large INBOX on a private Dovecot:
// messages per second and the peak memory of the scanning process, for the
// full mailbox and a tenth of it (memory must not grow with the mailbox).
//
//   ./build/bench/bench_hygiene [messages] [runs]     (root; default 50000 3)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/paths.h"
#include "core/store.h"
#include "hygiene/backlog.h"
#include "peers/dovecot.h"
#include "support.h"

namespace {

std::vector<testpeers::SeedMessage> mailbox(int n) {
    std::vector<testpeers::SeedMessage> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        int sender = (i * 7919) % 800;  // 800 senders of different sizes
        out.push_back({"Message-ID: <b" + std::to_string(i) + "@bench>\r\nFrom: Sender " + std::to_string(sender) +
                           " <s" + std::to_string(sender) + "@bulk" + std::to_string(sender % 40) +
                           ".example>\r\nTo: me@example.test\r\nSubject: Offer number " + std::to_string(i) +
                           "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nList-Unsubscribe: <https://bulk.example/u/" +
                           std::to_string(sender) + ">\r\n\r\n" + std::string(2000, 'x') + "\r\n",
                       i % 3 == 0});
    }
    return out;
}

struct Run {
    double seconds;
    long max_rss_kb;
};

// One pass A in a child process, so its peak memory is its own.
Run run_once(const std::filesystem::path& root, const std::string& user) {
    std::fflush(nullptr);  // the child must not print the parent's buffered lines again
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        ostrel::core::init_paths_at(root);
        auto conn = ostrel::core::db();
        conn.exec("DELETE FROM backlog_state");
        auto account = ostrel::core::find_account(user);
        ostrel::backlog::pass_a(conn, *account);
        std::fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {secs, ru.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::stoi(argv[1]) : 50000;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
    testpeers::DovecotOptions o;
    o.users = {{"large", "pw"}, {"small", "pw"}};
    testpeers::Dovecot dc(o);
    dc.seed("large", "INBOX", mailbox(n));
    dc.seed("small", "INBOX", mailbox(n / 10));
    testsupport::TempDir tmp{"ostrel-bench-backlog"};
    const auto root = tmp.path() / "root";
    std::string yaml = "accounts:\n";
    for (const char* user : {"large", "small"})
        yaml += std::string("  - name: ") + user + "\n    email: " + user + "@example.test\n    host: 127.0.0.1\n    port: " +
                std::to_string(dc.plain_port()) + "\n    username: " + user + "\n";
    testsupport::write_file(root / "config/accounts.yaml", yaml);
    setenv("QUENBY_PW_LARGE", "pw", 1);
    setenv("QUENBY_PW_SMALL", "pw", 1);
    setenv("XDG_DATA_HOME", (tmp.path() / "xdg").c_str(), 1);
    (void)run_once(root, "large");  // warms Dovecot's index, as a second look at a mailbox would

    for (const auto& [user, count] : {std::pair<std::string, int>{"large", n}, {"small", n / 10}}) {
        std::vector<double> rates;
        std::vector<long> rss;
        for (int r = 0; r < runs; ++r) {
            Run run = run_once(root, user);
            rates.push_back(count / run.seconds);
            rss.push_back(run.max_rss_kb);
            std::printf("%s run %d: %d messages in %.2f s = %.0f msg/s, peak RSS %ld KiB\n", user.c_str(), r + 1, count,
                        run.seconds, count / run.seconds, run.max_rss_kb);
        }
        std::sort(rates.begin(), rates.end());
        std::sort(rss.begin(), rss.end());
        std::printf("%s median: %.0f msg/s, peak RSS %ld KiB\n", user.c_str(), rates[rates.size() / 2],
                    rss[rss.size() / 2]);
    }
    return 0;
}
