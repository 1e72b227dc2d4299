// One dictation with real speech, end to end: espeak-ng speaks a sentence into the private
// sound server's virtual microphone, the test build captures and segments it, uploads the WAV
// to the stand-in service under the real host names, and the recognised sentence comes back
// into the history and the (scripted) delivery. The stand-in's request log and the program's
// log are kept under artifacts/ and scanned for the secrets the run used.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge_client.hpp"
#include "standin_service/standin.hpp"

namespace duz::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The window the scripted desktop is told is in front on each start. The delivery checks compare
// against it, so a test that wants another target moves the foreground itself.
constexpr std::int64_t kEditor = 4660;
// These same strings build the recogniser's grammar, are spoken, and are compared with the result.
// They are put inside single quotes on a shell command line in speak(), so a sentence with an
// apostrophe would end the quoting early.
const std::vector<std::string> kSentences = {"please send the report to the team",
                                             "schedule the meeting for tomorrow morning"};

int run(const std::string& command) { return std::system(command.c_str()); }

// A file that cannot be opened reads as an empty string: the failed stream makes the begin
// iterator equal to the end one. Callers then see no content rather than an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    artefacts_ = fs::path(DUZ_ARTIFACTS_DIR) / (std::string(info->test_suite_name()) + "." + info->name());
    // Leftovers of an earlier run are removed, since TearDown scans the whole folder and
    // standin_requests() counts what it finds there.
    fs::remove_all(artefacts_);
    fs::create_directories(artefacts_);
    std::ofstream(artefacts_ / "sentences.gram") << tools::standin::jsgf_grammar(kSentences);
    log_.open(artefacts_ / "standin.log");
    tools::standin::StandinOptions options;
    options.grammar_file = (artefacts_ / "sentences.gram").string();
    options.account_port = 0;
    standin_ = std::make_unique<tools::standin::StandinService>(options, log_);
    token_ = standin_->issue_token();
  }

  void TearDown() override {
    if (child_) {
      // The program is stopped before its stderr is saved, so that output written while it shuts
      // down can be part of the log. The saved file lies in the folder scanned below.
      child_->stop();
      std::ofstream(artefacts_ / "program.log") << child_->stderr_text();
      child_.reset();
    }
    // The service stops before its log closes, and the log closes before the scan, so text still
    // buffered in the stream is on disk when it is searched.
    standin_->stop();
    log_.close();
    // Neither the account token nor a provider key may reach any log or artefact.
    for (const auto& entry : fs::recursive_directory_iterator(artefacts_)) {
      if (!entry.is_regular_file()) continue;
      const std::string text = read_file(entry.path());
      EXPECT_EQ(text.find(token_), std::string::npos) << "the token in " << entry.path();
      EXPECT_EQ(text.find(kProviderKey), std::string::npos) << "the provider key in " << entry.path();
    }
  }

  // Folders that outlive one run of the program, for a restart over the same files.
  std::map<std::string, std::string> lasting_folders() {
    // The folders lie inside the test's artefact folder, so SetUp clears them between runs and the
    // scan in TearDown covers whatever the program stores in them.
    std::map<std::string, std::string> env;
    for (const char* name : {"config", "data", "cache"}) fs::create_directories(artefacts_ / "home" / name);
    env["XDG_CONFIG_HOME"] = (artefacts_ / "home" / "config").string();
    env["XDG_DATA_HOME"] = (artefacts_ / "home" / "data").string();
    env["XDG_CACHE_HOME"] = (artefacts_ / "home" / "cache").string();
    return env;
  }

  void start_program(std::map<std::string, std::string> extra = {}) {
    // On a restart the previous child's stderr is saved before the child is dropped. Appending
    // keeps the output of several restarts together; TearDown writes the last child's to
    // program.log.
    if (child_) std::ofstream(artefacts_ / "program.earlier.log", std::ios::app) << child_->stderr_text();
    child_.reset();
    ChildOptions options;
    options.env["PULSE_SERVER"] = std::string("unix:") + std::getenv("XDG_RUNTIME_DIR") + "/pulse/native";
    options.env["DUZIVUROVERI_TEST_CONNECT_TO"] = standin_->connect_to();
    options.env["DUZIVUROVERI_TEST_CA_FILE"] = tools::standin::StandinService::ca_file();
    options.env["DUZIVUROVERI_TEST_DESKTOP"] = "scripted";
    options.env["DUZIVUROVERI_TEST_SOUND"] = "count";
    // Extras are applied last, so a test can replace a default set above as well as add a
    // variable.
    for (auto& [k, v] : extra) options.env[k] = v;
    auto started = BridgeClient::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    child_ = std::move(*started);
    ASSERT_TRUE(child_->host("hook", Json{{"name", "desktop"}, {"args", Json{{"foreground", kEditor}}}}));
  }

  void sign_in() {
    ASSERT_TRUE(child_->invoke("auth_set_token", "dashboard", Json{{"token", token_}}));
    ASSERT_TRUE(child_->invoke("auth_changed", "dashboard", Json{{"authenticated", true}}));
  }

  // espeak-ng's speech with silence around it, played into the virtual microphone at real-time
  // pace; returns once it has been played.
  void speak(const std::string& sentence) {
    const auto raw = artefacts_ / "speech.raw.wav", wav = artefacts_ / "speech.wav";
    ASSERT_EQ(run("espeak-ng -w '" + raw.string() + "' '" + sentence + "'"), 0);
    // pad adds 0.4 s of silence before the speech and 1.2 s after it, so 2 s of speech plays for
    // 3.6 s. The hands-free test sends no stop and depends on a pause following the words.
    ASSERT_EQ(run("sox '" + raw.string() + "' '" + wav.string() + "' pad 0.4 1.2"), 0);
    // paplay returns after playing the file, which is what lets dictate() send the stop straight
    // afterwards without cutting the sentence off.
    ASSERT_EQ(run("paplay --device=mic_feed '" + wav.string() + "'"), 0);
  }

  // Uses EXPECT because gtest's ASSERT macros need a void function. The empty string comes back
  // for a failed stop, a non-string answer or a dictation without text; the first also fails the
  // test, so the failure tests that compare with "" still require the stop itself to succeed.
  std::string dictate(const std::string& sentence) {
    auto started = child_->invoke("start_recording", "main");
    EXPECT_TRUE(started) << started.error();
    speak(sentence);
    auto text = child_->invoke("stop_recording", "main");
    EXPECT_TRUE(text) << text.error() << child_->stderr_text();
    return text && text->is_string() ? text->get<std::string>() : std::string();
  }

  Json history() {
    auto rows = child_->invoke("history_get", "dashboard", Json{{"limit", 10}, {"offset", 0}});
    EXPECT_TRUE(rows) << rows.error();
    return rows ? (*rows)["rows"] : Json::array();
  }

  Json desktop(const Json& args) { return *child_->host("hook", Json{{"name", "desktop"}, {"args", args}}); }

  Json deliveries() {
    return (*child_->host("hook", Json{{"name", "desktop"}, {"args", Json::object()}}))["deliveries"];
  }

  std::vector<nlohmann::json> standin_requests(const std::string& path) {
    // The log is read back through a second stream, so lines still held in log_'s buffer must
    // reach the file first.
    log_.flush();
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(artefacts_ / "standin.log"));
    for (std::string line; std::getline(in, line);) {
      // With exceptions off, a line that is not JSON gives a discarded value, which is not an
      // object and is skipped. An object without a path yields null there and does not match.
      // Results keep the log's order, so back() is the latest request.
      auto value = nlohmann::json::parse(line, nullptr, false);
      if (value.is_object() && value["path"] == path) out.push_back(std::move(value));
    }
    return out;
  }

  static constexpr const char* kProviderKey = "sk-e2e-provider-key-5b1d0c";
  fs::path artefacts_;
  std::ofstream log_;
  std::unique_ptr<tools::standin::StandinService> standin_;
  std::unique_ptr<BridgeClient> child_;
  std::string token_;
};

