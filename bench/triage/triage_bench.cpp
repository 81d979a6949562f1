// Triage and poll benchmarks:
//   1. classification bookkeeping with an instant model (the fake answers at
//      once): messages classified per second, one core, through the real HTTP
//      client, JSON handling and per-message commits
//   2. an idle poll of five accounts on a private Dovecot (no new mail, nothing
//      due): wall time of the whole poll job, median of 15
// Run as root (Dovecot): build/bench/bench_triage [messages]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>

#include "core/config.h"
#include "core/paths.h"
#include "core/body_crypto.h"
#include "core/store.h"
#include "core/time.h"
#include "corpus.h"
#include "fakes/llm/fake_llm.h"
#include "peers/dovecot.h"
#include "poll/run_poll.h"
#include "support.h"
#include "triage/brain/brain.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Takes the vector by value, so sorting leaves the caller's list untouched. For an even count it
// returns the upper middle value: four times give index 2. It needs at least one value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The shared log also writes to stdout: keep the figures readable.
struct QuietStdout {
    // This is initialised before the constructor body runs, so the real stdout is duplicated
    // before it gets redirected.
    int saved = dup(1);
    QuietStdout() {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        close(devnull);
    }
    // Flushing first sends anything still buffered to /dev/null rather than letting it appear
    // after stdout is restored.
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Line buffering prints each figure as soon as its line ends, even when output is piped.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Defaults to 2000 messages. A non-numeric argument reads as 0.
    int total = argc > 1 ? std::atoi(argv[1]) : 2000;
    testsupport::TempDir work("ostrel-bench-triage");
    // Anything resolved from XDG_DATA_HOME lands inside the temporary folder, and QUENBY_DB no
    // longer applies.
    setenv("XDG_DATA_HOME", (work.path() / "xdg").c_str(), 1);
    unsetenv("QUENBY_DB");
    testfakes::FakeLlm llm;
    // Every request to the fake gets this same fixed answer at once, so the timing measures only
    // the bookkeeping around it.
    llm.set_default(testfakes::LlmBehavior::answer(
        R"({"category":"notification","importance":2,"needs_reply":false,"summary":"A shipping notice."})"));

    // 1. Classification bookkeeping.
    {
        fs::path root = work.path() / "classify";
        testsupport::write_file(root / "config/settings.yaml",
                                "llm:\n  base_url: " + llm.base_url() + "\n  model: instant\n");
        // Paths must point at this tree before db() opens the store.
        ostrel::core::init_paths_at(root);
        auto conn = ostrel::core::db();
        // One transaction around all inserts, so the setup is not paid per row.
        conn.exec("BEGIN");
        // Senders cycle through 300 addresses (i % 300). Bodies are cut to 4000 characters and
        // stored through enc_body, as the real store holds them.
        for (int i = 0; i < total; ++i)
            conn.run("INSERT INTO messages(account, folder, uid, from_addr, subject, snippet, date_utc) "
                     "VALUES ('a', 'INBOX', ?, ?, ?, ?, ?)",
                     i + 1, "s" + std::to_string(i % 300) + "@x.example", "Subject " + std::to_string(i),
                     ostrel::core::enc_body(benchcorpus::message(i).substr(0, 4000)), ostrel::core::utcnow());
        conn.exec("COMMIT");
        double secs, cpu;
        {
            QuietStdout quiet;
            auto start = Clock::now();
            // std::clock counts CPU time of the whole process, so the fake model's thread is
            // included.
            std::clock_t c0 = std::clock();
            ostrel::brain::process_pending(conn, total);
            cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
            secs = std::chrono::duration<double>(Clock::now() - start).count();
        }
        // Counts the messages actually summarised, so the rate reflects work done rather than work
        // asked for. It reads 0 when the query gives nothing.
        auto done = conn.query_int("SELECT COUNT(*) FROM messages WHERE summarized_at IS NOT NULL").value_or(0);
        std::printf("classification with an instant model: %lld messages in %.2f s = %.0f messages/s "
                    "(process CPU %.2f s, the fake model's thread included)\n",
                    static_cast<long long>(done), secs, static_cast<double>(done) / secs, cpu);
        // Setting BENCH_CLASSIFY_ONLY skips the Dovecot part.
        if (std::getenv("BENCH_CLASSIFY_ONLY")) return 0;
    }

    // 2. Idle poll of five accounts.
    {
        testpeers::DovecotOptions opts;
        // Replaces the default users with user1..user5, each with password "pw".
        opts.users.clear();
        for (int a = 1; a <= 5; ++a) opts.users.push_back({"user" + std::to_string(a), "pw"});
        testpeers::Dovecot dovecot(opts);
        fs::path root = work.path() / "poll";
        std::string accounts = "accounts:\n";
        for (int a = 1; a <= 5; ++a) {
            std::string u = "user" + std::to_string(a);
            std::vector<testpeers::SeedMessage> seed;
            // 100 messages per account from a separate corpus range (a*1000+i). The second field
            // is true for even i.
            for (int i = 0; i < 100; ++i) seed.push_back({benchcorpus::message(a * 1000 + i), i % 2 == 0});
            dovecot.seed(u, "INBOX", seed);
            accounts += "  - name: " + u + "\n    email: " + u + "@example.test\n    host: 127.0.0.1\n    port: " +
                        std::to_string(dovecot.plain_port()) + "\n    username: " + u + "\n";
            // The same password the Dovecot user has, under QUENBY_PW_USER<n>.
            setenv(("QUENBY_PW_USER" + std::to_string(a)).c_str(), "pw", 1);
        }
        testsupport::write_file(root / "config/accounts.yaml", accounts);
        testsupport::write_file(root / "config/settings.yaml", "llm:\n  base_url: " + llm.base_url() + "\n  model: instant\n");
        // Re-points paths from the classification tree to the poll tree.
        ostrel::core::init_paths_at(root);
        std::vector<double> times;
        {
            QuietStdout quiet;
            // Left out of the timing, so the 15 measured runs have nothing new to do.
            ostrel::run_poll::main();  // first poll: syncs, classifies, writes the weekly backup
            for (int r = 0; r < 15; ++r) {
                auto start = Clock::now();
                ostrel::run_poll::main();
                times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        }
        // Both figures are in milliseconds.
        std::printf("idle poll of 5 accounts (100 messages each, nothing due): median %.1f ms, fastest %.1f ms\n",
                    median(times), *std::min_element(times.begin(), times.end()));
    }
    return 0;
}
