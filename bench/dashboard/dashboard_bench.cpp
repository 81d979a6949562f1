// The dashboard under load, on a generated store:
//  - median and p99 latency of /api/attention, /api/search and /api/overview
//    through HTTP, by one client and by 32 at once, each next to the same SQL
//    run directly on SQLite in the same run;
//  - resident memory of an idle `ostrel --serve` on that store;
//  - first paint of the interface in Chromium (when node and the browser
//    tests' playwright-core are installed).
//   build/bench/bench_dashboard [messages=100000] [requests=300]
#include <httplib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/fileio.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/time.h"
#include "dashboard/queries.h"
#include "dashboard/server.h"
#include "platform/process.h"

using namespace ostrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Number of concurrent workers in the many-clients section.
constexpr int kClients = 32;

// Elapsed time in milliseconds as a double, keeping fractions of a millisecond.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Figures {
    double median = 0, p99 = 0;
};
// Takes the samples by value and sorts the copy; at(q) picks index floor(q * size), clamped to the
// last element. With 300 samples the median is element 150 and p99 is element 297.
Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
    return {at(0.5), at(0.99)};
}

// A mailbox of a person who gets a lot of mail: two years, three accounts, mostly
// noise, a few thousand senders, duplicates across accounts, a queue longer than
// the 400 rows the dashboard shows.
void seed(int count) {
    // Words drawn Zipf-like from a vocabulary of 20,000; the searched words at fixed rates
    // (invoice in about 3 % of the mail, contract and renewal in about 1 %).
    std::vector<std::string> vocabulary;
    // Vocabulary words are "w" followed by a number computed from i, so the list is the same on
    // every run.
    for (int i = 0; i < 20000; ++i) vocabulary.push_back("w" + std::to_string(i * 7919 % 100003));
    static const char* categories[] = {"newsletter",    "newsletter", "newsletter", "notification", "notification",
                                       "transactional", "personal",   "client",     "spam",         "other"};
    // The fixed seed makes every generated store identical for a given count.
    std::mt19937 rng(42);
    // A value in [0, n) taken by modulo from the generator.
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<double> weights;
    // Weight 1/(i+1) makes word rank i drawn with probability proportional to 1/(i+1), so the
    // first few words dominate.
    for (int i = 0; i < 20000; ++i) weights.push_back(1.0 / (i + 1));
    std::discrete_distribution<int> zipf(weights.begin(), weights.end());
    const auto phrase = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            // Per word, r of 0 or 1 gives invoice (2 in 1000), 2 gives contract and 3 gives
            // renewal (1 in 1000 each); every other value draws from the vocabulary.
            const int r = pick(1000);
            s += i ? " " : "";
            s += r < 2 ? "invoice" : r < 3 ? "contract" : r < 4 ? "renewal" : vocabulary[zipf(rng)];
        }
        return s;
    };
    auto conn = core::db();
    // One transaction for the whole seed; the prepared insert below is reused for every row.
    conn.exec("BEGIN");
    auto insert = conn.prepare(
        "INSERT INTO messages(account, folder, uid, message_id, from_addr, from_name, subject, summary, category, "
        "importance, needs_reply, date_utc, seen, summarized_at, handled_at, dup_of, attachments, thread_id) "
        "VALUES (?, 'INBOX', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const long long now = core::unix_now();
    const char* accounts[] = {"home", "work", "old"};
    for (int i = 1; i <= count; ++i) {
        // Age in seconds, uniform over the last 730 days.
        const long long age = static_cast<long long>(rng() % (730LL * 86400));
        const int sender = pick(3000);
        const std::string from = "sender" + std::to_string(sender) + "@example" + std::to_string(sender % 40) + ".com";
        const std::string category = categories[pick(std::size(categories))];
        const int importance = 1 + pick(5);
        const bool needs_reply = pick(10) == 0;
        // Only mail younger than 45 days can be left unseen, and then only one time in three.
        const bool recent = age < 45 * 86400;
        const std::string date = core::utc_text(now - age);
        // The statement is reset before rebinding, since it was stepped for the previous row.
        insert.reset();
        // Arguments follow the column list: account cycles home, work, old by i % 3; summarized_at
        // equals the date; handled_at is null four times in five; after row 10, one row in 30 sets
        // dup_of to an id 1 to 10 below its own; one in seven has a PDF attachment; thread_id is i
        // / 3, so ids 6, 7 and 8 share "t2".
        insert.bind_all(accounts[i % 3], i, "<m" + std::to_string(i) + "@bench.example>", from,
                        "Sender " + std::to_string(sender), phrase(3 + pick(5)), phrase(12 + pick(12)), category,
                        importance, needs_reply ? 1 : 0, date, recent && pick(3) == 0 ? 0 : 1, date,
                        pick(5) != 0 ? std::optional<std::string>() : std::optional<std::string>(date),
                        i > 10 && pick(30) == 0 ? std::optional<long long>(i - 1 - pick(10)) : std::nullopt,
                        pick(7) == 0 ? R"([{"name":"a.pdf","size":1000}])" : "[]",
                        "t" + std::to_string(i / 3));
        insert.run();
    }
    // Mutes 50 senders (numbers 0, 7, 14 … 343) using the same address formula as the seeded mail,
    // so they match existing rows; OR IGNORE tolerates a repeat.
    for (int i = 0; i < 50; ++i)
        conn.run("INSERT OR IGNORE INTO sender_prefs(sender_addr, pref, created_at) VALUES (?, 'mute', ?)",
                 "sender" + std::to_string(i * 7) + "@example" + std::to_string(i * 7 % 40) + ".com", core::utcnow());
    conn.exec("COMMIT");
    // ANALYZE after the commit gives the query planner statistics for the generated data.
    conn.exec("ANALYZE");
}