TEST_F(Dictation, ManagedRouteTypesTheSpokenSentenceAndStoresIt) {
  start_program();
  sign_in();
  const std::string text = dictate(kSentences[0]);
  // Position 0 means the words begin with the sentence; text after it is accepted. The search in
  // the history dump below accepts any position, because there the sentence sits among other
  // fields.
  EXPECT_EQ(tools::standin::spoken_words(text).find(kSentences[0]), 0u) << text;

  auto history = child_->invoke("history_get", "dashboard", Json{{"limit", 10}, {"offset", 0}});
  ASSERT_TRUE(history) << history.error();
  std::ofstream(artefacts_ / "history.json") << history->dump(2);
  ASSERT_FALSE(history->empty()) << history->dump();
  EXPECT_NE(tools::standin::spoken_words(history->dump()).find(kSentences[0]), std::string::npos) << history->dump();
  EXPECT_TRUE(child_->wait_event("history:changed"));
  auto metrics = child_->wait_event("metrics:dictation");
  ASSERT_TRUE(metrics);
  std::ofstream(artefacts_ / "metrics.json") << metrics->payload.dump(2);

  auto delivered = deliveries();
  ASSERT_EQ(delivered.size(), 1u) << delivered.dump();
  EXPECT_EQ(delivered[0]["text"], text);
  EXPECT_EQ(delivered[0]["window"], kEditor);
  EXPECT_EQ(delivered[0]["outcome"], "delivered");

  auto uploads = standin_requests("/api/v1/voice/transcribe");
  ASSERT_FALSE(uploads.empty());
  const auto& audio = uploads.back()["parts"][0];
  EXPECT_EQ(audio["name"], "audio");
  EXPECT_GT(audio["bytes"].get<int>(), 16000);  // at least half a second of 16 kHz speech
  EXPECT_EQ(uploads.back()["host"], "api.velmora.app");
}

