// Every reader of text from outside, fed inputs mutated from a seed corpus: truncations, byte
// flips, insertions of JSON's own punctuation, splices of two seeds and very deep nesting.
// Nothing may crash or leak past the sanitizers, and what a reader accepts must survive its
// own round trip. DUZ_FUZZ_ITERATIONS sets the count per reader (the default keeps CI quick).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "framework/headless/test_bridge.hpp"
#include "settings/config.hpp"
#include "transcription/api.hpp"
#include "transcription/managed.hpp"
#include "transcription/redact.hpp"
#include "util/json.hpp"
#ifdef DUZ_FUZZ_PAGE_PROTOCOL
#include "framework/gtk/page_protocol.hpp"
#endif

namespace duz {
namespace {

std::size_t iterations() {
  const char* text = std::getenv("DUZ_FUZZ_ITERATIONS");
  if (text == nullptr || *text == '\0') return 2000;
  return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

class Mutator {
 public:
  Mutator(std::vector<std::string> seeds, std::uint32_t seed) : seeds_(std::move(seeds)), rng_(seed) {}

  std::string next() {
    std::string s = seeds_[pick(seeds_.size())];
    const std::size_t rounds = 1 + pick(6);
    for (std::size_t r = 0; r < rounds; ++r) mutate(s);
    // Long inputs cost time without reaching new paths; the deep ones are made on purpose.
    if (s.size() > kMaxLength && !deep_) s.resize(kMaxLength);
    deep_ = false;
    return s;
  }

 private:
  static constexpr std::string_view kTokens[] = {
      "{",    "}",      "[",     "]",     "\"",   ":",        ",",     "\\",    "\\u",     "\\ud800", "null",
      "true", "1e999",  "-0",    "1.5",   "1e300", "18446744073709551616", "-9223372036854775809", "\"x\":",
      "\x00", "\xff",   "\xc3",  "\n",    "\"text\":", "\"segments\":", "\"quota\":", "\"id\":", "\"invoke\":",
      "\"host\":", "\"args\":", "\"bytes\":", "\"language\":", "\"detection_preset\":", "{\"noisy\":null}"};

  void mutate(std::string& s) {
    switch (pick(8)) {
      case 0:  // truncate
        s.resize(pick(s.size() + 1));
        break;
      case 1:  // flip a byte
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 2:  // insert a random byte
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), static_cast<char>(pick(256)));
        break;
      case 3: {  // insert a token of the grammar
        auto token = kTokens[pick(std::size(kTokens))];
        s.insert(pick(s.size() + 1), token.data(), token == "\x00" ? 1 : token.size());
        break;
      }
      case 4: {  // delete a range
        if (s.empty()) break;
        const std::size_t at = pick(s.size());
        s.erase(at, pick(s.size() - at + 1));
        break;
      }
      case 5: {  // duplicate a range
        if (s.empty()) break;
        const std::size_t at = pick(s.size());
        const std::size_t len = pick(std::min<std::size_t>(s.size() - at, 64) + 1);
        s.insert(pick(s.size() + 1), s.substr(at, len));
        break;
      }
      case 6: {  // splice with another seed
        const std::string& other = seeds_[pick(seeds_.size())];
        s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
      }
      default: {  // wrap in deep nesting, around the limit or far past it
        deep_ = pick(16) == 0;
        const std::size_t depth = deep_ ? 20000 : 120 + pick(16);
        const char open = pick(2) ? '[' : '{';
        std::string wrapped(depth, open);
        if (open == '{') {
          wrapped.clear();
          for (std::size_t i = 0; i < depth; ++i) wrapped += "{\"k\":";
        }
        wrapped += s;
        wrapped += std::string(depth, open == '[' ? ']' : '}');
        s = std::move(wrapped);
        break;
      }
    }
  }

  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  static constexpr std::size_t kMaxLength = 4096;
  std::vector<std::string> seeds_;
  std::mt19937 rng_;
  bool deep_ = false;
};

void fuzz(std::vector<std::string> seeds, std::uint32_t seed, const std::function<void(const std::string&)>& reader) {
  Mutator mutator(std::move(seeds), seed);
  const std::size_t n = iterations();
  for (std::size_t i = 0; i < n; ++i) reader(mutator.next());
}

TEST(ParserFuzz, ConfigurationReader) {
  fuzz({R"({"language":"pt","hotkey":" AltGr ","auto_paste":true,"input_device":"default",)"
        R"("detection_preset":{"noisy":null},"trigger_mode":"vad","provider":"groq","warm_mic":false,)"
        R"("raw_capture":true,"update_channel":"nightly","telemetry-consent":true,"pad":[[[1]]]})",
        "{}", "[]", R"({"hotkey":5,"language":null})", R"({"x":{"y":{"z":[1,2,{"w":"\u00e9"}]}}})"},
       1, [](const std::string& text) {
         auto parsed = json::parse(text);
         if (!parsed) return;
         // What the program writes back must read again as the same value.
         auto again = json::parse(json::dump(*parsed));
         ASSERT_TRUE(again) << again.error();
         EXPECT_EQ(json::dump(*again), json::dump(*parsed));
         if (!parsed->is_object()) return;
         const settings::AppConfig config = settings::config_from_stored(*parsed);
         auto round = settings::config_from_argument(settings::config_to_json(config));
         ASSERT_TRUE(round) << round.error();
         (void)settings::config_from_argument(*parsed);
       });
}

TEST(ParserFuzz, TranscriptionAnswers) {
  fuzz({R"({"text":"olá","segments":[{"no_speech_prob":0.1,"avg_logprob":-0.2,"compression_ratio":1.3}]})",
        R"(["texto",[[0.1,0.2,0.3]]])",
        R"({"text":"ok","quota":{"used":1,"limit":10,"remaining":9,"resetsAt":"2026-01-01T00:00:00Z"}})",
        R"({"quota":{"used":10,"limit":10,"remaining":0,"resetsAt":null}})",
        R"({"error":{"message":"Incorrect API key provided: sk-abc"}})", "<html>oops</html>", ""},
       2, [](const std::string& body) {
         (void)transcription::parse_whisper_response(body);
         (void)transcription::parse_managed_ok(body);
         (void)transcription::parse_quota_envelope(body);
         (void)transcription::managed_error_from_status(402, body);
         const std::string detail = transcription::scrub_secrets(transcription::provider_error_detail(body),
                                                                 "sk-abc0123456789xyz");
         EXPECT_EQ(detail.find("sk-abc0123456789xyz"), std::string::npos);
       });
}

TEST(ParserFuzz, TestBridgeLines) {
  fuzz({R"({"id":1,"invoke":"get_config","window":"dashboard","args":{"x":[1,{"y":null}]}})",
        R"({"id":"a","invoke":"auth_changed","bytes":"AQID"})", R"({"id":2,"host":"windows"})",
        R"({"id":3,"host":"log","level":"info","target":"x","message":"m"})", R"({"invoke":5})", "[]"},
       3, [](const std::string& line) {
         auto request = framework::headless::parse_bridge_line(line);
         if (request.kind == framework::headless::BridgeRequest::Kind::Refused) {
           EXPECT_FALSE(request.refusal.empty());
         } else if (request.kind == framework::headless::BridgeRequest::Kind::Host) {
           EXPECT_TRUE(request.host.is_object());
         }
       });
}

#ifdef DUZ_FUZZ_PAGE_PROTOCOL
TEST(ParserFuzz, PageCalls) {
  fuzz({R"({"id":1,"command":"set_pill_frame","args":{"width":10,"height":20,"x":-5,"y":3}})",
        R"({"id":2,"command":"plugin:opener|open_url","args":{"url":"https://example.com"}})",
        R"({"id":3,"command":"get_config"})"},
       4, [](const std::string& text) {
         auto call = framework::gtk::parse_call(text);
         if (!call) {
           EXPECT_EQ(call.error().rfind("malformed call: ", 0), 0u) << call.error();
         }
       });
}
#endif

TEST(ParserFuzz, DeepNestingIsRefusedWithAClearText) {
  const std::string deep = "{\"pad\":" + std::string(12000, '[') + std::string(12000, ']') + "}";
  EXPECT_EQ(json::parse(deep).error(), "nesting deeper than 128 levels");
  EXPECT_EQ(transcription::parse_whisper_response(deep).error(), "nesting deeper than 128 levels");
  auto line = framework::headless::parse_bridge_line(R"({"id":1,"invoke":"get_config","args":)" +
                                                     std::string(30000, '[') + std::string(30000, ']') + "}");
  EXPECT_EQ(line.refusal, "nesting deeper than 128 levels");
  EXPECT_EQ(line.id, nullptr);  // the line was not read, so its id is unknown
  EXPECT_TRUE(json::parse(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(json::parse(std::string(129, '[') + std::string(129, ']')));
  EXPECT_TRUE(json::parse(R"(["[[[[","\"[[[["])"));  // brackets in strings do not count
#ifdef DUZ_FUZZ_PAGE_PROTOCOL
  auto call = framework::gtk::parse_call(R"({"id":1,"command":"x","args":)" + std::string(200, '[') +
                                         std::string(200, ']') + "}");
  EXPECT_EQ(call.error(), "malformed call: nesting deeper than 128 levels");
#endif
}

}  // namespace
}  // namespace duz
