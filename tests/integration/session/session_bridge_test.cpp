// Dictation sessions of the real program (the test build on the headless host) through its
// test bridge. The microphone is a WAV of espeak-ng speech ("Schedule the meeting for Tuesday
// afternoon.") played in real time through the capture engine and analysis thread; the
// providers and the managed service are loopback TLS fakes reached under their real names
// (connect-to entries and a CA file of the test build). The OpenAI fake decodes each upload
// with pocketsphinx, restricted to the test sentence, so a transcript arrives only when what
// the program captured, cut and encoded is still that speech; the scripted desktop of the test
// build records where the text was typed.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bridge_client.hpp"
#include "fakes/peers/managed_service.hpp"
#include "fakes/peers/providers.hpp"

namespace duz::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeManagedService;
using fakes::FakeProvider;
using fakes::PeerOptions;
using fakes::ProviderKind;
using fakes::RecordedRequest;
using fakes::Reply;

constexpr const char* kSentence = "schedule the meeting for tuesday afternoon";

bool have_pocketsphinx() { return std::system("command -v pocketsphinx_continuous >/dev/null 2>&1") == 0; }

// What pocketsphinx hears in a 16 kHz WAV, restricted to the test sentence ("" for nothing).
std::string recognise(const fs::path& folder, const std::string& wav_bytes) {
  static int counter = 0;
  const fs::path wav = folder / ("upload-" + std::to_string(++counter) + ".wav");
  const fs::path grammar = folder / "sentences.gram";
  std::ofstream(wav, std::ios::binary) << wav_bytes;
  std::ofstream(grammar) << "#JSGF V1.0;\ngrammar sentences;\npublic <s> = " << kSentence << ";\n";
  const std::string command = "pocketsphinx_continuous -infile '" + wav.string() + "' -jsgf '" + grammar.string() +
                              "' -logfn /dev/null 2>/dev/null";
  std::string heard;
  if (FILE* out = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, out) != nullptr) heard += buffer;
    pclose(out);
  }
  while (!heard.empty() && (heard.back() == '\n' || heard.back() == ' ')) heard.pop_back();
  return heard;
}

// "host:port" of the managed service's origin in this build (https, so 443 unless it names one).
std::string managed_host_port() {
  std::string origin = DUZ_MANAGED_BASE_URL;
  if (origin.empty()) origin = "https://cloud.velmora.invalid";
  origin = origin.substr(origin.find("://") + 3);
  origin = origin.substr(0, origin.find('/'));
  return origin.find(':') == std::string::npos ? origin + ":443" : origin;
}
std::string managed_host() {
  const std::string host_port = managed_host_port();
  return host_port.substr(0, host_port.rfind(':'));
}

// Served with the process's test certificate, which names the providers' and the managed
// service's hosts; the child trusts it through DUZIVUROVERI_TEST_CA_FILE.
PeerOptions trusted_tls() {
  PeerOptions options;
  options.tls_trusted = true;
  return options;
}

