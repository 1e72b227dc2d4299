/*
 * Feeds text to the page call parser; a refusal passes only if it starts with "malformed call: ".
 */
#include "framework/gtk/page_protocol.hpp"
#include "readers.hpp"

namespace duz::fuzz {

std::string read_page_call(std::string_view text) {
  auto call = framework::gtk::parse_call(text);
  if (!call && call.error().rfind("malformed call: ", 0) != 0) return "a refusal worded otherwise: " + call.error();
  return {};
}

}  // namespace duz::fuzz
