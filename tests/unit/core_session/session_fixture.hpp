#pragma once
// A core application with a session-capable fake audio thread and the fake clock: the audio
// fake serves the command channel as the audio thread does (device-open stamp, "recording:state"
// true, the session's senders held until Stop), the user is signed in and the managed route is
// available (an account token is stored).
#include <chrono>
#include <condition_variable>
#include <string>
#include <vector>

#include "core/session_control.hpp"
#include "core_fixture.hpp"

namespace duz::core::testing {

// A transcription result with one confident segment (or none, as the managed route answers).
services::TranscriptionResult said(std::string text, std::vector<services::SegmentConfidence> segments = {});

// 0.1 s of quiet samples: what the fake hands over as one utterance.
services::Utterance utterance(std::size_t samples = 1600);

struct SessionFixture : CoreFixture {
  SessionFixture();
  // Ends a session still recording and waits for the session tasks, so that none outlives the
  // fixture whose event sink it would call.
  ~SessionFixture();
  std::size_t busy_workers_at_start = 0;
  std::condition_variable changed;  // notified after every event

  fakes::FakeAudio& audio() { return *fakes.audio; }
  fakes::FakeTranscriber& transcriber() { return *fakes.transcription->transcriber; }
  AuthGateState& gate() { return *app->state<AuthGateState>(); }
  SharedAppState& state() { return *app->state<SharedAppState>(); }

  // The command and its answer; starts wait until the fake audio thread has seen the Start.
  Answer start(const std::string& command = "start_recording");
  Answer stop() { return call("stop_recording", "main"); }

  // Names of the events from index `from` on, without the probe's "text-target:state".
  std::vector<std::string> names_since(std::size_t from);
  std::size_t event_count();
  // The payload (JSON text) of the last event named `name`, or "" when none was sent.
  std::string last_payload(const std::string& name);
  // Waits (in real time, on the events themselves) until the `n`-th event named `name` was emitted.
  bool wait_event(const std::string& name, std::size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::size_t count_of(const std::string& name);
};

}  // namespace duz::core::testing