TEST_F(Dictation, ProviderRouteTakesTheKeyFromTheKeyringAndWinsOverTheAccount) {
  start_program({{"DUZIVUROVERI_TEST_KEYRING", ""}});  // the session's Secret Service
  sign_in();
  ASSERT_TRUE(child_->invoke("provider_key_set", "dashboard", Json{{"provider", "groq"}, {"key", kProviderKey}}));
  // The whole configuration is read, one field changed and the result written back, so the other
  // settings keep their values.
  auto config = child_->invoke("get_config", "dashboard");
  ASSERT_TRUE(config) << config.error();
  (*config)["provider"] = "groq";
  ASSERT_TRUE(child_->invoke("set_config", "dashboard", Json{{"config", *config}}));

  const std::string text = dictate(kSentences[1]);
  EXPECT_EQ(tools::standin::spoken_words(text).find(kSentences[1]), 0u) << text;
  EXPECT_EQ(deliveries()[0]["text"], text);
  auto uploads = standin_requests("/openai/v1/audio/transcriptions");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["host"], "api.groq.com");
  // The request log holds a fingerprint in place of the header, so the expected value goes through
  // the same function. The key in clear would fail the scan in TearDown.
  EXPECT_EQ(uploads[0]["headers"]["Authorization"], tools::standin::fingerprint(std::string("Bearer ") + kProviderKey));
  EXPECT_TRUE(standin_requests("/api/v1/voice/transcribe").empty());
}

TEST_F(Dictation, HandsFreeEndsByItselfAfterThePause) {
  start_program();
  sign_in();
  ASSERT_TRUE(child_->invoke("start_auto_dictation", "main"));
  speak(kSentences[1]);
  // No stop is sent in this test, so the stored row is the sign that the session ended by itself.
  auto changed = child_->wait_event("history:changed", 20s);
  ASSERT_TRUE(changed) << child_->stderr_text();
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(tools::standin::spoken_words(rows[0]["text"].get<std::string>()).find(kSentences[1]), 0u) << rows.dump();
  EXPECT_EQ(deliveries()[0]["text"], rows[0]["text"]);
  // The session is over: a stop finds nothing recording.
  EXPECT_EQ(child_->invoke("stop_recording", "main"), Json(""));
}

