// Capture against the private sound server that tests/env starts: a null sink "mic_feed"
// whose monitor is remapped to the default source "Virtual Microphone". Speech made by
// espeak-ng is played into "mic_feed" with paplay. Raw capture is pointed at ALSA PCMs
// defined by this test through sources that carry ALSA properties.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/capture.hpp"
#include "audio/devices.hpp"
#include "audio/effects.hpp"
#include "audio/linux/alsa_raw.hpp"
#include "audio/linux/capture_backends.hpp"
#include "audio/linux/pulse_effects.hpp"
#include "audio/linux/pulse_layer.hpp"
#include "audio/raw_capture.hpp"
#include "util/log.hpp"

// POSIX leaves this declaration to the program. Passing it on gives the tools started here the
// same sound server settings as the test.
extern char** environ;

namespace duz::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Finds the tool through PATH and runs it without a shell, so quotes in an argument reach the tool
// unchanged. The pointers borrow from argv, which outlives the call, and the list must end in a
// null pointer.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// Gives the exit code, such as 3 for a child that exits with 3, and -1 for one that a signal
// ended.
int wait_for(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Does not block. The call that returns true also reaps the child, so it must not be asked again
// for the same pid; capture_speech stops asking once it has seen true.
bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

int run(const std::vector<std::string>& argv) { return wait_for(spawn(argv)); }

// Loads a remapped source on the microphone feed; `properties` go inside its proplist.
void load_source(const std::string& name, const std::string& properties, int channels = 1) {
  // The single quotes are for the server's module parser: they keep a proplist with spaces
  // together as one value. Nothing unloads these modules, so each source name may be used only
  // once in a run.
  std::vector<std::string> argv{"pactl", "load-module", "module-remap-source", "master=mic_feed.monitor",
                                "source_name=" + name, "source_properties='" + properties + "'"};
  // Both channels are taken from the feed's one mono channel, which gives a device with two
  // channels for the stereo layout.
  if (channels == 2) {
    argv.insert(argv.end(), {"channels=2", "master_channel_map=mono,mono", "channel_map=front-left,front-right"});
  }
  ASSERT_EQ(run(argv), 0) << name;
}

// Runs once before the tests. A fatal failure in it keeps GoogleTest from running them, so they
// can rely on the speech file and the PCM definitions being there.
struct Env : ::testing::Environment {
  static inline fs::path dir;
  static inline fs::path speech;

  void SetUp() override {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(config, nullptr) << "run under tests/env/run-with-services \"pulse\"";
    dir = fs::path(config) / "audio-capture-test";
    fs::create_directories(dir);
    speech = dir / "speech.wav";
    ASSERT_EQ(run({"espeak-ng", "-w", speech.string(), "testing one two three"}), 0);
    // The ALSA PCMs of the raw tests, in the per-user file alsa-lib reads at first use.
    fs::create_directories(fs::path(config) / "alsa");
    // Must be written before the first ALSA call in this process, since the library keeps the
    // configuration it has loaded. The stream is closed when SetUp returns.
    std::ofstream rc(fs::path(config) / "alsa" / "asoundrc");
    rc << "pcm.duz_raw_pulse { type pulse device virtual_mic }\n";
    // Each of these PCMs reads its samples from a .raw file named after its suffix. The files
    // themselves are written later, by the decoding test.
    for (const char* f : {"s16", "s24_3", "s32", "f32"}) {
      rc << "pcm.duz_raw_file_" << f << " { type file slave.pcm \"null\" file \"/dev/null\" infile \""
         << (dir / (std::string(f) + ".raw")).string() << "\" format \"raw\" }\n";
    }
  }
};
// Registered during static initialisation, before main runs the tests. GoogleTest takes ownership
// and deletes the object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// The buffer is as large as the ring, so one pop can take all that is waiting. It is then cut to
// the number of samples actually read.
std::vector<float> drain(CaptureConsumer& consumer) {
  std::vector<float> out(kCaptureRingCapacity);
  out.resize(consumer.pop(out));
  return out;
}

// Plays the speech into the microphone and collects the ring until playback ended.
std::vector<float> capture_speech(CaptureConsumer& consumer) {
  // Playback and reading overlap, so the ring is emptied about every 10 ms while the speech still
  // runs and does not have to hold all of it.
  const pid_t player = spawn({"paplay", "--device=mic_feed", Env::speech.string()});
  EXPECT_GT(player, 0);
  std::vector<float> all;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  std::optional<std::chrono::steady_clock::time_point> done_at;
  while (std::chrono::steady_clock::now() < limit) {
    auto got = drain(consumer);
    all.insert(all.end(), got.begin(), got.end());
    if (!done_at && exited(player)) done_at = std::chrono::steady_clock::now();
    // Sound is still on its way through the server when the player exits, so reading goes on for
    // another 300 ms.
    if (done_at && std::chrono::steady_clock::now() - *done_at > 300ms) break;
    std::this_thread::sleep_for(10ms);
  }
  return all;
}

// Root mean square, used to tell speech from silence: {0.5, -0.5} gives 0.5. An empty list gives 0
// and avoids dividing by zero.
double rms(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return v.empty() ? 0 : std::sqrt(sum / static_cast<double>(v.size()));
}

TEST(SharedCapture, TheSourceListNamesTheVirtualMicrophoneAndNoMonitor) {
  linux::PulseCaptureLayer layer;
  auto names = enumerate_capture_devices(layer);
  ASSERT_TRUE(names) << names.error();
  EXPECT_NE(std::find(names->begin(), names->end(), "Virtual Microphone"), names->end());
  // A match at position 0 means the name starts with the prefix. The feed's own monitor exists on
  // this server, so the list has something to leave out.
  for (const auto& n : *names) EXPECT_EQ(n.rfind("Monitor of", 0), std::string::npos) << n;

  auto device = find_input_device(layer, "default");
  ASSERT_TRUE(device) << device.error().message;
  // "default" is resolved to the real source, whose name and native format are then checked.
  EXPECT_EQ(input_device_name(*device->device), "Virtual Microphone");
  EXPECT_EQ(device->config.sample_rate, 48000u);
  EXPECT_EQ(device->config.channels, 1u);
}

TEST(SharedCapture, AMissingNameIsNotFound) {
  linux::PulseCaptureLayer layer;
  auto device = find_input_device(layer, "NoSuchMic");
  ASSERT_FALSE(device);
  // Compares message and kind together, so a change of wording fails as well.
  EXPECT_EQ(device.error(), (CaptureError{"Device 'NoSuchMic' not found", CaptureErrorKind::DeviceUnavailable}));
}

TEST(SharedCapture, OpeningByNameStreamsTheSpeechIntoTheRingAtTheNativeRate) {
  linux::PulseCaptureLayer layer;
  auto device = find_input_device(layer, "Virtual Microphone");
  ASSERT_TRUE(device) << device.error().message;
  auto ring = new_capture_ring();
  // The counters are shared by the whole process, so they are cleared before the stream opens to
  // count this test alone.
  reset_capture_counters();
  // The producer end moves into the stream while the consumer end stays here, one side for each
  // thread.
  auto stream = open_input_stream(layer, *device, std::move(ring.producer), ring.producer_dropped);
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(capture_sample_rate().load(), 48000u);
  const auto samples = capture_speech(ring.consumer);
  // Closes the stream before the counters are read, so that they no longer move between the
  // checks.
  stream->reset();
  // About 1.5 s of speech at 48 kHz, loud enough to be the speech and not silence.
  EXPECT_GT(samples.size(), 48000u);
  EXPECT_GT(rms(samples), 0.01);
  const auto counters = read_capture_counters();
  // At about 10 ms a buffer, 50 callbacks are only half a second of sound. The bound of 2400
  // frames below is 50 ms at 48 kHz.
  EXPECT_GT(counters.callback_count, 50u);
  // Small fragments: the server hands over about 10 ms at a time, not seconds.
  EXPECT_LE(counters.callback_frames / counters.callback_count, 2400u);
  // Buffers are dated by when they were captured, not by when they arrived: a busy machine
  // may lose a little, but steady capture is not mistaken for lost audio.
  EXPECT_LT(counters.lost_frames, counters.callback_frames / 4);
  EXPECT_FALSE(stream_error_flag().load());
  // No sample was dropped for want of room, so the reading loop kept up with the stream.
  EXPECT_EQ(ring.consumer_dropped->load(), 0u);
}

TEST(CaptureEffects, TheEchoCancellerAndItsSettingsAreReported) {
  // The settings are mixed on purpose: noise suppression off and digital gain on, so the report
  // must read each one and cannot give the same state for all.
  ASSERT_EQ(run({"pactl", "load-module", "module-echo-cancel", "source_master=virtual_mic", "sink_master=speakers",
                 "source_name=ec_mic", "aec_method=webrtc",
                 "aec_args=\"noise_suppression=0 analog_gain_control=0 digital_gain_control=1\"",
                 "source_properties=device.description=EchoMic"}),
            0);
  auto source = linux::make_pulse_effects_source();
  log::ScopedLogCapture logs;
  log_capture_effects(*source, "EchoMic");
  // A plain source has to be reported too, with a count of 0 and no effect lines.
  log_capture_effects(*source, "Virtual Microphone");
  std::vector<std::string> lines;
  for (const auto& r : logs.records()) {
    // The capture may hold records from other parts of the program, so only those of the effects
    // target are compared, in order and word for word.
    if (r.target == kEffectsTarget) lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "capture effects: device=EchoMic (configured) count=3",
                       "capture effect: acoustic echo cancellation state=ON settable=false id=echo-cancel@ec_mic",
                       "capture effect: noise suppression state=off settable=false id=noise-suppression@ec_mic",
                       "capture effect: automatic gain control state=ON settable=false id=gain-control@ec_mic",
                       "capture effects: device=Virtual Microphone (configured) count=0",
                   }));
}

