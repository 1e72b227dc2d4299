/*
 * Lets tests read back what the analysis code stored and reported, without a settings file or a
 * user interface. Each method takes its object's mutex, because the analysis thread may call it
 * while the test looks on. The store's two counters are atomic, so a test can poll them without
 * the lock.
 */
#pragma once
// Fakes shared by the engine tests: an in-memory calibration store and an event recorder.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "audio/analysis.hpp"

namespace duz::audio::testing {

class MemoryCalibrationStore final : public CalibrationStore {
 public:
  std::optional<json::Json> get(std::string_view key) const override {
    std::lock_guard lock(mutex);
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& key, json::Json value) override {
    std::lock_guard lock(mutex);
    values[key] = std::move(value);
    ++sets;
  }
  tl::expected<void, std::string> save() override {
    std::lock_guard lock(mutex);
    ++saves;
    // The attempt is counted before it can fail, and a failed save leaves the values already set
    // in memory.
    if (save_error) return tl::unexpected(*save_error);
    return {};
  }
  mutable std::mutex mutex;
  std::map<std::string, json::Json> values;
  std::optional<std::string> save_error;
  std::atomic<int> sets = 0;
  std::atomic<int> saves = 0;
};

class RecordingAnalysisEvents final : public AnalysisEvents {
 public:
  void emit_telemetry(const AudioTelemetryEvent&) override {
    std::lock_guard lock(mutex);
    ++telemetry;
  }
  void emit_capture_failed(const std::string& device) override {
    std::lock_guard lock(mutex);
    capture_failed.push_back(device);
  }
  std::mutex mutex;
  int telemetry = 0;
  std::vector<std::string> capture_failed;
};

}  // namespace duz::audio::testing
