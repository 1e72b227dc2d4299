// Figures of whole dictations over the stand-in service: espeak-ng speech (both sentences in
// one breath, about 5 s) played into the virtual microphone, then the stop. For each of N
// dictations (20 unless given as the first argument) it measures
//   stop → first request byte: from the stop command's sending to the upload's head arriving
//   at the stand-in (the connection is warm: the session pre-warms it at start);
//   overhead: the stop command's round trip minus the stand-in's own decoding time;
// and prints p50, p95 and the worst of each.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bridge_client.hpp"
#include "fakes/peers/managed_service.hpp"
#include "standin_service/standin.hpp"

namespace {

namespace fs = std::filesystem;
using duz::testing::Json;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* name, std::vector<double> values) {
  if (values.empty()) {
    std::printf("%-34s no samples\n", name);
    return;
  }
  std::sort(values.begin(), values.end());
  // The nearest-rank percentile: the smallest value with at least q of the samples at or below it.
  auto at = [&](double q) {
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
  };
  std::printf("%-34s p50 %7.1f ms   p95 %7.1f ms   max %7.1f ms   (n=%zu)\n", name, at(0.5), at(0.95), values.back(),
              values.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string sentence = "please send the report to the team schedule the meeting for tomorrow morning";
  const fs::path dir = fs::temp_directory_path() / ("duz-dictation-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "g.gram") << duz::tools::standin::jsgf_grammar({sentence});
  const std::string raw = (dir / "raw.wav").string(), wav = (dir / "speech.wav").string();
  if (std::system(("espeak-ng -w '" + raw + "' '" + sentence + "' && sox '" + raw + "' '" + wav + "' pad 0.3 0.1").c_str()) != 0) {
    std::cerr << "espeak-ng or sox failed\n";
    return 1;
  }

  std::ostringstream log;
  duz::tools::standin::StandinOptions options;
  options.grammar_file = (dir / "g.gram").string();
  options.account_port = 0;
  options.quota_limit = 1000;
  duz::tools::standin::StandinService standin(options, log);

  duz::testing::ChildOptions child_options;
  child_options.env["PULSE_SERVER"] = std::string("unix:") + std::getenv("XDG_RUNTIME_DIR") + "/pulse/native";
  child_options.env["DUZIVUROVERI_TEST_CONNECT_TO"] = standin.connect_to();
  child_options.env["DUZIVUROVERI_TEST_CA_FILE"] = duz::tools::standin::StandinService::ca_file();
  child_options.env["DUZIVUROVERI_TEST_DESKTOP"] = "scripted";
  child_options.env["DUZIVUROVERI_TEST_SOUND"] = "count";
  auto started = duz::testing::BridgeClient::start(child_options);
  if (!started) {
    std::cerr << started.error() << "\n";
    return 1;
  }
  auto& program = **started;
  program.host("hook", Json{{"name", "desktop"}, {"args", Json{{"foreground", 4660}}}});
  program.invoke("auth_set_token", "dashboard", Json{{"token", standin.issue_token()}});
  program.invoke("auth_changed", "dashboard", Json{{"authenticated", true}});

  std::vector<double> first_byte, overhead;
  int recognised = 0, early = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::size_t before = standin.requests().size();
    if (!program.invoke("start_recording", "main")) return 1;
    (void)std::system(("paplay --device=mic_feed '" + wav + "'").c_str());
    const auto stop_sent = Clock::now();
    auto text = program.invoke("stop_recording", "main");
    const auto answered = Clock::now();
    if (text && text->is_string() && text->get<std::string>().find("tomorrow morning") != std::string::npos) ++recognised;
    auto requests = standin.requests();
    auto decodes = standin.decode_times();
    std::optional<duz::fakes::RecordedRequest> upload;
    for (std::size_t r = before; r < requests.size(); ++r) {
      if (requests[r].path == duz::fakes::kManagedTranscribePath) upload = requests[r];
    }
    if (!upload || decodes.empty()) continue;
    if (upload->arrived_at < stop_sent) {
      ++early;  // the segmenter had already ended the utterance at a pause
      continue;
    }
    first_byte.push_back(ms(upload->arrived_at - stop_sent));
    overhead.push_back(ms(answered - stop_sent) - std::chrono::duration<double, std::milli>(decodes.back()).count());
  }
  program.stop();
  standin.stop();
  fs::remove_all(dir);
  std::printf("%d dictations, %d recognised whole, %d uploaded before the stop (left out)\n", rounds, recognised, early);
  report("stop -> first request byte", first_byte);
  report("overhead over decoding", overhead);
  return 0;
}