// The samples stay empty when the start-up result is an error.
struct RawRun {
  RawStartup startup;
  std::vector<float> samples;
};

// Runs raw capture for `device` until `enough` samples arrived (or playback of the speech
// ended, when `speak`), then stops it.
RawRun run_raw(const std::string& device, linux::AlsaRawOptions options, std::size_t enough, bool speak = false) {
  auto ring = new_capture_ring();
  // The flag is shared with the capture thread, which gets its own reference and reads it while
  // this thread sets it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = oneshot<RawStartup>();
  RawCaptureInputs inputs{device,        std::move(ring.producer), ring.producer_dropped, new_probe_slot(), stop,
                          std::move(tx), linux::make_alsa_raw_backend(std::move(options))};
  std::thread thread(raw_capture_thread, std::move(inputs));
  // Starts as an error, so a thread that reports nothing within 10 s is seen as a failed start and
  // not as a success.
  RawRun result{CaptureError{"no start-up report within 10 s", CaptureErrorKind::Other}, {}};
  if (auto startup = rx.recv_timeout(10s)) result.startup = *startup;
  if (std::holds_alternative<RawStartupSuccess>(result.startup)) {
    if (speak) {
      result.samples = capture_speech(ring.consumer);
    } else {
      const auto limit = std::chrono::steady_clock::now() + 10s;
      // Ends at the wanted count or after 10 s, whichever comes first. With a count of 0 it reads
      // nothing, which suits the failure cases.
      while (result.samples.size() < enough && std::chrono::steady_clock::now() < limit) {
        auto got = drain(ring.consumer);
        result.samples.insert(result.samples.end(), got.begin(), got.end());
      }
    }
  }
  // Set on every path, also after a failed or missing report, and before the join, which would
  // otherwise wait for a thread that has not been told to end.
  stop->store(true);
  thread.join();
  return result;
}

