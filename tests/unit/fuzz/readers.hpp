#pragma once
// One function per reader of text from outside, shared by both fuzz drivers: the seeded
// mutation loop of the unit tests and the libFuzzer targets. Each reads its input the way the
// program does and answers what went wrong, empty when nothing did. A crash, a sanitizer report
// or an escaping exception is a fault as well; the drivers leave those to the runtime.
#include <string>
#include <string_view>

namespace duz::fuzz {

// config.json's text: parsed under the depth limit, read into the settings record, which must
// then be accepted back as a set_config argument; what parses must survive its own round trip.
std::string read_configuration_file(std::string_view text);
// The managed route's answers: a success body, and a 402 body with its quota.
std::string read_managed_answer(std::string_view body);
// The provider route's answers: a success body, and a failure body whose detail is shown with
// the key scrubbed from it.
std::string read_provider_answer(std::string_view body);
// One request line of the test bridge.
std::string read_bridge_line(std::string_view line);
// One call from a page (page_call_reader.cpp, built where the window host is).
std::string read_page_call(std::string_view text);

}  // namespace duz::fuzz