// A measured endpoint: the printed name, the HTTP path to request, and a callable that runs the
// same SQL directly on a given connection.
struct Case {
    std::string name, path;
    std::function<void(sql::Db&)> direct;
};

// The same statements the handlers run, read to the last column of the last row.
void run_sql(sql::Db& conn, const char* text, const std::vector<std::string>& args) {
    // Arguments are bound as text, starting at parameter 1.
    auto st = conn.prepare(text);
    for (std::size_t i = 0; i < args.size(); ++i) st.bind(static_cast<int>(i + 1), args[i]);
    std::size_t bytes = 0;
    while (st.step())
        for (int c = 0; c < st.column_count(); ++c) bytes += st.text(c).size();
    if (bytes == static_cast<std::size_t>(-1)) std::abort();  // keeps the reads
}

std::vector<Case> cases() {
    // Builds a direct callable for a search expression, running kSearch followed by kSearchOrder
    // with the expression as its only parameter.
    const auto search = [](const std::string& expr) {
        return [expr](sql::Db& conn) {
            run_sql(conn, (std::string(dashboard::queries::kSearch) + dashboard::queries::kSearchOrder).c_str(), {expr});
        };
    };
    return {
        {"attention", "/api/attention",
         [](sql::Db& conn) {
             // The cut-off is 60 days before now in UTC text; an empty string is bound if the
             // query returns nothing.
             const std::string floor =
                 conn.query_text("SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-60 days')").value_or("");
             run_sql(conn, dashboard::queries::kAttentionSince, {floor});
         }},
        {"search one word", "/api/search?q=invoice", search("\"invoice\"")},
        {"search two words", "/api/search?q=contract%20renewal", search("\"contract\" \"renewal\"")},
        {"overview", "/api/overview",
         [](sql::Db& conn) {
             run_sql(conn, dashboard::queries::kOverviewAccounts, {});
             // The day window is passed as a date modifier string, bound like any other parameter.
             run_sql(conn, dashboard::queries::kOverviewByDay, {"-30 days"});
             run_sql(conn, dashboard::queries::kOverviewNoise, {"-30 days"});
         }},
    };
}

// `clients` workers at once, each `per_client` timed calls after two untimed ones;
// `before`, when given, runs untimed ahead of every call.
std::vector<double> concurrently(int clients, int per_client, const std::function<std::function<void()>()>& make,
                                 const std::function<void()>& before = {}) {
    // Each worker appends only to its own vector, so no locking is needed; the vectors are merged
    // after all threads join.
    std::vector<std::vector<double>> each(clients);
    // Every worker finishes its two warm-up calls before any starts timing, so the timed calls of
    // all clients overlap.
    std::barrier start(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            // make() runs on the worker thread, so each worker gets its own connection or HTTP
            // client.
            auto call = make();
            call();
            call();
            start.arrive_and_wait();
            for (int i = 0; i < per_client; ++i) {
                // The before hook runs ahead of the clock, so its cost stays out of the sample.
                if (before) before();
                const auto t = Clock::now();
                call();
                each[c].push_back(ms_since(t));
            }
        });
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& v : each) all.insert(all.end(), v.begin(), v.end());
    return all;
}

