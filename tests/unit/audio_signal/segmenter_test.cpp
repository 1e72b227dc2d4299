/*
 * Drives the speech segmenter with synthetic audio and a scripted detector, then checks the
 * signals it emits and the utterance it hands back. Samples arrive in blocks of arbitrary size,
 * are cut into 480-sample frames, and each processed frame gets one detector answer plus an energy
 * vote. Runs of voiced or unvoiced frames lead to onset, pause and end signals, after which a
 * gate, a trim and a gain shape the captured audio. Test inputs are described as runs of frames,
 * so expected signal positions can be added up by hand. The last tests cover the percentile helper
 * and the real WebRTC detector.
 */
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/segmenter.hpp"
#include "audio_test_support.hpp"
#include "util/log.hpp"

namespace duz::audio {
namespace {

using testing::ScriptedVoiceDetector;

// A run of frames: `count` frames of a 300 Hz tone (amplitude 0.1) or of digital silence,
// which the scripted detector calls voiced or not.
struct FrameRun {
  // Counted in frames of 480 samples, 30 ms at 16 kHz.
  int count;
  bool tone;
  // The detector's answer, independent of `tone`: a silent run with 1 tests detector votes alone,
  // a tone run with 0 tests energy votes alone.
  int voiced;
};

// Holds one script entry per 480 samples, so entry i answers for frame i as long as the segmenter
// asks once per frame and in order.
struct Stream {
  std::vector<float> samples;
  std::vector<int> script;
};

Stream build(const std::vector<FrameRun>& runs) {
  Stream s;
  // One frame holds exactly 300 × 480 / 16000 = 9 periods, so repeated copies join without a jump
  // in phase.
  const auto tone = testing::sine(300.0, 0.1, kFrameSamples);
  for (const FrameRun& r : runs) {
    for (int i = 0; i < r.count; ++i) {
      if (r.tone) {
        testing::append(s.samples, tone);
      } else {
        s.samples.insert(s.samples.end(), kFrameSamples, 0.0f);
      }
      s.script.push_back(r.voiced);
    }
  }
  return s;
}

// Pushes in blocks that do not line up with frames, as the analysis thread does.
std::vector<SignalAt> feed(Segmenter& seg, const std::vector<float>& samples, std::size_t block = 512) {
  // The vector is shared by all the calls, which append to it, so it ends up with the signals of
  // the whole stream in order.
  std::vector<SignalAt> signals;
  for (std::size_t at = 0; at < samples.size(); at += block) {
    segmenter_push_frames(seg, std::span(samples).subspan(at, std::min(block, samples.size() - at)), signals);
  }
  return signals;
}

using Signals = std::vector<std::pair<int, int>>;  // (byte, frame)

// Reduces signals to plain numbers for comparison. In the expected lists 1 is onset, 0 is pause, 2
// is the end of the utterance and 3 is the session cap; the frame is the 1-based count at which
// the signal fired.
Signals bytes_of(const std::vector<SignalAt>& signals) {
  Signals out;
  for (const auto& s : signals) out.emplace_back(static_cast<int>(s.event), static_cast<int>(s.frame));
  return out;
}

TEST(Segmenter, PresetTable) {
  struct Row {
    DetectionPreset preset;
    PresetParams want;
    int mode;
  };
  const Row rows[] = {
      {DetectionPreset::Fast, {4, 4, 33, 0.00002f, 2.6f, VadAggressiveness::Aggressive}, 2},
      {DetectionPreset::Balanced, {4, 6, 60, 0.000025f, 3.0f, VadAggressiveness::Aggressive}, 2},
      {DetectionPreset::Accurate, {8, 8, 80, 0.000025f, 3.2f, VadAggressiveness::Quality}, 0},
      {DetectionPreset::Noisy, {8, 8, 60, 0.00004f, 4.0f, VadAggressiveness::VeryAggressive}, 3},
  };
  for (const Row& r : rows) {
    const PresetParams p = preset_params(r.preset);
    EXPECT_EQ(p.onset_frames, r.want.onset_frames);
    EXPECT_EQ(p.pause_frames, r.want.pause_frames);
    EXPECT_EQ(p.hangover_frames, r.want.hangover_frames);
    EXPECT_EQ(p.floor_init, r.want.floor_init);
    EXPECT_EQ(p.threshold_factor, r.want.threshold_factor);
    EXPECT_EQ(p.level, r.want.level);
    EXPECT_EQ(vad_mode(p.level), r.mode);
    // The wire name has to survive the round trip, and it is not the capitalised name seen in the
    // log line: "Balanced" is refused below.
    EXPECT_EQ(detection_preset_from_wire(wire_name(r.preset)), r.preset);
  }
  EXPECT_FALSE(detection_preset_from_wire("Balanced"));
  EXPECT_EQ(sample_cap_for(16000), 960000u);
  EXPECT_EQ(sample_cap_for(48000), 2880000u);
  // Rate 0 falls back to the 16 kHz cap, and a product too large for 64 bits saturates instead of
  // wrapping round to a small cap.
  EXPECT_EQ(sample_cap_for(0), 960000u);
  EXPECT_EQ(sample_cap_for(UINT64_MAX / 2), UINT64_MAX);
}

TEST(Segmenter, SignalSequences) {
  struct Case {
    const char* name;
    DetectionPreset preset;
    UtteranceEnd end;
    std::vector<FrameRun> runs;
    Signals want;
    // Stays empty when the runs stop before the segmenter has ended the session.
    std::optional<EndReason> reason;
    VadAggressiveness level;
  };
  const auto hf = UtteranceEnd::DetectedSilence;
  // In the first case onset falls at 10 + 4 = 14, pause at 14 + 6 = 20, the second onset at 24,
  // and the end at 24 + 60 = 84, as the hangover counts from the last voiced frame. In the noisy
  // case the single unvoiced frame breaks a run of 7, so onset waits for 8 fresh votes: 3 + 7 + 1
  // + 8 = 19. The loud start gets no energy votes for frames 1 to 3, so its four votes are frames
  // 4 to 7. The cap case ends at 960000 / 480 = 2000.
  const Case cases[] = {
      {"balanced hands-free tone bursts (energy votes)", DetectionPreset::Balanced, hf,
       {{10, false, 0}, {4, true, 0}, {6, false, 0}, {4, true, 0}, {60, false, 0}, {10, false, 0}},
       {{1, 14}, {0, 20}, {1, 24}, {0, 30}, {2, 84}}, EndReason::DetectedSilence, VadAggressiveness::Aggressive},
      {"balanced hands-free detector votes", DetectionPreset::Balanced, hf,
       {{10, false, 0}, {4, false, 1}, {6, false, 0}, {4, false, 1}, {60, false, 0}, {10, false, 0}},
       {{1, 14}, {0, 20}, {1, 24}, {0, 30}, {2, 84}}, EndReason::DetectedSilence, VadAggressiveness::Aggressive},
      {"a pause one frame short is no pause", DetectionPreset::Balanced, hf,
       {{4, false, 1}, {5, false, 0}, {4, false, 1}, {59, false, 0}},
       {{1, 4}, {0, 19}}, std::nullopt, VadAggressiveness::Aggressive},
      {"fast hands-free", DetectionPreset::Fast, hf,
       {{5, false, 0}, {4, false, 1}, {33, false, 0}},
       {{1, 9}, {0, 13}, {2, 42}}, EndReason::DetectedSilence, VadAggressiveness::Aggressive},
      {"accurate hands-free", DetectionPreset::Accurate, hf,
       {{8, false, 1}, {80, false, 0}},
       {{1, 8}, {0, 16}, {2, 88}}, EndReason::DetectedSilence, VadAggressiveness::Quality},
      {"noisy hands-free", DetectionPreset::Noisy, hf,
       {{3, false, 0}, {7, false, 1}, {1, false, 0}, {8, false, 1}, {60, false, 0}},
       {{1, 19}, {0, 27}, {2, 79}}, EndReason::DetectedSilence, VadAggressiveness::VeryAggressive},
      {"caller mode never ends by itself", DetectionPreset::Balanced, UtteranceEnd::Caller,
       {{4, false, 1}, {6, false, 0}, {4, false, 1}, {100, false, 0}},
       {{1, 4}, {0, 10}, {1, 14}, {0, 20}}, std::nullopt, VadAggressiveness::Aggressive},
      {"hands-free silence times out at frame 333", DetectionPreset::Balanced, hf,
       {{340, false, 0}}, {{2, 333}}, EndReason::NoSpeechTimeout, VadAggressiveness::Aggressive},
      {"hands-free speech reaching the 60 s sample cap", DetectionPreset::Balanced, hf,
       {{2010, true, 1}}, {{1, 4}, {2, 2000}}, EndReason::MaxSamples, VadAggressiveness::Aggressive},
      {"a loud start needs the fourth frame", DetectionPreset::Balanced, hf,
       {{8, true, 0}}, {{1, 7}}, std::nullopt, VadAggressiveness::Aggressive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stream s = build(c.runs);
    // The segmenter calls this very object, whose records are read below, so it is declared first
    // and outlives the segmenter.
    ScriptedVoiceDetector fake(s.script);
    Segmenter seg = new_segmenter(16000, c.preset, c.end, fake);
    EXPECT_EQ(bytes_of(feed(seg, s.samples)), c.want);
    EXPECT_EQ(seg.end_reason, c.reason);
    // Guards the call to front(), which is undefined on an empty vector.
    ASSERT_FALSE(fake.levels.empty());
    EXPECT_EQ(fake.levels.front(), c.level);
  }
}

TEST(Segmenter, HandsFreeSilenceKeepsNoUtterance) {
  const Stream s = build({{340, false, 0}});
  ScriptedVoiceDetector fake;
  Segmenter seg = new_segmenter(16000, DetectionPreset::Balanced, UtteranceEnd::DetectedSilence, fake);
  feed(seg, s.samples);
  // The stream has 340 frames, but processing stops at the timeout on frame 333, after 9.99 s.
  EXPECT_EQ(seg.frames, 333u);
  EXPECT_FALSE(segmenter_take_utterance(seg));
  EXPECT_EQ(seg.reject, GateDecision::NoSpeechEnergy);
  // With no onset, the candidate is the whole capture. Frame 333 ends at sample 159840, 96 samples
  // into a 512-sample block, so another 416 are captured with it: 160256 = 313 × 512. The outer
  // modulo covers an end that falls exactly on a block edge.
  EXPECT_EQ(seg.before_trim, 333u * 480u + (512u - 333u * 480u % 512u) % 512u);  // whole blocks were captured
  EXPECT_TRUE(detection_report(seg)[0].find("threshold(at_onset=none final=") != std::string::npos);
}

TEST(Segmenter, DetectedUtteranceIsTrimmedAndGained) {
  const Stream s = build({{10, false, 0}, {4, true, 0}, {6, false, 0}, {4, true, 0}, {60, false, 0}, {10, false, 0}});
  // Without a script every answer is 0, so both bursts are found by energy alone; the log line
  // below therefore counts 8 energy-only frames.
  ScriptedVoiceDetector fake;
  Segmenter seg = new_segmenter(16000, DetectionPreset::Balanced, UtteranceEnd::DetectedSilence, fake);
  feed(seg, s.samples);
  // The utterance is finished while the audio is being fed, at the end signal, so trim and gain
  // are known before it is taken.
  ASSERT_TRUE(seg.finished);
  // Pre-roll (frames 1-13) + frames 14-84; the tone chunks are 10-13 and 20-23 (0-based), so
  // the trim keeps 0 .. 23×480 + 5280.
  EXPECT_EQ(seg.before_trim, 84u * 480u);
  // The trim keeps 4800 samples (300 ms) on either side of the loud chunks. The head would start
  // at 10 × 480 − 4800 = 0, and 5280 is the last chunk itself plus 4800.
  EXPECT_EQ(seg.after_trim, 23u * 480u + 5280u);
  // The target level is 0.08 RMS. A sine of amplitude 0.1 has an RMS of 0.0707, giving a gain of
  // about 1.13.
  EXPECT_NEAR(seg.gain, 0.08f / (0.1f / std::sqrt(2.0f)), 1e-3f);
  auto utterance = segmenter_take_utterance(seg);
  ASSERT_TRUE(utterance);
  EXPECT_EQ(utterance->size(), seg.after_trim);
  // The same index works on both sides only because nothing was cut from the head.
  EXPECT_NEAR((*utterance)[10 * 480 + 100], s.samples[10 * 480 + 100] * seg.gain, 1e-6f);
  EXPECT_EQ(seg.reject, GateDecision::Kept);
  EXPECT_GT(seg.loud, 0.0f);

  // The capture has to exist before the report is logged, or the lines would be missed.
  log::ScopedLogCapture logs;
  log_detection_report(seg);
  EXPECT_TRUE(logs.contains(
      "detection: preset=Balanced vad_mode=Aggressive vad_view=1.0x ends=DetectedSilence end_reason=DetectedSilence "
      "frames=84 vad_only=0 energy_only=8 both=0 floor(first=",
      log::Level::Info));
  EXPECT_TRUE(logs.contains("utterance(before_trim=40320 after_trim=16320 peak="));
  EXPECT_TRUE(logs.contains("x) reject=Kept"));
  EXPECT_TRUE(logs.contains("detection-band: hp=250Hz frames_over=", log::Level::Info));
  EXPECT_TRUE(logs.contains("broadband_frames_over=8 floor(final="));
}

TEST(Segmenter, PrerollGoesInFrontOfTheUtterance) {
  const std::vector<float> idle(1000, 0.001f);
  {
    const Stream s = build({{10, false, 0}, {4, false, 1}, {60, false, 0}});
    ScriptedVoiceDetector fake(s.script);
    Segmenter seg = new_segmenter(16000, DetectionPreset::Balanced, UtteranceEnd::DetectedSilence, fake);
    // The idle audio goes in before any frame is pushed. It raises the sample count but not the
    // frame count.
    segmenter_prepend_preroll(seg, idle);
    feed(seg, s.samples);
    // Hands-free: idle pre-roll, the 13 frames before onset and frames 14..74 form the candidate.
    EXPECT_EQ(seg.before_trim, 1000u + 74u * 480u);
  }
  {
    ScriptedVoiceDetector fake;
    Segmenter seg = new_segmenter(16000, DetectionPreset::Balanced, UtteranceEnd::Caller, fake);
    segmenter_prepend_preroll(seg, idle);
    feed(seg, std::vector<float>(4800, 0.0f));
    const auto whole = seg.whole_capture.view();
    // 1000 idle samples plus 4800 pushed ones; the next two checks pin the seam between them.
    ASSERT_EQ(whole.size(), 5800u);
    EXPECT_EQ(whole[999], 0.001f);
    EXPECT_EQ(whole[1000], 0.0f);
  }
}

TEST(Segmenter, RejectedDetectionLeavesTheWholeCaptureAsSecondCandidate) {
  // A tone at the very start that never makes onset, then a detector-only onset over
  // silence that the gate rejects; at take time the whole capture is finished instead.
  const Stream s = build({{6, true, 0}, {40, false, 0}, {4, false, 1}, {60, false, 0}});
  ScriptedVoiceDetector fake(s.script);
  Segmenter seg = new_segmenter(16000, DetectionPreset::Balanced, UtteranceEnd::DetectedSilence, fake);
  // Onset is 6 + 40 + 4 = 50, pause 56 and end 50 + 60 = 110. The opening tone gives only three
  // energy votes, frames 4 to 6, one short of an onset.
  EXPECT_EQ(bytes_of(feed(seg, s.samples)), (Signals{{1, 50}, {0, 56}, {2, 110}}));
  // An end signal does not imply a usable utterance: here the candidate was refused, and the
  // segmenter records why in `reject`.
  EXPECT_FALSE(seg.finished);
  EXPECT_EQ(seg.reject, GateDecision::NoSpeechEnergy);
  auto second = segmenter_take_utterance(seg);
  ASSERT_TRUE(second);
  // In the whole capture the last loud chunk is index 5, so the kept end is 5 × 480 + 5280 = 7680,
  // and the head is clamped to 0.
  EXPECT_EQ(second->size(), 5u * 480u + 5280u);
  EXPECT_EQ(seg.reject, GateDecision::Kept);
}

TEST(Segmenter, FramesBlocksAndTheEnd) {
  ScriptedVoiceDetector fake;
  Segmenter seg = new_segmenter(16000, DetectionPreset::Balanced, UtteranceEnd::DetectedSilence, fake);
  // 479 samples are one short of a frame, so they are held until the next push completes it; the
  // detector is not asked before that.
  EXPECT_TRUE(segmenter_push(seg, std::vector<float>(479, 0.0f)).empty());
  EXPECT_EQ(fake.calls, 0u);
  segmenter_push(seg, std::vector<float>(1, 0.0f));
  EXPECT_EQ(fake.calls, 1u);
  EXPECT_TRUE(segmenter_push(seg, {}).empty());

  // One block holding an end and more frames: the frames after the end are not processed.
  const Stream s = build({{4, false, 1}, {60, false, 0}, {20, false, 1}});
  ScriptedVoiceDetector fake2(s.script);
  Segmenter one = new_segmenter(16000, DetectionPreset::Balanced, UtteranceEnd::DetectedSilence, fake2);
  // This call returns bare events without frame numbers, so the frame count is checked separately:
  // 4 + 60 = 64.
  const auto events = segmenter_push(one, s.samples);
  EXPECT_EQ(events, (std::vector<SpeechEvent>{SpeechEvent::SpeechOnset, SpeechEvent::SpeechPaused, SpeechEvent::UtteranceEnded}));
  EXPECT_EQ(one.frames, 64u);
  EXPECT_EQ(fake2.calls, 64u);

  // A block after the end changes nothing.
  const std::size_t captured = one.whole_capture.size();
  EXPECT_TRUE(segmenter_push(one, s.samples).empty());
  EXPECT_EQ(one.whole_capture.size(), captured);
  EXPECT_EQ(fake2.calls, 64u);
}

TEST(Segmenter, DetectorCopyIsScaledClampedAndRounded) {
  ScriptedVoiceDetector fake;
  Segmenter seg = new_segmenter(16000, DetectionPreset::Balanced, UtteranceEnd::Caller, fake);
  // Set before the push, because the scaled copy is made as frames are processed.
  set_detector_gain(seg, 4.0f);
  EXPECT_EQ(seg.vad_view, 4.0f);
  std::vector<float> frame(480, 0.0f);
  frame[0] = 0.1f;
  frame[1] = 0.5f;
  frame[2] = -0.3f;
  frame[3] = std::nanf("");
  frame[4] = 0.0000381f;  // × 4 × 32767 = 4.99… → 5
  segmenter_push(seg, frame);
  ASSERT_EQ(fake.last_frame.size(), 480u);
  // 0.1 × 4 × 32767 = 13106.8 rounds to 13107. The next two, 2.0 and −1.2 after the gain, are
  // clamped to ±1, so the lowest value is −32767 rather than −32768. NaN becomes 0.
  EXPECT_EQ(fake.last_frame[0], 13107);
  EXPECT_EQ(fake.last_frame[1], 32767);
  EXPECT_EQ(fake.last_frame[2], -32767);
  EXPECT_EQ(fake.last_frame[3], 0);
  EXPECT_EQ(fake.last_frame[4], 5);
  // The gain reaches only the detector: the capture keeps the samples as they came.
  EXPECT_EQ(seg.whole_capture.view()[1], 0.5f);
}

TEST(Segmenter, CallerSessionCapAndBoundedCapture) {
  // 3 s blocks: 1.5 s of tone, then 1.5 s of silence.
  std::vector<float> block = testing::sine(300.0, 0.05, 24000);
  // Pads with zeros to 100 frames per block, 50 of tone and 50 of silence, so blocks and frames
  // line up in this test.
  block.resize(48000, 0.0f);
  // Answers 1 for every frame, so the silent halves never add up to a pause, and the cap is the
  // only thing that can end the session.
  ScriptedVoiceDetector fake({}, 1);
  Segmenter seg = new_segmenter(16000, DetectionPreset::Balanced, UtteranceEnd::Caller, fake);
  log::ScopedLogCapture logs(log::Filter::parse("warn"));
  std::vector<SignalAt> signals;
  for (int i = 0; i < 110; ++i) segmenter_push_frames(seg, block, signals);  // 330 s
  // The hold ends at the 60 s sample cap with the session-cap signal, before any audio is lost.
  EXPECT_EQ(bytes_of(signals), (Signals{{1, 4}, {3, 2000}}));
  EXPECT_EQ(seg.end_reason, EndReason::MaxSamples);
  EXPECT_EQ(seg.frames, 2000u);
  // The remaining 90 blocks are pushed after the end and must not be stored.
  EXPECT_EQ(seg.whole_capture.size(), 960000u);
  EXPECT_EQ(logs.count("session reached the 960000 sample cap (60s): ending it so that no audio is lost"), 1u);
  EXPECT_EQ(logs.count("utterance exceeded 960000 samples (60s) — dropping the oldest audio to stay bounded"), 0u);
  auto utterance = segmenter_take_utterance(seg);
  ASSERT_TRUE(utterance);
  // All 20 blocks from the first; the last 1.5 s of silence is trimmed to 300 ms after the last tone.
  EXPECT_EQ(utterance->size(), 19u * 48000u + 49u * 480u + 5280u);
}

// finish_utterance on a fresh Balanced segmenter: its floor basis is floor_init (0.000025),
// so chunks at or above 0.000075 RMS are loud and the trim threshold is 0.0000375.
TEST(Segmenter, FinishGateTrimAndGain) {
  ScriptedVoiceDetector fake;
  // A new segmenter for each case, since finishing writes the reject reason, sizes and gain into
  // it.
  auto fresh = [&] { return new_segmenter(16000, DetectionPreset::Balanced, UtteranceEnd::Caller, fake); };
  auto chunks = [](std::initializer_list<std::pair<int, float>> runs) {
    std::vector<float> out;
    for (auto [count, level] : runs) {
      // Alternating signs make RMS and peak both equal to the level. Even indices are negative, so
      // the first sample of a run is −level.
      for (int i = 0; i < count * 480; ++i) out.push_back(i % 2 ? level : -level);  // RMS = level
    }
    return out;
  };

  struct GateCase {
    const char* name;
    std::vector<float> samples;
    GateDecision want;
  };
  // One sample below the minimum length of 4000; it is loud throughout, so only the length can
  // refuse it.
  std::vector<float> short_loud(3999, 0.1f);
  std::vector<float> three_loud = chunks({{3, 0.1f}, {5, 0.0f}});
  // 8 chunks are 3840 samples, so this adds 160 zeros to reach the minimum length. Four loud
  // chunks are needed to pass, and this input has three.
  three_loud.resize(4000);
  std::vector<float> four_loud = chunks({{4, 0.1f}, {5, 0.0f}});
  // Here the resize cuts 9 chunks, 4320 samples, down to 4000; the four loud ones at the front are
  // untouched.
  four_loud.resize(4000);
  std::vector<float> partial_tail(4000, 0.0f);  // loud only in the trailing partial chunk
  for (std::size_t i = 3840; i < 4000; ++i) partial_tail[i] = 0.5f;
  for (const GateCase& c : {GateCase{"3999 samples", short_loud, GateDecision::TooShort},
                            GateCase{"three loud chunks", three_loud, GateDecision::NoSpeechEnergy},
                            GateCase{"four loud chunks", four_loud, GateDecision::Kept},
                            GateCase{"partial chunk is not counted", partial_tail, GateDecision::NoSpeechEnergy}}) {
    Segmenter seg = fresh();
    const bool kept = finish_utterance(seg, c.samples).has_value();
    EXPECT_EQ(seg.reject, c.want) << c.name;
    EXPECT_EQ(kept, c.want == GateDecision::Kept) << c.name;
    EXPECT_EQ(seg.before_trim, c.samples.size()) << c.name;
  }

  struct TrimCase {
    const char* name;
    std::vector<float> samples;
    // Half-open range: the first loud chunk's start less 4800, and the last loud chunk's start
    // plus 5280, each clamped to the input. In the loud-to-the-end case 45 × 480 + 5280 = 26880 is
    // cut back to 22080.
    std::size_t start, end;
  };
  const TrimCase trims[] = {
      {"loud stretch in 5 s of silence", chunks({{80, 0.0f}, {10, 0.05f}, {77, 0.0f}}), 80 * 480 - 4800, 89 * 480 + 5280},
      {"loud from the start", chunks({{6, 0.05f}, {40, 0.0f}}), 0, 5 * 480 + 5280},
      {"loud to the end", chunks({{40, 0.0f}, {6, 0.05f}}), 40 * 480 - 4800, 46 * 480},
      {"quiet but over the trim threshold throughout", chunks({{20, 0.00008f}}), 0, 20 * 480},
  };
  for (const TrimCase& c : trims) {
    Segmenter seg = fresh();
    log::ScopedLogCapture logs;
    auto out = finish_utterance(seg, c.samples);
    ASSERT_TRUE(out) << c.name;
    ASSERT_EQ(out->size(), c.end - c.start) << c.name;
    EXPECT_EQ(seg.after_trim, c.end - c.start) << c.name;
    EXPECT_EQ((*out)[0], c.samples[c.start] * seg.gain) << c.name;
    // The threshold 0.0000375 appears as 0.00004 because the log prints five decimals.
    EXPECT_TRUE(logs.contains(fmt::format("trim: head={} tail={} of {} samples (threshold=0.00004)", c.start,
                                          c.samples.size() - c.end, c.samples.size()),
                              log::Level::Debug))
        << c.name;
  }

  // 95th-percentile chunk RMS 0.01 and 99.9th-percentile peak 0.2: gain min(8, 4.75, 32).
  std::vector<float> quiet = chunks({{100, 0.01f}});
  // 60 spikes in 48000 samples are 0.125 %, just enough to set the 99.9th-percentile peak. They
  // touch 5 of 100 chunks, so the 95th-percentile rank, round(0.95 × 99) = 94, still lands on an
  // unspiked chunk at 0.01.
  for (int c = 0; c < 5; ++c) {
    for (int i = 0; i < 12; ++i) quiet[c * 480 + i * 40] = 0.2f;
  }
  Segmenter seg = fresh();
  auto gained = finish_utterance(seg, quiet);
  ASSERT_TRUE(gained);
  EXPECT_NEAR(seg.loud, 0.01f, 1e-6f);
  EXPECT_EQ(seg.peak, 0.2f);
  // The candidates are 0.08 / 0.01 = 8 for loudness, 0.95 / 0.2 = 4.75 for peak headroom, and the
  // cap of 32; the smallest wins.
  EXPECT_NEAR(seg.gain, 4.75f, 1e-5f);
  EXPECT_FLOAT_EQ((*gained)[1], 0.01f * seg.gain);

  Segmenter loud_seg = fresh();
  const auto loud = chunks({{20, 0.1f}});
  // 0.08 / 0.1 would be 0.8, but the gain does not go below 1, so the samples come back bit for
  // bit.
  EXPECT_EQ(finish_utterance(loud_seg, loud).value(), loud);
  EXPECT_EQ(loud_seg.gain, 1.0f);

  Segmenter quietest = fresh();
  // Loudness alone would ask for 0.08 / 0.0001 = 800.
  EXPECT_NEAR(finish_utterance(quietest, chunks({{20, 0.0001f}})).value()[0], -0.0032f, 1e-7f);  // capped at 32
  EXPECT_EQ(quietest.gain, 32.0f);
}

TEST(Segmenter, PercentileUsesRoundedRankAndTotalOrder) {
  // Empty input gives 0 rather than reading a missing element.
  EXPECT_EQ(percentile(std::span<const float>(), 0.5f), 0.0f);
  struct Case {
    std::vector<float> values;
    float p;
    float want;
  };
  const Case cases[] = {
      {{5, 1, 4, 2, 3}, 0.5f, 3},
      {{5, 1, 4, 2, 3}, 0.95f, 5},   // round(3.8) = 4
      {{5, 1, 4, 2, 3}, 0.1f, 1},    // round(0.4) = 0
      {{5, 1, 4, 2, 3}, 0.125f, 2},  // round(0.5) = 1, half away from zero
      {{1, 2}, 0.5f, 2},
      {{-0.0f, 0.0f, -1.0f}, 0.5f, -0.0f},
      {{3, 2, 1}, 2.0f, 3},  // beyond the end: the largest
  };
  for (const Case& c : cases) {
    std::vector<float> v = c.values;
    const float got = percentile(v, c.p);
    EXPECT_EQ(got, c.want);
    // EXPECT_EQ treats −0 and +0 as equal, so the sign is checked separately to prove that −0
    // sorts before +0.
    EXPECT_EQ(std::signbit(got), std::signbit(c.want));
  }
}

TEST(Segmenter, RealDetectorIsPerThreadAndRemadeOnLevelChange) {
  std::vector<std::int16_t> frame(480, 0);
  VoiceDetector& vad = webrtc_voice_detector();
  // A new thread starts with no detector of its own, so earlier use elsewhere cannot affect the
  // counts.
  std::thread([&] {
    // Only differences from this reading are checked, so the tests do not depend on how many
    // detectors were made before.
    const auto before = webrtc_detectors_made();
    EXPECT_EQ(vad.classify(frame, VadAggressiveness::Aggressive), 0);
    EXPECT_EQ(vad.classify(frame, VadAggressiveness::Aggressive), 0);
    // Two calls at the same level share one detector; the change to Quality below makes the
    // second.
    EXPECT_EQ(webrtc_detectors_made(), before + 1);
    EXPECT_EQ(vad.classify(frame, VadAggressiveness::Quality), 0);
    EXPECT_EQ(webrtc_detectors_made(), before + 2);
    // A length of 479 is not a valid frame for the detector, which answers −1 instead of a voiced
    // or unvoiced result.
    EXPECT_EQ(vad.classify(std::vector<std::int16_t>(479, 0), VadAggressiveness::Quality), -1);
  }).join();
  std::thread([&] {
    const auto before = webrtc_detectors_made();
    // First use makes the default level, then remakes it for the level asked for.
    EXPECT_EQ(vad.classify(frame, VadAggressiveness::VeryAggressive), 0);
    EXPECT_EQ(webrtc_detectors_made(), before + 2);
  }).join();
}

}  // namespace
}  // namespace duz::audio