TEST_F(Dictation, ATerminalInFrontIsRefusedButTheRowIsStoredAndPasteLastReachesTheNextWindow) {
  constexpr std::int64_t kTerminal = 4662, kSecond = 4663;
  start_program();
  sign_in();
  // start_program() put the editor in front, so the foreground has to move before the dictation
  // begins.
  desktop(Json{{"foreground", kTerminal}, {"never_receives_text", {kTerminal}}});
  const std::string text = dictate(kSentences[0]);
  EXPECT_EQ(tools::standin::spoken_words(text).find(kSentences[0]), 0u) << text;
  EXPECT_EQ(deliveries(), Json::array());  // nothing typed into the terminal
  EXPECT_TRUE(child_->wait_event("dictation:no-target"));
  ASSERT_EQ(history().size(), 1u);

  desktop(Json{{"foreground", kSecond}});
  ASSERT_TRUE(child_->invoke("paste_last_transcript", "main"));
  auto delivered = deliveries();
  // One entry, not two: the refused dictation left none, so this one comes from the paste.
  ASSERT_EQ(delivered.size(), 1u) << delivered.dump();
  EXPECT_EQ(delivered[0]["text"], text);
  EXPECT_EQ(delivered[0]["window"], kSecond);
  EXPECT_EQ(delivered[0]["outcome"], "delivered");
}

TEST_F(Dictation, TheManagedLimitReachedStopsTheSessionAndStoresNothing) {
  start_program();
  sign_in();
  // Added after sign-in and before speaking, so the failure meets the dictation. The stop still
  // answers without an error, and the limit is reported through the event.
  standin_->add_failure(*tools::standin::parse_failure("managed:limit!"));
  EXPECT_EQ(dictate(kSentences[0]), "");
  auto limit = child_->wait_event("dictation:limit-reached");
  ASSERT_TRUE(limit) << child_->stderr_text();
  EXPECT_EQ(limit->payload["remaining"], 0) << limit->payload.dump();
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(deliveries(), Json::array());
}

TEST_F(Dictation, TheServiceGoneMidSessionEndsItWithAMessageAndLosesNoEarlierRow) {
  start_program();
  sign_in();
  const std::string first = dictate(kSentences[0]);
  ASSERT_FALSE(first.empty());
  // Stopped after the first row is stored; TearDown calls stop() again, so it has to accept a
  // second call.
  standin_->stop();
  EXPECT_EQ(dictate(kSentences[1]), "");
  auto error = child_->wait_event("error");
  ASSERT_TRUE(error) << child_->stderr_text();
  EXPECT_TRUE(error->payload.is_string() && !error->payload.get<std::string>().empty()) << error->payload.dump();
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["text"], first);
  EXPECT_TRUE(child_->running());
}

TEST_F(Dictation, KilledWhileRecordingRestartsOverAHealthyHistoryAndConfig) {
  auto folders = lasting_folders();
  start_program(folders);
  sign_in();
  const std::string first = dictate(kSentences[0]);
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(child_->invoke("start_recording", "main"));
  // Waiting for this event makes the kill land once the program has reported its recording state,
  // not before the start took effect.
  ASSERT_TRUE(child_->wait_event("recording:state", 5s));
  ASSERT_EQ(::kill(child_->pid(), SIGKILL), 0);
  // The old process must be gone before the next one opens the same folders.
  ASSERT_TRUE(child_->wait_exit(5s));

  // The second start does not sign in again; the earlier row has to be readable from the files
  // alone.
  start_program(folders);
  auto rows = history();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["text"], first);
  const fs::path app_folder = fs::path(folders["XDG_CONFIG_HOME"]) / DUZ_IDENTIFIER;
  std::string check;
  // integrity_check prints a single "ok" line for a sound database. If the command cannot be
  // started, check stays empty and the comparison below fails.
  if (FILE* pipe = ::popen(("sqlite3 '" + (app_folder / "history.db").string() + "' 'PRAGMA integrity_check'").c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) check += buffer;
    ::pclose(pipe);
  }
  EXPECT_EQ(check, "ok\n");
  // The file may be absent, which is accepted; if it exists it must parse completely, so a
  // half-written one fails here.
  if (fs::exists(app_folder / "config.json")) {
    EXPECT_FALSE(nlohmann::json::parse(read_file(app_folder / "config.json"), nullptr, false).is_discarded());
  }
  EXPECT_TRUE(child_->invoke("get_config", "dashboard"));
}

}  // namespace
}  // namespace duz::testing
