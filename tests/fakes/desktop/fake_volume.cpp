/*
 * Keeps a sound server's outputs as a map from name to channel volumes, shared by test code and
 * the callers under test through one mutex. Both overridden calls follow the same order: yield,
 * lock, count, return the injected error if there is one, then look the output up.
 */
#include "fake_volume.hpp"

#include <thread>

namespace duz::desktop::fakes {

namespace {
// Runs before the lock is taken, so a yielding thread holds nothing and another caller can slip in
// between one caller's read and its later write.
void round_trip() {
  for (int i = 0; i < 20; ++i) std::this_thread::yield();
}
}  // namespace

tl::expected<DuckedVolume, std::string> FakeVolumeControl::default_output_volume() {
  round_trip();
  std::lock_guard lock(mutex_);
  // Counted ahead of the error checks, so failed calls show up in calls() too.
  ++calls_;
  if (read_error_) return tl::unexpected(*read_error_);
  auto it = outputs_.find(default_);
  if (it == outputs_.end()) return tl::unexpected(std::string("No such entity"));
  return DuckedVolume{it->first, it->second};
}

tl::expected<void, std::string> FakeVolumeControl::set_output_volume(const DuckedVolume& volume) {
  round_trip();
  std::lock_guard lock(mutex_);
  ++calls_;
  if (write_error_) return tl::unexpected(*write_error_);
  auto it = outputs_.find(volume.sink);
  // A write to an unknown name fails; it does not create the output.
  if (it == outputs_.end()) return tl::unexpected(std::string("No such entity"));
  it->second = volume.channels;
  return {};
}

void FakeVolumeControl::add_output(const std::string& name, std::vector<std::uint32_t> channels) {
  std::lock_guard lock(mutex_);
  outputs_[name] = std::move(channels);
  // The first output added becomes the default, and later ones leave it alone. Adding an existing
  // name replaces its volumes.
  if (default_.empty()) default_ = name;
}

void FakeVolumeControl::set_default(const std::string& name) {
  std::lock_guard lock(mutex_);
  // The name is not checked here; if no such output exists, the next read of the default fails
  // with "No such entity".
  default_ = name;
}

std::vector<std::uint32_t> FakeVolumeControl::channels(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = outputs_.find(name);
  return it == outputs_.end() ? std::vector<std::uint32_t>{} : it->second;
}

void FakeVolumeControl::fail_reads(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  read_error_ = std::move(error);
}

void FakeVolumeControl::fail_writes(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
}

int FakeVolumeControl::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace duz::desktop::fakes
