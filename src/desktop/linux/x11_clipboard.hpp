#pragma once
// The CLIPBOARD selection on X11: a selection owner with a thread, a connection and a hidden
// window of its own. It serves TARGETS, TIMESTAMP, UTF8_STRING, text/plain;charset=utf-8 and
// STRING (transfers above 256 KiB go by INCR) and, for a staged transcript, the password
// manager's secret hint that keeps clipboard managers and histories from storing it. Reads of
// another owner's text go through the same thread; a read of our own text is answered locally.
// At exit, a clipboard manager is asked to keep what we own (SAVE_TARGETS).
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "desktop/clipboard.hpp"

namespace duz::desktop::x11 {

inline constexpr std::size_t kIncrThreshold = 256 * 1024;

class X11Clipboard final : public ClipboardLayer {
 public:
  // Opens the connection and starts the owner thread.
  static tl::expected<std::shared_ptr<X11Clipboard>, std::string> start(std::shared_ptr<Clock> clock);
  ~X11Clipboard() override;

  tl::expected<ClipboardText, ClipboardReadError> read_text() override;
  tl::expected<void, std::string> write_text(const std::string& text, bool secret_hint,
                                             std::optional<ClipboardStamp> claim_at) override;
  tl::expected<void, std::string> clear(std::optional<ClipboardStamp> claim_at) override;
  // Hands what we own to a running clipboard manager (waits at most 1 s).
  void save_to_manager();

  struct Owner;

 private:
  explicit X11Clipboard(std::unique_ptr<Owner> owner);
  std::unique_ptr<Owner> owner_;
};

}  // namespace duz::desktop::x11
