// Verifying a downloaded release: both minisign signatures over 64 MiB (prehashed "ED", as
// minisign signs by default) and the legacy "Ed" form for comparison.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "account/minisign.hpp"
#include "fakes/peers/release_feed.hpp"

namespace {

// Filling the data, signing it and parsing the key and signature all come before the timed loop,
// so only verify_minisign is measured. The fixed seed gives the same bytes on each run.
void verify(benchmark::State& state, bool prehashed) {
  const std::size_t size = 64ull * 1024 * 1024;
  std::string data(size, '\0');
  std::mt19937_64 random(7);
  // The bound keeps the eight-byte copy inside the string; 64 MiB is a multiple of 8, so no tail
  // stays zero.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    auto v = random();
    std::memcpy(data.data() + i, &v, 8);
  }
  duz::fakes::MinisignSigner signer;
  auto key = duz::account::parse_minisign_key(signer.public_key());
  auto signature = duz::account::parse_minisign_signature(signer.sign(data, "version:9.9.9", prehashed));
  // The early return keeps the loop from dereferencing a key or signature that failed to parse.
  if (!key || !signature) {
    state.SkipWithError("the signer's output does not parse");
    return;
  }
  for (auto _ : state) {
    auto ok = duz::account::verify_minisign(data, *key, *signature, "9.9.9");
    if (!ok) state.SkipWithError(ok.error().c_str());
    benchmark::DoNotOptimize(ok);
  }
  // Ten iterations count as 640 MiB, from which the library reports throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Verify64MiBPrehashed(benchmark::State& state) { verify(state, true); }
void BM_Verify64MiBLegacy(benchmark::State& state) { verify(state, false); }
BENCHMARK(BM_Verify64MiBPrehashed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify64MiBLegacy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
