// How long an utterance waits between transcribe() and the first byte of its request reaching
// the service: WAV encoding, building the multipart body and, on a cold connection, the TCP
// connect (loopback, so no TLS and no network round trip). Arguments: utterance seconds, and
// 1 for a connection opened beforehand by the warm-up, 0 for a new connection per request.
#include <chrono>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/wav.hpp"
#include "fakes/peers/managed_service.hpp"
#include "transcription/http.hpp"
#include "transcription/managed.hpp"

namespace {

std::vector<float> utterance(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.25f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 * static_cast<double>(i) / 16000.0));
  }
  return samples;
}

void BM_TranscribeToFirstRequestByte(benchmark::State& state) {
  using namespace duz::transcription;
  const double seconds = static_cast<double>(state.range(0));
  const bool warm = state.range(1) != 0;
  duz::fakes::FakeManagedService service(duz::fakes::PeerOptions{.keep_alive = warm});
  auto client = HttpClient::create();
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  auto transcriber = ManagedTranscriber::create("tok", service.base_url(), "pt", *client);
  if (!transcriber) {
    state.SkipWithError(transcriber.error().c_str());
    return;
  }
  const std::vector<float> samples = utterance(seconds);
  if (warm) prewarm_connection_with(**client, service.base_url(), "tok");

  for (auto _ : state) {
    service.peer().clear_requests();
    const auto start = std::chrono::steady_clock::now();
    auto outcome = (*transcriber)->transcribe(samples).wait();
    auto requests = service.peer().requests();
    if (!outcome || requests.empty()) {
      state.SkipWithError("the upload failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(requests.back().arrived_at - start).count());
  }
  state.counters["connections"] = static_cast<double>(service.peer().accepted_connections());
  state.counters["wav_bytes"] = static_cast<double>(44 + samples.size() * 2);
}

BENCHMARK(BM_TranscribeToFirstRequestByte)
    ->ArgNames({"seconds", "warm"})
    ->Args({5, 0})
    ->Args({5, 1})
    ->Args({60, 0})
    ->Args({60, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The encoder's share of the figures above.
void BM_EncodeWav(benchmark::State& state) {
  const std::vector<float> samples = utterance(static_cast<double>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(duz::audio::encode_wav(samples));
}

BENCHMARK(BM_EncodeWav)->ArgName("seconds")->Arg(5)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
