/*
 * Gives a recording trigger its text; anything but Shortcut reads "mic".
 */
#include "core/app_state.hpp"

namespace duz::core {

std::string_view wire_name(RecordingTrigger trigger) {
  return trigger == RecordingTrigger::Shortcut ? "shortcut" : "mic";
}

}  // namespace duz::core
