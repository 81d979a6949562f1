// Cost of opening the store and of body encryption.
//   build/bench/bench_core [--benchmark_repetitions=9 --benchmark_report_aggregates_only=true]
// OpenStore vs BareOpen gives the ratio of db() to a plain sqlite3_open_v2 +
// WAL pragma on the same existing store; the Body* runs report bytes/s.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/body_crypto.h"
#include "core/paths.h"
#include "core/store.h"

namespace {
namespace fs = std::filesystem;

struct Env {
    fs::path dir;
    Env() {
        char tmpl[] = "/tmp/ostrel-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("XDG_DATA_HOME", (dir / "user").c_str(), 1);
        unsetenv("QUENBY_DB");
        ostrel::core::init_paths_at(dir);
        auto c = ostrel::core::db();  // an existing store, as every later open finds it
        // All 5000 inserts run in one transaction, so seeding costs one commit rather than 5000.
        c.exec("BEGIN");
        for (int i = 0; i < 5000; ++i)
            c.run("INSERT INTO messages(account, uid, subject, summary) VALUES ('a', ?, 'subject', 'summary')", i);
        c.exec("COMMIT");
    }
    ~Env() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if the directory cannot be
        // removed.
        fs::remove_all(dir, ec);
    }
};
// The function-local static is built on the first call from any benchmark and destroyed at exit,
// so the store is seeded once and outside every timed loop.
Env& env() {
    static Env e;
    return e;
}

// Each iteration opens a connection through db() and drops it at the end of the loop body;
// DoNotOptimize on the handle keeps the open from being optimised away.
void OpenStore(benchmark::State& state) {
    env();
    for (auto _ : state) {
        auto c = ostrel::core::db();
        benchmark::DoNotOptimize(c.handle());
    }
}
BENCHMARK(OpenStore);

void BareOpen(benchmark::State& state) {
    auto path = ostrel::core::paths().db_path;
    env();
    for (auto _ : state) {
        sqlite3* db = nullptr;
        // Opens the same store file, then sets WAL as db() is compared against; each iteration
        // closes the handle again.
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db);
    }
}
BENCHMARK(BareOpen);

// Repeats a phrase that contains multibyte UTF-8 characters and then cuts to exactly n bytes, so
// the last character may be cut in half.
std::string sample_text(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "Grüße — quarterly report attached, please review before Friday. ";
    s.resize(n);
    return s;
}

void BodyEncrypt(benchmark::State& state) {
    env();
    auto text = sample_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ostrel::core::enc_body(text));
    // Bytes per iteration times iterations gives the plaintext throughput; with Arg(1 << 20) each
    // iteration counts 1,048,576 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BodyEncrypt)->Arg(4000)->Arg(1 << 20);

void BodyDecrypt(benchmark::State& state) {
    env();
    // The token is encrypted once before the loop, so only dec_body is timed.
    auto token = ostrel::core::enc_body(sample_text(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(ostrel::core::dec_body(token));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BodyDecrypt)->Arg(4000)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
