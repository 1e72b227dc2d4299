# The voice-activity detector: the WebRTC VAD inside libwebrtc-audio-processing. The package
# ships no header for its C functions (audio/vad.cpp declares them), so check here that every
# one of them resolves before building against it.
pkg_check_modules(DUZ_WEBRTC_AP REQUIRED webrtc-audio-processing)

include(CheckCSourceCompiles)
include(CMakePushCheckState)
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_LIBRARIES ${DUZ_WEBRTC_AP_LINK_LIBRARIES})
set(CMAKE_REQUIRED_QUIET ON)
check_c_source_compiles([=[
#include <stddef.h>
#include <stdint.h>
struct WebRtcVadInst;
struct WebRtcVadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(struct WebRtcVadInst* handle);
int WebRtcVad_Init(struct WebRtcVadInst* handle);
int WebRtcVad_set_mode(struct WebRtcVadInst* handle, int mode);
int WebRtcVad_Process(struct WebRtcVadInst* handle, int fs, const int16_t* frame, size_t length);
int WebRtcVad_ValidRateAndFrameLength(int rate, size_t length);
int main(void) {
  int16_t frame[480] = {0};
  struct WebRtcVadInst* vad = WebRtcVad_Create();
  int ok = vad != NULL && WebRtcVad_Init(vad) == 0 && WebRtcVad_set_mode(vad, 2) == 0 &&
           WebRtcVad_ValidRateAndFrameLength(16000, 480) == 0 && WebRtcVad_Process(vad, 16000, frame, 480) >= 0;
  WebRtcVad_Free(vad);
  return ok ? 0 : 1;
}
]=] DUZ_HAVE_WEBRTC_VAD)
cmake_pop_check_state()
if(NOT DUZ_HAVE_WEBRTC_VAD)
  message(FATAL_ERROR "The WebRTC voice detector functions (WebRtcVad_*) do not resolve in "
                      "libwebrtc-audio-processing; install libwebrtc-audio-processing-dev (scripts/setup).")
endif()

target_link_libraries(duz_audio PUBLIC ${DUZ_WEBRTC_AP_LINK_LIBRARIES})
