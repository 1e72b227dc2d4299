// Every reader of text from outside, fed inputs mutated from the seed corpus (corpus/<reader>/,
// the libFuzzer targets' corpus too): truncations, byte flips, insertions of the dictionary's
// tokens (json.dict), splices of two seeds and very deep nesting. Nothing may crash or leak past
// the sanitizers, and what a reader accepts must survive its own round trip (readers.hpp).
// DUZ_FUZZ_ITERATIONS sets the count per reader (the default keeps CI quick).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "framework/headless/test_bridge.hpp"
#include "readers.hpp"
#include "transcription/api.hpp"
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

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The seeds of one reader, in name order so that a run is the same on every machine.
std::vector<std::string> seeds_of(std::string_view reader) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(DUZ_FUZZ_DIR) / "corpus" / reader)) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> seeds;
  for (const auto& file : files) seeds.push_back(read_file(file));
  return seeds;
}

// The quoted values of json.dict, unescaped (\\, \" and \xHH).
std::vector<std::string> dictionary() {
  std::vector<std::string> tokens;
  std::ifstream in(std::filesystem::path(DUZ_FUZZ_DIR) / "json.dict");
  for (std::string line; std::getline(in, line);) {
    const auto open = line.find('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || line.back() != '"') continue;
    std::string token;
    for (std::size_t i = open + 1; i + 1 < line.size(); ++i) {
      if (line[i] != '\\' || i + 2 >= line.size()) {
        token += line[i];
      } else if (line[i + 1] == 'x' && i + 3 < line.size()) {
        token += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        token += line[++i];
      }
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

class Mutator {
 public:
  Mutator(std::vector<std::string> seeds, std::uint32_t seed)
      : seeds_(std::move(seeds)), tokens_(dictionary()), rng_(seed) {}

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
        const std::string& token = tokens_[pick(tokens_.size())];
        s.insert(pick(s.size() + 1), token);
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
  std::vector<std::string> tokens_;
  std::mt19937 rng_;
  bool deep_ = false;
};

// Feeds one reader; the first problem it reports ends the run with the input that caused it.
void run_reader(std::string_view reader_name, std::uint32_t seed, std::string (*reader)(std::string_view)) {
  std::vector<std::string> seeds = seeds_of(reader_name);
  ASSERT_FALSE(seeds.empty()) << reader_name;
  ASSERT_GE(dictionary().size(), 10u);
  Mutator mutator(std::move(seeds), seed);
  const std::size_t n = iterations();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string input = mutator.next();
    const std::string problem = reader(input);
    ASSERT_EQ(problem, "") << "input: " << ::testing::PrintToString(input.substr(0, 512));
  }
}

TEST(ParserFuzz, ConfigurationReader) { run_reader("configuration", 1, fuzz::read_configuration_file); }
TEST(ParserFuzz, ManagedAnswers) { run_reader("managed_answer", 2, fuzz::read_managed_answer); }
TEST(ParserFuzz, ProviderAnswers) { run_reader("provider_answer", 5, fuzz::read_provider_answer); }
TEST(ParserFuzz, TestBridgeLines) { run_reader("bridge_line", 3, fuzz::read_bridge_line); }
#ifdef DUZ_FUZZ_PAGE_PROTOCOL
TEST(ParserFuzz, PageCalls) { run_reader("page_call", 4, fuzz::read_page_call); }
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
