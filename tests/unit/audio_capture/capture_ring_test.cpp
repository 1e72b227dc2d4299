/*
 * Checks the sample ring between the capture callback and its reader: first-in first-out order
 * across the wrap, partial pushes when space runs out, reader wake-ups and the count of dropped
 * samples. A ring comes as a producer half and a consumer half that share one drop counter. Most
 * tests drive both halves from one thread to get exact numbers, and the last runs them on two
 * threads.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "audio/capture.hpp"
#include "audio/capture_ring.hpp"

namespace duz::audio {
namespace {

TEST(CaptureRing, PushStoresWhatFitsAndPopReturnsOldestFirstAcrossTheWrap) {
  auto ring = new_capture_ring(8);
  std::vector<float> in{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ring.producer.push(in), 6u);
  std::vector<float> out(4);
  EXPECT_EQ(ring.consumer.pop(out), 4u);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
  // Six more: two fit at the end, four wrap to the front; only six slots are vacant.
  std::vector<float> more{7, 8, 9, 10, 11, 12, 13};
  EXPECT_EQ(ring.producer.push(more), 6u);
  EXPECT_EQ(ring.producer.vacant(), 0u);
  // The target is larger than the content: pop fills only the first 8 places and reports that
  // number, so the vector is cut to it before comparing.
  std::vector<float> all(16);
  EXPECT_EQ(ring.consumer.pop(all), 8u);
  all.resize(8);
  EXPECT_EQ(all, (std::vector<float>{5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(ring.consumer.pop(all), 0u);
  // This compares the pointers, not the values: both halves must refer to the same counter.
  EXPECT_EQ(ring.producer_dropped, ring.consumer_dropped);
  EXPECT_EQ(ring.producer_dropped->load(), 0u);
}

// The reader sleeps on an empty ring: every push that stored samples, and a failed stream,
// wakes it; a push into a full ring stores nothing and does not.
TEST(CaptureRing, TheReaderIsWokenByEachPushThatStoredSamples) {
  int wakes = 0;
  auto ring = new_capture_ring(4, [&wakes] { ++wakes; });
  std::vector<float> three{1, 2, 3};
  EXPECT_EQ(ring.producer.push(three), 3u);
  EXPECT_EQ(wakes, 1);
  // One of four slots is left, so only the first sample is stored, and even a partial push wakes
  // the reader.
  EXPECT_EQ(ring.producer.push(three), 1u);
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(ring.producer.push(three), 0u);
  EXPECT_EQ(wakes, 2);
  ring.producer.wake();
  EXPECT_EQ(wakes, 3);
  new_capture_ring(4).producer.wake();  // without a reader to wake: nothing
}

TEST(CaptureRing, AFullRingKeepsTheOldestAndCountsTheRestOfTheBuffer) {
  auto ring = new_capture_ring();
  ASSERT_EQ(ring.producer.capacity(), 96000u);
  std::vector<float> fill(95990, 0.25f);
  // Leaves 96000 - 95990 = 10 free slots. The buffer of 480 mono samples then stores its values 1
  // to 10 and drops 470.
  ASSERT_EQ(ring.producer.push(fill), 95990u);
  std::vector<float> buffer(480);
  std::iota(buffer.begin(), buffer.end(), 1.0f);
  auto probe = new_channel_probe_buffer(1, 48000, nullptr);
  process_capture_buffer(probe, ring.producer, ring.producer_dropped, 1, buffer);
  EXPECT_EQ(ring.consumer_dropped->load(), 470u);
  std::vector<float> out(96000);
  ASSERT_EQ(ring.consumer.pop(out), 96000u);
  EXPECT_EQ(out[95990], 1.0f);
  EXPECT_EQ(out[95999], 10.0f);
}

TEST(CaptureRing, OneProducerAndOneConsumerThreadSeeEverySampleInOrder) {
  auto ring = new_capture_ring(1024);
  // Floats represent integers exactly up to 2^24, so every value up to 200000 can be compared with
  // ==.
  constexpr int kTotal = 200000;
  std::thread producer([&] {
    std::vector<float> chunk(97);
    int next = 0;
    while (next < kTotal) {
      const int n = std::min<int>(97, kTotal - next);
      for (int i = 0; i < n; ++i) chunk[i] = static_cast<float>(next + i);
      // A push may store less than the chunk. Only the stored number advances next, so the
      // following round rebuilds the chunk from the first sample that did not fit.
      next += static_cast<int>(ring.producer.push({chunk.data(), static_cast<std::size_t>(n)}));
    }
  });
  std::vector<float> out(61);
  int expected = 0;
  bool in_order = true;
  while (expected < kTotal) {
    const std::size_t n = ring.consumer.pop(out);
    for (std::size_t i = 0; i < n; ++i) in_order = in_order && out[i] == static_cast<float>(expected++);
  }
  producer.join();
  EXPECT_TRUE(in_order);
}

}  // namespace
}  // namespace duz::audio
