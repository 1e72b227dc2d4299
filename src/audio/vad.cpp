#include "audio/vad.hpp"

#include <atomic>
#include <cstddef>

#include "util/log.hpp"

// The WebRTC voice-activity detector inside libwebrtc-audio-processing. The library installs
// no header for these functions, so the few used here are declared by hand; the build checks
// at configure time that they resolve (src/audio/vad.cmake).
extern "C" {
struct WebRtcVadInst;
WebRtcVadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(WebRtcVadInst* handle);
int WebRtcVad_Init(WebRtcVadInst* handle);
int WebRtcVad_set_mode(WebRtcVadInst* handle, int mode);
int WebRtcVad_Process(WebRtcVadInst* handle, int fs, const std::int16_t* audio_frame, std::size_t frame_length);
int WebRtcVad_ValidRateAndFrameLength(int rate, std::size_t frame_length);
}

namespace duz::audio {
namespace {

std::atomic<std::uint64_t> g_made{0};

// This thread's detector and the level it was made for; freed when the thread ends.
struct ThreadDetector {
  WebRtcVadInst* instance = nullptr;
  VadAggressiveness level = VadAggressiveness::Aggressive;
  bool failure_logged = false;

  ThreadDetector() = default;
  ThreadDetector(const ThreadDetector&) = delete;
  ThreadDetector& operator=(const ThreadDetector&) = delete;
  ~ThreadDetector() { release(); }

  void release() {
    if (instance != nullptr) WebRtcVad_Free(instance);
    instance = nullptr;
  }

  bool make(VadAggressiveness wanted) {
    release();
    level = wanted;
    WebRtcVadInst* made = WebRtcVad_Create();
    if (made == nullptr) return fail("could not create the voice detector");
    if (WebRtcVad_Init(made) != 0 || WebRtcVad_set_mode(made, vad_mode(wanted)) != 0) {
      WebRtcVad_Free(made);
      return fail("could not set up the voice detector");
    }
    instance = made;
    g_made.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  bool fail(const char* what) {
    if (!failure_logged) DUZ_WARN(kVadLogTarget, "{}; frames count as not voiced", what);
    failure_logged = true;
    return false;
  }
};

thread_local ThreadDetector t_detector;

class WebRtcVoiceDetector final : public VoiceDetector {
 public:
  int classify(std::span<const std::int16_t> frame, VadAggressiveness level) override {
    ThreadDetector& slot = t_detector;
    // Made lazily in the default level, then remade whenever a frame asks for another one.
    if (slot.instance == nullptr && !slot.make(VadAggressiveness::Aggressive)) return -1;
    if (slot.level != level && !slot.make(level)) return -1;
    if (WebRtcVad_ValidRateAndFrameLength(kVadSampleRate, frame.size()) != 0) return -1;
    return WebRtcVad_Process(slot.instance, kVadSampleRate, frame.data(), frame.size());
  }
};

}  // namespace

std::string_view debug_name(VadAggressiveness level) {
  switch (level) {
    case VadAggressiveness::Quality: return "Quality";
    case VadAggressiveness::Aggressive: return "Aggressive";
    case VadAggressiveness::VeryAggressive: return "VeryAggressive";
  }
  return "Aggressive";
}

int vad_mode(VadAggressiveness level) {
  switch (level) {
    case VadAggressiveness::Quality: return 0;
    case VadAggressiveness::Aggressive: return 2;
    case VadAggressiveness::VeryAggressive: return 3;
  }
  return 2;
}

VoiceDetector& webrtc_voice_detector() {
  static WebRtcVoiceDetector detector;
  return detector;
}

std::uint64_t webrtc_detectors_made() { return g_made.load(std::memory_order_relaxed); }

}  // namespace duz::audio
