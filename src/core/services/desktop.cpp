/*
 * Turns a delivery refusal into the one-line text for its kind, filling in the detail or window
 * handles where the kind carries them.
 */
#include "core/services/desktop.hpp"

#include <fmt/format.h>

namespace duz::core::services {

std::string DeliveryError::text() const {
  switch (kind) {
    case Kind::Unsafe: return detail;
    case Kind::ClipboardUnavailable: return fmt::format("clipboard unavailable after retries ({})", detail);
    case Kind::ForegroundChanged:
      // Expected window 7 with none in front gives "(7 -> None)"; with window 9, "(7 -> Some(9))".
      return fmt::format("foreground changed between probe and send ({} -> {})", expected_window,
                         current_window ? fmt::format("Some({})", *current_window) : std::string("None"));
    case Kind::NoSafeDestination: return "no safe destination";
    case Kind::NotRequested: return "delivery not requested";
  }
  return detail;
}

}  // namespace duz::core::services
