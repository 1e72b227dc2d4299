/*
 * Answers window queries from public fields, with an error field, where one is set, returned in
 * place of the normal result. The handles passed in are ignored, so one object stands for one
 * window whatever the caller names. Each method locks its object's `mutex`, but the fields are
 * open: a test that touches them while another thread is calling in has to hold that mutex itself.
 */
#pragma once
// Fakes of the window system for the pill's hit test, its watchdog and the foreground tracker:
// each answers from fields the test sets (under one mutex) and records what it was asked.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/foreground_tracker.hpp"
#include "desktop/pill_hit_test.hpp"
#include "desktop/pill_watchdog.hpp"

namespace duz::desktop::fakes {

class FakePillInput final : public PillInputPlatform {
 public:
  tl::expected<PillPlacement, std::string> placement(WindowHandle) override {
    std::lock_guard lock(mutex);
    // Counted before the error check, so a failing read is included.
    ++placement_reads;
    if (placement_error) return tl::unexpected(*placement_error);
    return pill;
  }
  tl::expected<PointerState, std::string> pointer() override {
    std::lock_guard lock(mutex);
    ++pointer_reads;
    if (pointer_error) return tl::unexpected(*pointer_error);
    return cursor;
  }
  tl::expected<void, std::string> set_input_region(WindowHandle, const std::optional<std::vector<InputRect>>& region) override {
    std::lock_guard lock(mutex);
    // A refused call is not recorded, so `regions` holds just the accepted ones. An entry of
    // nullopt stays distinct from an entry with an empty list of rectangles.
    if (region_error) return tl::unexpected(*region_error);
    regions.push_back(region);
    return {};
  }

  std::mutex mutex;
  PillPlacement pill{true, 100, 200};
  PointerState cursor;
  std::optional<std::string> placement_error, pointer_error, region_error;
  int pointer_reads = 0;
  int placement_reads = 0;  // one a pass that found the window
  std::vector<std::optional<std::vector<InputRect>>> regions;  // every region applied, in order
};

class FakePillStack final : public PillStackPlatform {
 public:
  std::optional<std::string> covering_window(WindowHandle) override {
    std::lock_guard lock(mutex);
    return covering;
  }
  tl::expected<void, std::string> check_transparency(WindowHandle) override {
    std::lock_guard lock(mutex);
    if (transparency_error) return tl::unexpected(*transparency_error);
    return {};
  }
  tl::expected<void, std::string> raise(WindowHandle) override {
    std::lock_guard lock(mutex);
    // Counts attempts, including those that then return `raise_error`. Raising does not clear
    // `covering`, so a test that wants the raise to take effect must reset that field.
    ++raises;
    if (raise_error) return tl::unexpected(*raise_error);
    return {};
  }

  std::mutex mutex;
  std::optional<std::string> covering;
  std::optional<std::string> transparency_error, raise_error;
  int raises = 0;
};

class FakeForegroundSource final : public ForegroundSource {
 public:
  std::optional<WindowHandle> foreground_window() override {
    std::lock_guard lock(mutex);
    return foreground;
  }
  // Takes the lock itself; calling it with `mutex` already held would lock a non-recursive mutex
  // twice.
  void set(std::optional<WindowHandle> w) {
    std::lock_guard lock(mutex);
    foreground = w;
  }
  std::mutex mutex;
  std::optional<WindowHandle> foreground;
};

}  // namespace duz::desktop::fakes
