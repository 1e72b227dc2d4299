#include "transcription/test_network.hpp"

#if DUZ_TEST_HOOKS
#include <cstdlib>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "util/recovering_mutex.hpp"
#endif

namespace duz::transcription {

#if DUZ_TEST_HOOKS
namespace {

constexpr std::string_view kTestNetworkLog = "vozozivorize_dod::transcription::test_network";

// The entries' list must outlive every handle that points at it, so each distinct value of the
// variable gets one list that lives until exit (a test process sees one or two values).
struct ConnectToLists {
  RecoveringMutex<std::vector<std::pair<std::string, curl_slist*>>> built{"connect-to lists"};

  curl_slist* for_value(const std::string& value) {
    auto lists = built.lock(kTestNetworkLog, "for_value");
    for (const auto& [text, list] : *lists) {
      if (text == value) return list;
    }
    curl_slist* list = nullptr;
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      std::string entry = value.substr(start, end - start);
      const auto first = entry.find_first_not_of(" \t");
      const auto last = entry.find_last_not_of(" \t");
      if (first != std::string::npos) list = curl_slist_append(list, entry.substr(first, last - first + 1).c_str());
      start = end + 1;
    }
    lists->emplace_back(value, list);
    return list;
  }
};

ConnectToLists& connect_to_lists() {
  static auto* lists = new ConnectToLists();  // never destroyed: handles may outlive statics
  return *lists;
}

}  // namespace

void apply_test_network_overrides(void* curl_easy_handle) {
  if (curl_easy_handle == nullptr) return;
  CURL* easy = static_cast<CURL*>(curl_easy_handle);
  if (const char* entries = std::getenv("DUZIVUROVERI_TEST_CONNECT_TO"); entries != nullptr && *entries != '\0') {
    if (curl_slist* list = connect_to_lists().for_value(entries)) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, list);
  }
  if (const char* ca_file = std::getenv("DUZIVUROVERI_TEST_CA_FILE"); ca_file != nullptr && *ca_file != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
}
#else
void apply_test_network_overrides(void*) {}
#endif

}  // namespace duz::transcription
