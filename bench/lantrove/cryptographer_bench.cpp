// One login's key derivation: a Cryptographer for an account with no stored
// salt or iteration count derives one key at 1,200,000 and one at 100,000
// iterations. Run: build/bench/bench_lantrove_cryptographer
#include <benchmark/benchmark.h>

#include "lantrove/cryptographer.h"

namespace {

void BM_CryptographerFreshAccount(benchmark::State& state) {
    lantrove::ConcurrentConfigParser config;
    config.read_string("[user@example.com]\ntoken_url = https://example.invalid/token\n");
    for (auto _ : state) {
        lantrove::Cryptographer crypto(config, "user@example.com", "a password of the user's own choosing");
        benchmark::DoNotOptimize(crypto.iterations());
    }
}
BENCHMARK(BM_CryptographerFreshAccount)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

}  // namespace

BENCHMARK_MAIN();
