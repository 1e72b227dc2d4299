/*
 * Renders transcription results as JSON, runs an operation's request once, and reads the services'
 * JSON records strictly. For the reading, parse_body builds a document in which a repeated member
 * leaves a mark under a special key, Fields::open checks the record's outer shape, and Fields::get
 * looks for the mark before it hands out a value. The builder and Fields agree through
 * duplicate_key() alone, so both must go on using it.
 */
#include "transcription/transcriber.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace duz::transcription {

const std::string& TranscribeError::text() const {
  // Static, because the function returns a reference that must stay valid after the call.
  static const std::string kNone;
  if (const auto* m = std::get_if<Message>(&value)) return m->text;
  return kNone;
}

const QuotaSnapshot* TranscribeError::quota() const {
  if (const auto* l = std::get_if<LimitReached>(&value)) return &l->quota;
  return nullptr;
}

json::Json quota_json(const QuotaSnapshot& quota) {
  return json::Json{
      {"used", quota.used}, {"limit", quota.limit}, {"remaining", quota.remaining}, {"resetsAt", quota.resetsAt}};
}

json::Json segment_json(const SegmentConfidence& segment) {
  return json::Json{{"no_speech_prob", json::f32(segment.no_speech_prob)},
                    {"avg_logprob", json::f32(segment.avg_logprob)},
                    {"compression_ratio", json::f32(segment.compression_ratio)}};
}

json::Json result_json(const TranscriptionResult& result) {
  json::Json segments = json::Json::array();
  for (const auto& s : result.segments) segments.push_back(segment_json(s));
  return json::Json{{"text", result.text},
                    {"segments", std::move(segments)},
                    {"quota", result.quota ? quota_json(*result.quota) : json::Json(nullptr)}};
}

TranscribeOperation::TranscribeOperation(Body body) : body_(std::move(body)) {}

TranscribeOperation::~TranscribeOperation() = default;

TranscribeOutcome TranscribeOperation::wait() {
  if (!body_) return tl::unexpected(TranscribeError::message("transcription already finished"));
  // Moved to a local first, so what the body captured is released when this call returns, not when
  // the operation is destroyed.
  Body body = std::move(body_);
  // A moved-from std::function is in an unspecified state; the explicit null is what makes a
  // second wait() answer the error above.
  body_ = nullptr;
  return body(cancelled_);
}

namespace records {

namespace {

// Marks the second and later occurrences of a member: no key of a parsed text can hold this
// byte, since the reader refuses text that is not UTF-8.
constexpr std::string_view kDuplicateMark = "\xFF";

std::string duplicate_key(std::string_view member) {
  std::string key;
  key.reserve(kDuplicateMark.size() + member.size());
  key.append(kDuplicateMark).append(member);
  return key;
}

// Builds the document like the reader's own DOM builder, except that a member given twice
// keeps its first value and leaves a mark under duplicate_key().
class StrictBuilder final : public nlohmann::json_sax<json::Json> {
 public:
  json::Json root;
  std::string error;

  bool null() override { return add(json::Json(nullptr)); }
  bool boolean(bool v) override { return add(json::Json(v)); }
  bool number_integer(number_integer_t v) override { return add(json::Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(json::Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(json::Json(v)); }
  bool string(string_t& v) override { return add(json::Json(std::move(v))); }
  bool binary(binary_t& v) override { return add(json::Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(json::Json::object()); }
  bool start_array(std::size_t) override { return open(json::Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // {"a":1,"a":2} gives "a" the value 1 and the marked key the value 2; a third "a" overwrites
    // the marked one.
    pending_key_ = stack_.back()->contains(k) ? duplicate_key(k) : std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." without the library's tag.
    if (!what.empty() && what.front() == '[') {
      if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error = std::string(what);
    // False stops the parser and becomes the result of sax_parse; parse_body then reports `error`.
    return false;
  }

 private:
  // Stores a finished value or a newly opened container where the parse stands, and returns its
  // final address, which open() needs in order to fill the container later.
  json::Json* place(json::Json value) {
    // No open container means that this is the document's top-level value.
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    json::Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json::Json& slot = parent[pending_key_];
    slot = std::move(value);
    return &slot;
  }
  bool add(json::Json value) {
    place(std::move(value));
    return true;
  }
  bool open(json::Json container) {
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  // The open containers, innermost last. The pointers stay valid because only the innermost one
  // grows: a parent gets no new element until its child is closed.
  std::vector<json::Json*> stack_;
  std::string pending_key_;
};

}  // namespace

tl::expected<json::Json, std::string> parse_body(std::string_view body) {
  // Runs on the raw text, before any nested value is built.
  if (auto shallow = json::check_depth(body); !shallow) return tl::unexpected(shallow.error());
  StrictBuilder builder;
  bool ok = false;
  try {
    ok = json::Json::sax_parse(body.begin(), body.end(), &builder);
  } catch (const json::Json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
  // `error` is filled by the parse_error callback alone, hence the fallback text.
  if (!ok) return tl::unexpected(builder.error.empty() ? std::string("unreadable JSON") : builder.error);
  return std::move(builder.root);
}

tl::expected<Fields, std::string> Fields::open(const json::Json& value, std::string_view record,
                                               std::vector<std::string_view> members, std::size_t required) {
  if (value.is_array()) {
    // With three members of which two are required, arrays of two or three elements pass. A
    // missing required member is thus caught here for an array, but in get() for an object.
    if (value.size() > members.size() || value.size() < required) {
      return tl::unexpected(
          fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record, members.size()));
    }
  } else if (!value.is_object()) {
    return tl::unexpected(json::invalid_type(value, fmt::format("struct {}", record)));
  }
  Fields f;
  // Borrowed, not copied: the document must outlive this object and the pointers that get()
  // returns. The member names are views too.
  f.value_ = &value;
  f.members_ = std::move(members);
  f.required_ = required;
  return f;
}

tl::expected<const json::Json*, std::string> Fields::get(std::string_view member) const {
  // The position in the list is both the index into an array record and the test for being
  // required.
  auto it = std::find(members_.begin(), members_.end(), member);
  auto index = static_cast<std::size_t>(it - members_.begin());
  if (value_->is_array()) {
    if (index < value_->size()) return &(*value_)[index];
    return nullptr;
  }
  // Comes before the lookup, which would otherwise quietly return the first value. A repeated
  // member that is not asked for goes unnoticed.
  if (value_->contains(duplicate_key(member))) return tl::unexpected(fmt::format("duplicate field `{}`", member));
  auto found = value_->find(member);
  // A member that is present as null comes back as a pointer to a null value, not as absent.
  if (found != value_->end()) return &*found;
  if (index < required_) return tl::unexpected(fmt::format("missing field `{}`", member));
  return nullptr;
}

}  // namespace records

}  // namespace duz::transcription
