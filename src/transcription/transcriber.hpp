#pragma once
// The session's speech-to-text client and its results: `Transcriber` with its two routes
// (`ManagedTranscriber` in managed.hpp, `ApiTranscriber` in api.hpp), `TranscriptionResult`,
// `TranscribeError`, and the strict reading of the services' JSON records both routes share.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "util/json.hpp"
#include "util/runtime.hpp"

namespace duz::transcription {

inline constexpr const char* kTranscriptionTarget = "vozozivorize_dod::transcription";

// The managed account's weekly usage, as the service writes it.
struct QuotaSnapshot {
  std::int64_t used = 0;
  std::int64_t limit = 0;
  std::int64_t remaining = 0;
  std::string resetsAt;  // ISO-8601 text, kept as received
  bool operator==(const QuotaSnapshot&) const = default;
};

// One decoded segment of a provider's verbose answer.
struct SegmentConfidence {
  float no_speech_prob = 0;
  float avg_logprob = 0;
  float compression_ratio = 0;
  bool operator==(const SegmentConfidence&) const = default;
};

struct TranscriptionResult {
  std::string text;                        // as the service returned it
  std::vector<SegmentConfidence> segments;  // always empty on the managed route
  std::optional<QuotaSnapshot> quota;       // managed route only
};

// The failure of `transcribe`: a sentence for the user, or the managed route's weekly limit.
struct TranscribeError {
  struct Message {
    std::string text;
  };
  struct LimitReached {
    QuotaSnapshot quota;
  };
  std::variant<Message, LimitReached> value;

  static TranscribeError message(std::string text) { return {Message{std::move(text)}}; }
  static TranscribeError limit_reached(QuotaSnapshot quota) { return {LimitReached{std::move(quota)}}; }
  bool is_limit_reached() const { return std::holds_alternative<LimitReached>(value); }
  // The message's text; empty for a limit reached.
  const std::string& text() const;
  // The snapshot of a limit reached, or none.
  const QuotaSnapshot* quota() const;
};

using TranscribeOutcome = tl::expected<TranscriptionResult, TranscribeError>;

// {"used","limit","remaining","resetsAt"} in this order: the payload of "dictation:limit-reached".
json::Json quota_json(const QuotaSnapshot& quota);
json::Json segment_json(const SegmentConfidence& segment);
// {"text","segments","quota"} (quota null when absent).
json::Json result_json(const TranscriptionResult& result);

// One transcription request, run when it is driven. It borrows its transcriber and the samples
// until it has finished. An operation that is never driven sends nothing; raising its
// canceller (from any thread) abandons the request in flight, whose connection is then closed.
class TranscribeOperation {
 public:
  using Body = std::function<TranscribeOutcome(const WorkerStopFlag& cancelled)>;
  explicit TranscribeOperation(Body body);
  TranscribeOperation(TranscribeOperation&&) noexcept = default;
  TranscribeOperation& operator=(TranscribeOperation&&) noexcept = default;
  TranscribeOperation(const TranscribeOperation&) = delete;
  TranscribeOperation& operator=(const TranscribeOperation&) = delete;
  ~TranscribeOperation();

  // Runs the request on the calling thread and answers its outcome; once only.
  TranscribeOutcome wait();
  WorkerStopFlag canceller() const { return cancelled_; }

 private:
  Body body_;
  WorkerStopFlag cancelled_;
};

// The session's speech-to-text client: immutable after construction and safe to share between
// threads; calls of `transcribe` are independent of each other.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // The utterance's 16 kHz mono samples in; the operation encodes the WAV file itself.
  virtual TranscribeOperation transcribe(std::span<const float> samples) const = 0;
  // Whether this transcriber's requests carry a style prompt.
  virtual bool style_prompt() const = 0;
};

// Strict reading of the services' JSON records.
namespace records {

// Parses a whole body. Besides what the JSON reader refuses (anything but white space after
// the value, among others) a member given twice is remembered, so that a record that lists it
// can refuse it; the value kept is the first.
tl::expected<json::Json, std::string> parse_body(std::string_view body);

// The members of one record, given as a JSON object (members not listed are ignored) or as a
// JSON array holding them in the listed order.
class Fields {
 public:
  // `required` is how many of the listed members, from the first, must be present. The error
  // names the record: "invalid type: string \"x\", expected struct OkResponse".
  static tl::expected<Fields, std::string> open(const json::Json& value, std::string_view record,
                                                std::vector<std::string_view> members, std::size_t required);
  // The member's value, or none when absent; errors: "missing field `x`" for a required member,
  // "duplicate field `x`".
  tl::expected<const json::Json*, std::string> get(std::string_view member) const;

 private:
  const json::Json* value_ = nullptr;
  std::vector<std::string_view> members_;
  std::size_t required_ = 0;
};

}  // namespace records

}  // namespace duz::transcription
