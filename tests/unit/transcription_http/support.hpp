#pragma once
// Shared pieces of the transcription HTTP tests.
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "transcription/http.hpp"
#include "util/clock.hpp"

namespace duz::transcription::test {

// `seconds` of a quiet 440 Hz tone at 16 kHz.
inline std::vector<float> utterance(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.25f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 * static_cast<double>(i) / 16000.0));
  }
  return samples;
}

// A client of its own whose time-outs read a fake clock.
inline HttpClientHandle client_on(const std::shared_ptr<FakeClock>& clock) {
  HttpClientOptions options;
  options.clock = clock;
  auto client = HttpClient::create(options);
  EXPECT_TRUE(client) << client.error();
  return client ? *client : nullptr;
}

// Whether `future` is still waiting after a short real pause (for "not yet" checks; the time
// itself comes from a fake clock).
template <typename T>
bool still_pending(std::future<T>& future) {
  return future.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
}

template <typename T>
bool finishes(std::future<T>& future) {
  return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Leaves the process-wide client as a fresh process would find it.
class SharedClientTest : public ::testing::Test {
 protected:
  void TearDown() override { reset_transcription_http_client_for_tests(); }
};

}  // namespace duz::transcription::test