std::function<void()> http_call(int port, const std::string& path) {
    // Held by shared_ptr so the returned lambda and its copies share one client, which with
    // keep-alive reuses one TCP connection across calls.
    auto client = std::make_shared<httplib::Client>("127.0.0.1", port);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    client->set_read_timeout(120, 0);
    return [client, path] {
        auto res = client->Get(path);
        // Any failed or non-200 response ends the whole program with status 1 instead of recording
        // a time.
        if (!res || res->status != 200) {
            std::cerr << "request failed: " << path << ": "
                      << (res ? std::to_string(res->status) + " " + res->body : httplib::to_string(res.error())) << "\n";
            std::exit(1);
        }
    };
}

long status_kb(pid_t pid, const std::string& key, const char* file = "status") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

void print_row(const std::string& what, Figures http, Figures direct) {
    // The added column is the HTTP median minus the direct SQL median.
    std::printf("  %-17s http median %7.2f ms  p99 %7.2f ms | sql median %7.2f ms  p99 %7.2f ms | added median %6.2f ms\n",
                what.c_str(), http.median, http.p99, direct.median, direct.p99, http.median - direct.median);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 300;
    char tmpl[] = "/tmp/ostrel-bench-dash-XXXXXX";
    const fs::path root = mkdtemp(tmpl);
    // The environment is set before init_paths_at and before any db() call, so the paths and store
    // set up below follow it.
    setenv("XDG_DATA_HOME", (root / "userdata").c_str(), 1);
    unsetenv("QUENBY_DB");
    core::init_paths_at(root);
    fs::create_directories(root / "config");
    // The three account names match those the seed assigns to messages.
    core::write_file_atomic(root / "config/accounts.yaml",
                            "accounts:\n"
                            "  - name: home\n    email: me@home.example\n    host: imap.home.example\n"
                            "  - name: work\n    email: me@work.example\n    host: imap.work.example\n"
                            "  - name: old\n    email: me@old.example\n    host: imap.old.example\n");

    auto t = Clock::now();
    seed(count);
    std::printf("store: %d messages seeded in %.1f s\n", count, ms_since(t) / 1000);

    dashboard::Server server;
    // Port 0 lets the system choose a free port; port() is read only after a successful bind.
    if (!server.bind("127.0.0.1", 0)) return 1;
    // serve() blocks on this thread until server.stop() is called further down.
    std::thread serving([&] { server.serve(); });
    const int port = server.port();

    std::printf("one client, %d requests each:\n", requests);
    for (const auto& c : cases()) {
        // Each worker opens its connection once in make(), and the lambda keeps it alive, so
        // connection setup stays outside the timed calls.
        auto direct = concurrently(1, requests, [&] {
            auto conn = std::make_shared<sql::Db>(core::db());
            return [conn, &c] { c.direct(*conn); };
        });
        auto http = concurrently(1, requests, [&] { return http_call(port, c.path); });
        print_row(c.name, figures(http), figures(direct));
    }
    // The dashboard keeps the home view's answers until the store changes: the same
    // requests with a commit (from another connection) before each show the cost of
    // computing an answer afresh, on a new connection with a cold page cache.
    std::printf("one client, %d requests each, the store changed before each:\n", requests);
    {
        auto writer = std::make_shared<sql::Db>(core::db());
        long long n = 0;
        // Each call writes a new value for the same meta key on a separate connection, so every
        // call is a real change to the store.
        const auto change = [&] { writer->run("INSERT OR REPLACE INTO meta(key, value) VALUES ('bench', ?)", ++n); };
        for (const auto& c : cases()) {
            if (c.path.rfind("/api/search", 0) == 0) continue;  // never kept
            auto direct = concurrently(1, requests, [&] {
                auto conn = std::make_shared<sql::Db>(core::db());
                return [conn, &c] { c.direct(*conn); };
            }, change);
            // Here the connection is opened inside the timed call, so each sample includes the
            // cost of db().
            auto cold = concurrently(1, requests, [&] {
                return [&c] {
                    auto conn = core::db();
                    c.direct(conn);
                };
            }, change);
            auto http = concurrently(1, requests, [&] { return http_call(port, c.path); }, change);
            print_row(c.name, figures(http), figures(direct));
            std::printf("  %-17s the same SQL on a new connection (db()) each time: median %.2f ms  p99 %.2f ms\n", "",
                        figures(cold).median, figures(cold).p99);
        }
    }
    // At least 5 calls per client, otherwise a tenth of the single-client count: 30 with the
    // default of 300.
    const int per_client = std::max(5, requests / 10);
    std::printf("%d clients at once, %d requests each:\n", kClients, per_client);
    for (const auto& c : cases()) {
        auto direct = concurrently(kClients, per_client, [&] {
            auto conn = std::make_shared<sql::Db>(core::db());
            return [conn, &c] { c.direct(*conn); };
        });
        auto http = concurrently(kClients, per_client, [&] { return http_call(port, c.path); });
        print_row(c.name, figures(http), figures(direct));
    }
    // stop() makes serve() return so the thread can be joined.
    server.stop();
    serving.join();

    // The executable itself, as a user runs it, on the same store.
    const fs::path exe = platform::self_exe().parent_path().parent_path() / "ostrel";
    fs::copy_file(exe, root / "ostrel", fs::copy_options::overwrite_existing);
    // Binds a loopback socket to port 0, reads the port the kernel assigned, closes the socket,
    // and hands that number to the server through settings.yaml.
    const int serve_port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return static_cast<int>(ntohs(a.sin_port));
    }();
    core::write_file_atomic(root / "config/settings.yaml",
                            "dashboard:\n  host: 127.0.0.1\n  port: " + std::to_string(serve_port) + "\n");
    const pid_t child = fork();
    // In the child, stdout and stderr go to serve.log before exec; _exit(127) is reached only if
    // execl fails and skips the parent's exit handlers.
    if (child == 0) {
        const int out = ::open((root / "serve.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(out, 1);
        dup2(out, 2);
        execl((root / "ostrel").c_str(), "ostrel", "--serve", static_cast<char*>(nullptr));
        _exit(127);
    }
    httplib::Client client("127.0.0.1", serve_port);
    // Polls /api/accounts up to 400 times, 50 ms apart (about 20 seconds), until the server
    // answers, then waits one more second before the first reading.
    for (int i = 0; i < 400 && !client.Get("/api/accounts"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Resident memory before any view has been requested.
    const long started_kb = status_kb(child, "VmRSS");
    // Requests the page, its script and the three API endpoints once each; the responses are not
    // checked.
    for (const char* path : {"/", "/static/app.js?v=1", "/api/attention", "/api/search?q=invoice", "/api/overview"})
        client.Get(path);
    // Idle: the server gives freed memory back after two quiet seconds.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // RSS counts every resident page of the shared libraries in full; PSS shares them out
    // among the processes using them, and the private pages are the dashboard's own.
    std::printf("ostrel --serve resident memory: %.1f MB idle after start, %.1f MB idle after serving the home view "
                "(peak %.1f MB; PSS %.1f MB, private %.1f MB)\n",
                started_kb / 1024.0, status_kb(child, "VmRSS") / 1024.0, status_kb(child, "VmHWM") / 1024.0,
                status_kb(child, "Pss", "smaps_rollup") / 1024.0,
                (status_kb(child, "Private_Clean", "smaps_rollup") + status_kb(child, "Private_Dirty", "smaps_rollup")) /
                    1024.0);

    // The script path is fixed when the benchmark is compiled.
    const fs::path script = OSTREL_FIRST_PAINT_SCRIPT;
    // First paint is measured only when node is found on the PATH and the script exists.
    if (std::system("command -v node >/dev/null") == 0 && fs::exists(script)) {
        // Flushing first keeps this program's buffered output ahead of node's in the terminal.
        std::fflush(stdout);
        const std::string cmd = "node " + script.string() + " http://127.0.0.1:" + std::to_string(serve_port);
        if (std::system(cmd.c_str()) != 0) std::printf("first paint: not measured (see the message above)\n");
    }
    // SIGTERM, then waitpid collects the child so it does not linger as a zombie.
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    // Setting OSTREL_BENCH_KEEP keeps the generated store for inspection; otherwise the whole root
    // is removed.
    if (std::getenv("OSTREL_BENCH_KEEP"))
        std::printf("store kept in %s\n", root.c_str());
    else
        fs::remove_all(root);
    return 0;
}
