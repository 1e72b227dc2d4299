#include "transcription/test_network.hpp"

#if DUZ_TEST_HOOKS
#include <cstdlib>
#include <string>
#include <string_view>

#include <curl/curl.h>
#endif

namespace duz::transcription {

#if DUZ_TEST_HOOKS
namespace {

struct TestNetwork {
  curl_slist* connect_to = nullptr;  // kept for the life of the process: handles point into it
  std::string ca_file;

  TestNetwork() {
    if (const char* entries = std::getenv("DUZIVUROVERI_TEST_CONNECT_TO"); entries && *entries) {
      std::string_view rest(entries);
      while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string entry(rest.substr(0, comma));
        if (!entry.empty()) connect_to = curl_slist_append(connect_to, entry.c_str());
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    if (const char* ca = std::getenv("DUZIVUROVERI_TEST_CA_FILE"); ca && *ca) ca_file = ca;
  }
};

const TestNetwork& test_network() {
  static const auto* network = new TestNetwork();
  return *network;
}

}  // namespace

void apply_test_network_overrides(void* curl_easy_handle) {
  const TestNetwork& network = test_network();
  CURL* easy = static_cast<CURL*>(curl_easy_handle);
  if (network.connect_to != nullptr) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, network.connect_to);
  if (!network.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, network.ca_file.c_str());
}
#else
void apply_test_network_overrides(void*) {}
#endif

}  // namespace duz::transcription
