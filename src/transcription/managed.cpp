/*
 * Turns recorded samples into a transcript by uploading them as a WAV file and reading the JSON
 * answer. ManagedTranscriber::create checks the address and fixes the full URL; transcribe then
 * only wraps managed_transcribe in an operation, which encodes, sends and sorts the answer by
 * status. A 2xx body goes through parse_managed_ok, and other statuses become errors in
 * managed_error_from_status. Both the success body and the 402 body carry the same quota object,
 * so they share one reader. Failures travel back as values, the first one met ending the work.
 */
#include "transcription/managed.hpp"

#include <fmt/format.h>

#include "audio/wav.hpp"
#include "util/log.hpp"

namespace duz::transcription {

std::string_view managed_base_url() {
#ifdef DUZ_MANAGED_BASE_URL
  // Chosen at compile time. The macro has to expand to a quoted string, since the returned view
  // owns no characters.
  return DUZ_MANAGED_BASE_URL;
#else
  return "https://cloud.velmora.invalid";
#endif
}

tl::expected<QuotaSnapshot, std::string> read_quota_snapshot(const json::Json& value) {
  auto fields = records::Fields::open(value, "QuotaSnapshot", {"used", "limit", "remaining", "resetsAt"}, 4);
  if (!fields) return tl::unexpected(fields.error());
  QuotaSnapshot q;
  // The two arrays run in parallel, so their order must match: i = 1 reads "limit" into q.limit. A
  // change to one needs the same change in the other.
  std::int64_t* integers[] = {&q.used, &q.limit, &q.remaining};
  const char* names[] = {"used", "limit", "remaining"};
  for (int i = 0; i < 3; ++i) {
    auto member = fields->get(names[i]);
    if (!member) return tl::unexpected(member.error());
    auto number = json::read_i64(**member);
    if (!number) return tl::unexpected(number.error());
    *integers[i] = *number;
  }
  auto resets = fields->get("resetsAt");
  if (!resets) return tl::unexpected(resets.error());
  auto text = json::read_string(**resets);
  if (!text) return tl::unexpected(text.error());
  q.resetsAt = std::move(*text);
  return q;
}

namespace {

tl::expected<QuotaSnapshot, std::string> quota_member(const records::Fields& fields) {
  auto quota = fields.get("quota");
  if (!quota) return tl::unexpected(quota.error());
  return read_quota_snapshot(**quota);
}

// Kept apart from parse_managed_ok so that each early return here gets its prefix in one place.
tl::expected<OkResponse, std::string> read_ok(std::string_view body) {
  auto value = records::parse_body(body);
  if (!value) return tl::unexpected(value.error());
  auto fields = records::Fields::open(*value, "OkResponse", {"text", "quota"}, 2);
  if (!fields) return tl::unexpected(fields.error());
  auto text = fields->get("text");
  if (!text) return tl::unexpected(text.error());
  auto transcript = json::read_string(**text);
  if (!transcript) return tl::unexpected(transcript.error());
  auto quota = quota_member(*fields);
  if (!quota) return tl::unexpected(quota.error());
  return OkResponse{std::move(*transcript), std::move(*quota)};
}

}  // namespace

tl::expected<OkResponse, std::string> parse_managed_ok(std::string_view body) {
  auto ok = read_ok(body);
  if (!ok) return tl::unexpected(fmt::format("Failed to parse managed transcription response: {}", ok.error()));
  return ok;
}

// The error stays without a prefix because managed_error_from_status drops it and falls back to a
// fixed sentence.
tl::expected<QuotaEnvelope, std::string> parse_quota_envelope(std::string_view body) {
  auto value = records::parse_body(body);
  if (!value) return tl::unexpected(value.error());
  auto fields = records::Fields::open(*value, "QuotaEnvelope", {"quota"}, 1);
  if (!fields) return tl::unexpected(fields.error());
  auto quota = quota_member(*fields);
  if (!quota) return tl::unexpected(quota.error());
  return QuotaEnvelope{std::move(*quota)};
}

// Only 402 looks at the body: a readable quota gives limit_reached with the figures, anything else
// the plain weekly-limit sentence. Statuses without a case, such as 500, or 302 since redirects
// are not followed, end in the general sentence.
TranscribeError managed_error_from_status(std::uint16_t status, std::string_view body) {
  switch (status) {
    case 401: return TranscribeError::message(std::string(kSessionExpired));
    case 402: {
      auto envelope = parse_quota_envelope(body);
      if (envelope) return TranscribeError::limit_reached(std::move(envelope->quota));
      return TranscribeError::message(std::string(kWeeklyLimit));
    }
    case 413: return TranscribeError::message(std::string(kAudioTooLong));
    case 429: return TranscribeError::message(std::string(kTooManyRequests));
    default: return TranscribeError::message(std::string(kCouldNotTranscribe));
  }
}

ManagedTranscriber::ManagedTranscriber(std::string token, std::string url, std::string language,
                                       HttpClientHandle client)
    : token_(std::move(token)), url_(std::move(url)), language_(std::move(language)), client_(std::move(client)) {}

tl::expected<std::shared_ptr<ManagedTranscriber>, std::string> ManagedTranscriber::create(std::string token,
                                                                                          std::string base_url,
                                                                                          std::string language) {
  // The client comes first, so a failed build is reported even when the address would be refused
  // as well.
  auto client = transcription_http_client();
  if (!client) return tl::unexpected(client.error());
  return create(std::move(token), std::move(base_url), std::move(language), std::move(*client));
}

tl::expected<std::shared_ptr<ManagedTranscriber>, std::string> ManagedTranscriber::create(std::string token,
                                                                                          std::string base_url,
                                                                                          std::string language,
                                                                                          HttpClientHandle client) {
  if (!is_https_or_loopback(base_url)) {
    return tl::unexpected(fmt::format("The managed service address must use https: {}", base_url));
  }
  // The base is joined as it stands, so a trailing slash in it would be doubled in the URL.
  std::string url = fmt::format("{}/api/v1/voice/transcribe", base_url);
  // The constructor is private, which std::make_shared cannot reach, hence the explicit new.
  return std::shared_ptr<ManagedTranscriber>(
      new ManagedTranscriber(std::move(token), std::move(url), std::move(language), std::move(client)));
}

TranscribeOperation ManagedTranscriber::transcribe(std::span<const float> samples) const {
  // The operation keeps a pointer to this object and a view of the samples, not copies. Both must
  // stay alive and unchanged until it has finished.
  return TranscribeOperation(
      [this, samples](const WorkerStopFlag& cancelled) { return managed_transcribe(*this, samples, cancelled); });
}

TranscribeOutcome managed_transcribe(const ManagedTranscriber& transcriber, std::span<const float> samples,
                                     const WorkerStopFlag& cancelled) {
  auto wav = audio::encode_wav(samples);
  if (!wav) return tl::unexpected(TranscribeError::message(wav.error()));
  // Tested before the request is built, so nothing is sent with such a token, and the message does
  // not quote it.
  if (!header_value_is_sendable(transcriber.token())) {
    return tl::unexpected(TranscribeError::message(
        "Managed transcription request failed: the account token contains a control character"));
  }

  HttpRequest request;
  request.method = "POST";
  request.url = transcriber.url();
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", transcriber.token()));
  request.parts.push_back({"audio", std::string(wav->begin(), wav->end()), "audio.wav", "audio/wav"});
  // The empty file name makes this a text part, unlike the audio. With no language set the part is
  // left out rather than sent empty.
  if (!transcriber.language().empty()) request.parts.push_back({"language", transcriber.language(), "", ""});
  const std::size_t wav_bytes = wav->size();

  // Blocks until the answer is complete, under the client's total time-out as the request sets
  // none. An error here means no response arrived; a 401 or 500 still counts as a response and is
  // handled below. Raising the flag ends as "Managed transcription request failed: request
  // cancelled".
  auto response = transcriber.client().send(std::move(request), &cancelled);
  if (!response) {
    return tl::unexpected(TranscribeError::message(fmt::format("Managed transcription request failed: {}", response.error())));
  }
  DUZ_DEBUG(kManagedTarget, "managed transcription: {} bytes of audio, answer {}", wav_bytes, response->status);
  // A body that could not be read counts as empty: the status text or the parse failure tells.
  std::string body = response_text(*response);
  if (response->status >= 200 && response->status <= 299) {
    auto ok = parse_managed_ok(body);
    if (!ok) return tl::unexpected(TranscribeError::message(std::move(ok.error())));
    return TranscriptionResult{std::move(ok->text), {}, std::move(ok->quota)};
  }
  return tl::unexpected(managed_error_from_status(response->status, body));
}

}  // namespace duz::transcription