// Empty for a success, so it can be streamed into a failure message without checking the variant
// first.
std::string error_of(const RawStartup& s) {
  return std::holds_alternative<CaptureError>(s) ? std::get<CaptureError>(s).message : "";
}

TEST(RawCapture, ThePulsePluginDeviceCapturesTheSpeechPaced) {
  // The ALSA properties lead raw capture to the PCM defined in SetUp, which reads the virtual
  // microphone through ALSA's pulse plugin. Speech thus arrives by the raw path without any sound
  // hardware.
  load_source("raw_pulse_mic", "device.description=\"Raw Pulse Mic\" device.api=alsa device.string=duz_raw_pulse");
  reset_capture_counters();
  log::ScopedLogCapture logs;
  // The count of 0 has no effect here, since with speech the end of playback decides when to stop.
  const auto run = run_raw("Raw Pulse Mic", {}, 0, true);
  ASSERT_TRUE(std::holds_alternative<RawStartupSuccess>(run.startup)) << error_of(run.startup);
  EXPECT_EQ(std::get<RawStartupSuccess>(run.startup).sample_rate, 48000u);
  EXPECT_EQ(std::get<RawStartupSuccess>(run.startup).name, "Raw Pulse Mic");
  EXPECT_TRUE(logs.contains("raw capture: Raw Pulse Mic 48000Hz 1ch I32", log::Level::Info));
  EXPECT_GT(run.samples.size(), 48000u);
  EXPECT_GT(rms(run.samples), 0.01);
  EXPECT_GT(read_capture_counters().callback_count, 50u);
  EXPECT_EQ(capture_sample_rate().load(), 48000u);
}

