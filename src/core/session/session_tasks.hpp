#pragma once
// The pieces of one dictation session that its start hands out: the speech-signal watcher, the
// utterance transcription task and the commit of one session. Each carries the session it
// belongs to (its generation and its own marks), so that a session's late work never lands in
// a newer session started meanwhile.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/app_state.hpp"
#include "core/services/audio.hpp"
#include "core/services/transcription.hpp"
#include "framework/app.hpp"
#include "util/channel.hpp"

namespace duz::core::session {

struct SessionRef {
  std::uint64_t generation = 0;
  std::shared_ptr<SessionMarks> marks;
};

// The core's clock (the one every stamp of the session reads).
std::shared_ptr<Clock> core_clock(const framework::AppHandle& app);

// Mirrors speech onset and pause to the pages, stamps the first onset, and ends the session
// at the segmenter's end signals. Runs until the channel closes or the session has ended.
void watch_speech_signals(framework::AppHandle app, Receiver<std::uint8_t> speech, bool auto_stop, SessionRef session);

// Transcribes each utterance in arrival order, cleans and stitches the text, and sends the
// session's final text on `done` once the channel has closed (or the quota is used up).
void transcribe_utterances(framework::AppHandle app, std::string language, Receiver<services::Utterance> utterances,
                           std::shared_ptr<services::Transcriber> transcriber, OneShotSender<std::string> done,
                           bool uses_style_prompt, SessionRef session);

// Whether a provider's segments say that nothing was spoken with confidence: not empty, and
// every segment unsure ((no_speech_prob > 0.6 and avg_logprob < -1.0) or compression_ratio > 2.4).
bool no_confident_speech(std::span<const services::SegmentConfidence> segments);

// stop_and_commit for the session of `generation` only: a newer session is left alone.
tl::expected<std::string, std::string> stop_and_commit_generation(const framework::AppHandle& app,
                                                                  std::optional<std::uint64_t> generation);

}  // namespace duz::core::session
