#pragma once
// A sound server's outputs in memory: named outputs with channel volumes, one of them the
// default. Every call is counted and yields the processor part-way, as a call to a server
// would, so that racing callers interleave; a test can make reads or writes fail.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/audio_duck.hpp"

namespace duz::desktop::fakes {

class FakeVolumeControl final : public VolumeControl {
 public:
  tl::expected<DuckedVolume, std::string> default_output_volume() override;
  tl::expected<void, std::string> set_output_volume(const DuckedVolume& volume) override;

  void add_output(const std::string& name, std::vector<std::uint32_t> channels);
  void set_default(const std::string& name);
  std::vector<std::uint32_t> channels(const std::string& name) const;
  void fail_reads(std::optional<std::string> error);
  void fail_writes(std::optional<std::string> error);
  int calls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::uint32_t>> outputs_;
  std::string default_;
  std::optional<std::string> read_error_;
  std::optional<std::string> write_error_;
  int calls_ = 0;
};

}  // namespace duz::desktop::fakes