// One program with its peers: OpenAI and Groq providers, the managed service.
struct SessionWorld {
  fs::path folder = fs::temp_directory_path() / ("duz-session-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  FakeProvider openai{ProviderKind::OpenAi, trusted_tls()};
  FakeProvider groq{ProviderKind::Groq, trusted_tls()};
  FakeManagedService managed{trusted_tls()};
  std::unique_ptr<BridgeClient> child;

  SessionWorld() {
    fs::create_directories(folder);
    openai.peer().set_responder("POST", "/v1/audio/transcriptions", [this](const RecordedRequest& r) {
      const auto* file = r.part("file");
      if (file == nullptr) return std::optional<Reply>(Reply::json(400, fakes::provider_error_body("no file")));
      return std::optional<Reply>(Reply::json(200, fakes::verbose_body(recognise(folder, file->data))));
    });
    groq.set_answer(Reply::json(200, fakes::verbose_body("groq heard you")));
    managed.set_transcribe(Reply::json(200, fakes::managed_ok_body("managed heard you")));
  }
  ~SessionWorld() {
    if (child) child->stop();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  ::testing::AssertionResult start(std::map<std::string, std::string> env = {}) {
    ChildOptions options;
    options.env = std::move(env);
    options.env["DUZIVUROVERI_TEST_MIC_WAV"] = DUZ_SPEECH_WAV;
    options.env["DUZIVUROVERI_TEST_CONNECT_TO"] =
        "api.openai.com:443:127.0.0.1:" + std::to_string(openai.peer().port()) + ",api.groq.com:443:127.0.0.1:" +
        std::to_string(groq.peer().port()) + "," + managed_host_port() + ":127.0.0.1:" +
        std::to_string(managed.peer().port());
    options.env["DUZIVUROVERI_TEST_CA_FILE"] = fakes::trusted_test_ca_file();
    options.env.emplace("DUZIVUROVERI_LOG", "vozozivorize_dod=debug");
    auto started = BridgeClient::start(options);
    if (!started) return ::testing::AssertionFailure() << started.error();
    child = std::move(*started);
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult sign_in(bool with_token) {
    if (with_token) {
      auto stored = child->invoke("auth_set_token", "dashboard", Json{{"token", "account-token-123"}});
      if (!stored) return ::testing::AssertionFailure() << stored.error();
    }
    auto changed = child->invoke("auth_changed", "dashboard", Json{{"authenticated", true}});
    if (!changed) return ::testing::AssertionFailure() << changed.error();
    return ::testing::AssertionSuccess();
  }

  // One push-to-talk dictation of the whole sentence: start, the speech plays, stop.
  Answer dictate(std::size_t nth) {
    auto started = child->invoke("start_recording", "main");
    if (!started) return started;
    if (!child->wait_event("recording:state", 5s, 2 * (nth - 1))) return tl::unexpected(std::string("no recording"));
    // Onset, then the pause after the sentence (the file is 2.6 s long).
    if (!child->wait_event("speech:state", 10s, 2 * nth + 2 * (nth - 1))) {
      return tl::unexpected(std::string("no speech pause"));
    }
    return child->invoke("stop_recording", "main");
  }

  // The account endpoint's requests once the sign-in's own plan refresh has been made (it asks
  // the same endpoint): what a session adds comes after this count.
  // The sign-in's plan refresh, and setup's own when a loaded machine ran it after the token was
  // stored: the count once it has held still for half a second.
  std::size_t account_requests_after_sign_in() {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    std::size_t seen = 0;
    auto still_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < give_up) {
      const std::size_t now = managed.requests_to(fakes::kManagedMePath).size();
      if (now != seen) {
        seen = now;
        still_since = std::chrono::steady_clock::now();
      } else if (seen > 0 && std::chrono::steady_clock::now() - still_since >= 500ms) {
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return seen;
  }

  std::size_t count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& e : child->events()) n += e.name == name ? 1 : 0;
    return n;
  }
};

std::vector<RecordedRequest> posts(FakeProvider& provider) {
  std::vector<RecordedRequest> out;
  for (auto& r : provider.peer().requests()) {
    if (r.method == "POST") out.push_back(std::move(r));
  }
  return out;
}

TEST(SessionBridge, RealSpeechThroughTheEngineEndsInTheHistory) {
  if (!have_pocketsphinx()) GTEST_SKIP() << "pocketsphinx_continuous is not installed";
  SessionWorld world;
  ASSERT_TRUE(world.start(
      {{"OPENAI_API_KEY", "sk-test-openai"}, {"DUZIVUROVERI_TEST_DESKTOP", "scripted"}, {"DUZIVUROVERI_TEST_SOUND", "count"}}));
  ASSERT_TRUE(world.sign_in(true));
  const std::size_t account_requests = world.account_requests_after_sign_in();
  // An editor holds the focus with a text field: the text is to be typed there.
  const Answer scripted = world.child->host(
      "hook", Json{{"name", "desktop"},
                   {"args", Json{{"foreground", 0x1001},
                                 {"caret", Json{{"hwnd", 0x1001}, {"thread_id", 7}, {"process_id", 4242}, {"name", "Editor"}}},
                                 {"windows", Json::array({Json{{"hwnd", 0x1001}, {"thread_id", 7}, {"process_id", 4242},
                                                               {"title", "Editor"}}})}}}});
  ASSERT_TRUE(scripted) << scripted.error();

  const Answer text = world.dictate(1);
  ASSERT_TRUE(text) << text.error() << world.child->stderr_text();
  EXPECT_EQ(*text, Json(std::string(kSentence) + ".")) << world.child->stderr_text();

  const Answer page = world.child->invoke("history_get", "dashboard");
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ((*page)["rows"].size(), 1u) << page->dump();
  EXPECT_EQ((*page)["rows"][0]["text"], std::string(kSentence) + ".");
  EXPECT_EQ((*page)["rows"][0]["word_count"], 6);
  EXPECT_EQ((*page)["rows"][0]["mode"], "cloud");

  // The request went to the real provider name, with the key and the configured model.
  const auto sent = posts(world.openai);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Host").value_or(""), "api.openai.com");
  EXPECT_EQ(sent[0].header("Authorization").value_or(""), "Bearer sk-test-openai");
  ASSERT_NE(sent[0].part("model"), nullptr);
  EXPECT_EQ(sent[0].part("model")->data, "gpt-4o-mini-transcribe");
  // The provider route was taken although a token is stored: no warm-up, no upload.
  EXPECT_EQ(world.managed.requests_to(fakes::kManagedMePath).size(), account_requests);
  EXPECT_TRUE(world.managed.requests_to(fakes::kManagedTranscribePath).empty());

  // Typed into the editor, with the confirmation sound, and no tip for the pill.
  const Answer recorded = world.child->host("hook", Json{{"name", "desktop"}, {"args", Json::object()}});
  ASSERT_TRUE(recorded) << recorded.error();
  ASSERT_EQ((*recorded)["deliveries"].size(), 1u) << recorded->dump();
  EXPECT_EQ((*recorded)["deliveries"][0]["text"], std::string(kSentence) + ".");
  EXPECT_EQ((*recorded)["deliveries"][0]["outcome"], "delivered");
  EXPECT_EQ((*recorded)["deliveries"][0]["window"], 0x1001);
  const Answer sound = world.child->host("hook", Json{{"name", "sound"}});
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_EQ((*sound)["plays"], 1);
  EXPECT_EQ(world.count("dictation:no-target"), 0u);

  EXPECT_EQ(world.count("history:changed"), 1u);
  EXPECT_EQ(world.count("metrics:dictation"), 1u);
  const auto final_text = world.child->wait_event("transcription:final", 1s);
  ASSERT_TRUE(final_text);
  EXPECT_EQ(final_text->payload, std::string(kSentence) + ".");
  EXPECT_FALSE(world.child->stderr_text().find("sk-test-openai") != std::string::npos);
}

TEST(SessionBridge, SignedOutTheStartAsksForSignIn) {
  SessionWorld world;
  ASSERT_TRUE(world.start());
  const Answer answer = world.child->invoke("start_recording", "main");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Entre na sua conta para usar o DuzivurOveri.");
  EXPECT_EQ(answer.error().size(), 44u);
  const auto required = world.child->wait_event("auth:required", 2s);
  ASSERT_TRUE(required);
  EXPECT_TRUE(required->payload.is_null());
  EXPECT_FALSE(world.child->stderr_text().find("config loaded") != std::string::npos);
  const Answer windows = world.child->host("windows");
  ASSERT_TRUE(windows) << windows.error();
  bool dashboard_visible = false;
  for (const auto& w : (*windows)["windows"]) dashboard_visible |= w["label"] == "dashboard" && w["visible"] == true;
  EXPECT_TRUE(dashboard_visible) << windows->dump();
}

TEST(SessionBridge, ASecondStartWhileRecordingStartsNothingAndEachStartEndsItsOwnWay) {
  SessionWorld world;
  ASSERT_TRUE(world.start({{"GROQ_API_KEY", "gsk-test"}}));
  ASSERT_TRUE(world.sign_in(false));
  ASSERT_TRUE(world.child->invoke("set_config", "dashboard",
                                  Json{{"config", Json::array({"pt", "Ctrl+Win", true, false, "default", "cloud",
                                                               "base.en", "gpt-4o-mini-transcribe", "balanced", "ptt",
                                                               "groq"})}}));

  // Hands-free: the segmenter ends the utterance at the silence after the sentence, and with
  // it the session, without a stop; a second start meanwhile changes nothing.
  ASSERT_TRUE(world.child->invoke("start_auto_dictation", "main"));
  ASSERT_TRUE(world.child->wait_event("recording:state", 5s));
  const Answer again = world.child->invoke("start_recording", "main");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, Json(nullptr));
  ASSERT_TRUE(world.child->wait_event("metrics:dictation", 15s)) << world.child->stderr_text();
  EXPECT_EQ(world.count("recording:state"), 2u);  // one true, one false: one session
  const auto groq_posts = posts(world.groq);
  ASSERT_EQ(groq_posts.size(), 1u);
  EXPECT_EQ(groq_posts[0].path, "/openai/v1/audio/transcriptions");
  EXPECT_EQ(groq_posts[0].header("Host").value_or(""), "api.groq.com");
  ASSERT_NE(groq_posts[0].part("model"), nullptr);
  EXPECT_EQ(groq_posts[0].part("model")->data, "whisper-large-v3-turbo");
  const Answer page = world.child->invoke("history_get", "dashboard");
  ASSERT_TRUE(page);
  ASSERT_EQ((*page)["rows"].size(), 1u);
  EXPECT_EQ((*page)["rows"][0]["text"], "groq heard you.");

  // Push-to-talk: the same speech and silence do not end the session; the caller does.
  ASSERT_TRUE(world.child->invoke("start_recording", "main"));
  ASSERT_TRUE(world.child->wait_event("recording:state", 5s, 2));
  ASSERT_TRUE(world.child->wait_event("speech:state", 10s, 6));  // the second session's pause
  EXPECT_FALSE(world.child->wait_event("metrics:dictation", 1500ms, 1));
  const Answer stopped = world.child->invoke("stop_recording", "main");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, Json("groq heard you."));
  EXPECT_EQ(world.count("metrics:dictation"), 2u);
}

TEST(SessionBridge, TheManagedRouteWarmsItsConnectionFirst) {
  SessionWorld world;
  ASSERT_TRUE(world.start());
  ASSERT_TRUE(world.sign_in(true));
  const std::size_t account_requests = world.account_requests_after_sign_in();
  const Answer text = world.dictate(1);
  ASSERT_TRUE(text) << text.error() << world.child->stderr_text();
  EXPECT_EQ(*text, Json("managed heard you.")) << world.child->stderr_text();
  const auto me = world.managed.requests_to(fakes::kManagedMePath);
  const auto uploads = world.managed.requests_to(fakes::kManagedTranscribePath);
  ASSERT_EQ(me.size(), account_requests + 1);  // the session's warm-up
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_LT(me.back().arrived_at, uploads[0].arrived_at);
  EXPECT_EQ(me.back().header("Authorization").value_or(""), "Bearer account-token-123");
  EXPECT_EQ(uploads[0].header("Host").value_or(""), managed_host());
}

}  // namespace
}  // namespace duz::testing