struct FileCase {
  const char* pcm;          // the file PCM's suffix
  const char* format;       // the ALSA format raw capture is limited to
  int channels;             // of the source (and so of the device)
  std::vector<std::uint8_t> bytes;
  std::vector<float> mono;  // what the ring must start with
};

// Copies the values as they lie in memory, which gives the little-endian layout of the formats on
// a little-endian machine.
std::vector<std::uint8_t> le_bytes(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return {p, p + n};
}

TEST(RawCapture, FilePcmContentIsDecodedExactlyInEveryLayout) {
  // Integer samples are divided by their full scale, here 32768: -32768 becomes -1, 16384 becomes
  // 0.5 and 32767 stays just below 1.
  const std::int16_t s16[] = {-32768, 32767, 16384, -1};
  // The two channels are averaged: the first frame is (-1 + 0) / 2 = -0.5 and the second (0.5 +
  // 0.5) / 2 = 0.5.
  const std::int32_t s32[] = {INT32_MIN, 0, 1073741824, 1073741824};  // two stereo frames
  // 1.5 lies outside the usual range and must come through unclamped.
  const float f32[] = {0.25f, -0.75f, 1.5f};
  // In the packed 24-bit case three bytes make a sample, lowest first: 00 00 80 is -8388608, or
  // -1, and 00 00 40 is 4194304, or 0.5.
  const std::vector<FileCase> cases{
      {"s16", "S16_LE", 1, le_bytes(s16, sizeof s16), {-1.0f, 32767.0f / 32768.0f, 0.5f, -1.0f / 32768.0f}},
      {"s24_3", "S24_3LE", 1, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x40},
       {-1.0f, 8388607.0f / 8388608.0f, 0.5f}},
      {"s32", "S32_LE", 2, le_bytes(s32, sizeof s32), {-0.5f, 0.5f}},
      {"f32", "FLOAT_LE", 1, le_bytes(f32, sizeof f32), {0.25f, -0.75f, 1.5f}},
  };
  for (const auto& c : cases) {
    // The file is written and closed in this statement, before the PCM that reads it is opened.
    std::ofstream(Env::dir / (std::string(c.pcm) + ".raw"), std::ios::binary)
        .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
    const std::string name = std::string("File Mic ") + c.pcm;
    load_source(std::string("file_") + c.pcm,
                "device.description=\"" + name + "\" device.api=alsa device.string=duz_raw_file_" + c.pcm, c.channels);
    linux::AlsaRawOptions options;
    // Leaves raw capture one format to choose, so each decoder is exercised by its own case.
    options.formats = {c.format};
    options.realtime = false;  // the file device is not paced: it is always ready
    const auto run = run_raw(name, options, c.mono.size());
    ASSERT_TRUE(std::holds_alternative<RawStartupSuccess>(run.startup)) << c.pcm << ": " << error_of(run.startup);
    ASSERT_GE(run.samples.size(), c.mono.size()) << c.pcm;
    // More samples than the file holds may arrive, so only the beginning is compared. Equality can
    // be exact because the scales are powers of two and each expected value fits a float.
    EXPECT_EQ(std::vector<float>(run.samples.begin(), run.samples.begin() + static_cast<std::ptrdiff_t>(c.mono.size())),
              c.mono)
        << c.pcm;
  }
}

// A filter source over the hardware (echo cancellation, a remapping): raw capture reads the
// hardware beneath it, without the filter's processing, under the chosen source's name.
TEST(RawCapture, AFilterSourceIsCapturedFromTheHardwareBeneathIt) {
  // Builds a chain in which each source needs the one before it as its master: hardware, echo
  // canceller over it, remapping over that.
  load_source("raw_hw_mic", "device.description=\"Raw Hardware Mic\" device.api=alsa device.string=duz_raw_pulse");
  ASSERT_EQ(run({"pactl", "load-module", "module-echo-cancel", "source_master=raw_hw_mic", "sink_master=speakers",
                 "source_name=ec_over_hw", "aec_method=webrtc", "source_properties=device.description=EchoOverHardware"}),
            0);
  ASSERT_EQ(run({"pactl", "load-module", "module-remap-source", "master=ec_over_hw", "source_name=remap_over_ec",
                 "source_properties=device.description=RemapOverEcho"}),
            0);
  // The first device has one filter above the hardware and the second has two, so the search
  // downwards must go on past the first master.
  for (const char* device : {"EchoOverHardware", "RemapOverEcho"}) {
    SCOPED_TRACE(device);
    log::ScopedLogCapture logs;
    // 4800 samples are a tenth of a second at 48 kHz, enough to show that sound flows.
    const auto run = run_raw(device, {}, 4800);
    ASSERT_TRUE(std::holds_alternative<RawStartupSuccess>(run.startup)) << error_of(run.startup);
    EXPECT_EQ(std::get<RawStartupSuccess>(run.startup).sample_rate, 48000u);
    EXPECT_EQ(std::get<RawStartupSuccess>(run.startup).name, device);
    EXPECT_TRUE(logs.contains(std::string("raw capture: ") + device + " 48000Hz 1ch", log::Level::Info));
    EXPECT_GE(run.samples.size(), 4800u);
  }
}

TEST(RawCapture, MissingOrNonHardwareDevicesFailSoTheEngineCanFallBack) {
  // The server accepts this source, but no PCM of that name is defined, so the failure comes only
  // when raw capture opens it.
  load_source("raw_missing", "device.description=\"Gone Mic\" device.api=alsa device.string=duz_no_such_pcm");
  struct Case {
    const char* device;
    CaptureError error;
  };
  // Three points of failure: the PCM cannot be opened, the source has no ALSA device, and the name
  // is not in the list at all.
  const std::vector<Case> cases{
      {"Gone Mic", {"could not activate the audio client: No such file or directory (duz_no_such_pcm)",
                    CaptureErrorKind::DeviceUnavailable}},
      {"Virtual Microphone", {"could not activate the audio client: 'Virtual Microphone' has no ALSA device behind it",
                              CaptureErrorKind::Unsupported}},
      {"NoSuchMic", {"Device 'NoSuchMic' not found", CaptureErrorKind::DeviceUnavailable}},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto run = run_raw(c.device, {}, 0);
    ASSERT_TRUE(std::holds_alternative<CaptureError>(run.startup)) << c.device;
    EXPECT_EQ(std::get<CaptureError>(run.startup), c.error) << c.device;
    // The time includes stopping and joining the thread. At 2 s the limit is well under the 10 s
    // that run_raw waits for a report.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "fails fast: " << c.device;
  }
}

// Connects to the server's socket just to ask the kernel which process is at the other end. The
// result stays -1 if the variable is missing or either call fails.
pid_t sound_server_pid() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime) return -1;
  const std::string path = std::string(runtime) + "/pulse/native";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the last zero of the cleared address in
  // place, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  pid_t pid = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
  }
  close(fd);
  return pid;
}

// Ends the sound server for the whole process, so tests that need it have to be defined before
// this one, GoogleTest's default order being that of definition.
TEST(ServerLoss, KillingTheSoundServerMidStreamSetsTheStreamErrorFlag) {
  linux::PulseCaptureLayer layer;
  auto device = find_input_device(layer, "default");
  ASSERT_TRUE(device) << device.error().message;
  auto ring = new_capture_ring();
  auto stream = open_input_stream(layer, *device, std::move(ring.producer), ring.producer_dropped);
  ASSERT_TRUE(stream) << stream.error().message;
  log::ScopedLogCapture logs;
  // Wait for audio to flow, then take the server away (this test's own private server).
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (ring.consumer.available() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  ASSERT_GT(ring.consumer.available(), 0u);
  const pid_t server = sound_server_pid();
  // Must hold before the kill: a pid of -1 would send SIGKILL to every process this user may
  // signal.
  ASSERT_GT(server, 0);
  ASSERT_EQ(kill(server, SIGKILL), 0);
  while (!stream_error_flag().load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(stream_error_flag().load());
  // The loss is logged once, however many callbacks notice it, and the count is taken again after
  // closing to show that closing adds no second line.
  EXPECT_EQ(logs.count("Audio stream error: "), 1u);
  stream->reset();  // closing a failed stream is quiet and does not hang
  EXPECT_EQ(logs.count("Audio stream error: "), 1u);
  // With the server gone the list is an error text and the default device is missing.
  EXPECT_FALSE(enumerate_capture_devices(layer));
  EXPECT_EQ(find_input_device(layer, "default").error().message, kNoInputDeviceText);
}

}  // namespace
}  // namespace duz::audio
