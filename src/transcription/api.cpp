/*
 * Sends one utterance as a multipart POST to a provider's endpoint and turns the answer into a
 * transcription or an error text. ApiTranscriber holds the settings and the client; transcribe()
 * wraps api_transcribe, which encodes the samples, sends the request and then either parses the
 * body or extracts the provider's message. Failure texts that can quote the client, the JSON
 * reader or the provider pass through the key-hiding step before they are returned. Everything
 * passed in by span or reference must stay alive while the operation runs.
 */
#include "transcription/api.hpp"

#include <fmt/format.h>

#include "audio/wav.hpp"
#include "transcription/prompts.hpp"
#include "transcription/redact.hpp"
#include "util/log.hpp"

namespace duz::transcription {

namespace {

// Reads one entry of `segments`. The first member that cannot be read ends the whole parse,
// because parse_whisper_response passes the error on instead of skipping the entry.
tl::expected<SegmentConfidence, std::string> read_segment(const json::Json& value) {
  auto fields =
      records::Fields::open(value, "SegmentConfidence", {"no_speech_prob", "avg_logprob", "compression_ratio"}, 0);
  if (!fields) return tl::unexpected(fields.error());
  SegmentConfidence s;
  // Each JSON name is paired with the address of the float it fills, so one loop serves all three.
  // The pointers refer to the local `s`, which is copied out only after the loop.
  const std::pair<const char*, float*> members[] = {
      {"no_speech_prob", &s.no_speech_prob}, {"avg_logprob", &s.avg_logprob}, {"compression_ratio", &s.compression_ratio}};
  for (const auto& [name, target] : members) {
    auto member = fields->get(name);
    if (!member) return tl::unexpected(member.error());
    // A null pointer means there is no value to read; the field then keeps the default that
    // SegmentConfidence gives it.
    if (*member == nullptr) continue;
    auto number = json::read_f32(**member);
    if (!number) return tl::unexpected(number.error());
    *target = *number;
  }
  return s;
}

}  // namespace

tl::expected<WhisperResponse, std::string> parse_whisper_response(std::string_view body) {
  auto value = records::parse_body(body);
  if (!value) return tl::unexpected(value.error());
  auto fields = records::Fields::open(*value, "WhisperResponse", {"text", "segments"}, 1);
  if (!fields) return tl::unexpected(fields.error());
  auto text = fields->get("text");
  if (!text) return tl::unexpected(text.error());
  auto transcript = json::read_string(**text);
  if (!transcript) return tl::unexpected(transcript.error());
  WhisperResponse response{std::move(*transcript), {}};
  auto segments = fields->get("segments");
  if (!segments) return tl::unexpected(segments.error());
  // An answer without segments is still a success and leaves the vector empty. If the value is
  // there it has to be an array, otherwise the whole answer is refused, even though the text was
  // already read.
  if (*segments != nullptr) {
    const json::Json& list = **segments;
    if (!list.is_array()) return tl::unexpected(json::invalid_type(list, "a sequence"));
    for (const auto& item : list) {
      auto segment = read_segment(item);
      if (!segment) return tl::unexpected(segment.error());
      response.segments.push_back(*segment);
    }
  }
  return response;
}

std::string provider_error_detail(std::string_view body) {
  auto value = json::parse(body);
  // Each level is checked before the next is opened, so a body of another shape falls through to
  // the raw text. {"error":{"message":"bad model"}} gives "bad model", while {"error":"bad model"}
  // gives the whole JSON text, since `error` is no object there.
  if (value && value->is_object()) {
    auto error = value->find("error");
    if (error != value->end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
  }
  return std::string(body);
}

std::string hide_key(std::string_view text, std::string_view key) { return hide_secret(text, key); }

std::string scrub_secrets(std::string_view text, std::string_view key) { return redact_secrets(hide_key(text, key)); }

ApiTranscriber::ApiTranscriber(std::string api_key, std::string language, std::string model, std::string endpoint,
                               HttpClientHandle client)
    : api_key_(std::move(api_key)),
      language_(std::move(language)),
      model_(std::move(model)),
      endpoint_(std::move(endpoint)),
      client_(std::move(client)) {}

tl::expected<std::shared_ptr<ApiTranscriber>, std::string> ApiTranscriber::create(std::string api_key,
                                                                                  std::string language,
                                                                                  std::string model,
                                                                                  std::string endpoint) {
  // Obtaining the shared client is the one step here that can fail; the overload called below just
  // stores its arguments.
  auto client = transcription_http_client();
  if (!client) return tl::unexpected(client.error());
  return create(std::move(api_key), std::move(language), std::move(model), std::move(endpoint), std::move(*client));
}

tl::expected<std::shared_ptr<ApiTranscriber>, std::string> ApiTranscriber::create(std::string api_key,
                                                                                  std::string language,
                                                                                  std::string model,
                                                                                  std::string endpoint,
                                                                                  HttpClientHandle client) {
  // The constructor is private, so std::make_shared could not call it; the object is created with
  // new inside this member instead.
  return std::shared_ptr<ApiTranscriber>(new ApiTranscriber(std::move(api_key), std::move(language), std::move(model),
                                                            std::move(endpoint), std::move(client)));
}

bool ApiTranscriber::style_prompt() const { return style_prompt_for_language(language_).has_value(); }

TranscribeOperation ApiTranscriber::transcribe(std::span<const float> samples) const {
  return TranscribeOperation(
      [this, samples](const WorkerStopFlag& cancelled) { return api_transcribe(*this, samples, cancelled); });
}

TranscribeOutcome api_transcribe(const ApiTranscriber& transcriber, std::span<const float> samples,
                                 const WorkerStopFlag& cancelled) {
  const std::string& key = transcriber.api_key();
  // The key is looked for only in what the client or the reader described: a short key must
  // not eat a word of the fixed text around it.
  auto fail = [&](std::string_view prefix, std::string_view description) {
    // Two passes: the exact key is removed from the description first, then the finished message
    // goes through the general redaction, prefix included.
    return tl::unexpected(
        TranscribeError::message(redact_secrets(fmt::format("{}: {}", prefix, hide_key(description, key)))));
  };
  if (key.empty()) return tl::unexpected(TranscribeError::message(std::string(kApiKeyMissing)));
  auto wav = audio::encode_wav(samples);
  // This error skips `fail`: encode_wav is given the samples alone, so its text cannot quote the
  // key.
  if (!wav) return tl::unexpected(TranscribeError::message(wav.error()));
  // Checked before the key is put into a header, so that the user reads a message about the key
  // and not the client's message about a header.
  if (!header_value_is_sendable(key)) return fail("API request failed", "the API key contains a control character");

  HttpRequest request;
  request.method = "POST";
  request.url = transcriber.endpoint();
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", key));
  request.parts.push_back({"file", std::string(wav->begin(), wav->end()), "audio.wav", "audio/wav"});
  request.parts.push_back({"model", transcriber.model(), "", ""});
  request.parts.push_back({"response_format", "verbose_json", "", ""});
  request.parts.push_back({"temperature", "0", "", ""});
  // An empty language sends no part at all, which leaves the language open to the provider.
  if (!transcriber.language().empty()) request.parts.push_back({"language", transcriber.language(), "", ""});
  // This is the same passage that is_prompt_echo looks up by language, so a transcript that just
  // repeats it can be recognised later.
  if (auto prompt = style_prompt_for_language(transcriber.language())) {
    request.parts.push_back({"prompt", std::string(*prompt), "", ""});
  }
  const std::size_t wav_bytes = wav->size();

  auto response = transcriber.client().send(std::move(request), &cancelled);
  if (!response) return fail("API request failed", response.error());
  DUZ_DEBUG(kApiTarget, "provider transcription: {} bytes of audio, answer {}", wav_bytes, response->status);

  // The client does not follow redirects, so a 3xx answer also ends up in the error branch below.
  if (response->status >= 200 && response->status <= 299) {
    // The status arrived but the body broke off. The partial body is not parsed; the reason for
    // the break is reported under the parsing prefix.
    if (response->body_error) return fail("Failed to parse API response", *response->body_error);
    auto parsed = parse_whisper_response(response->body);
    if (!parsed) return fail("Failed to parse API response", parsed.error());
    return TranscriptionResult{std::move(parsed->text), std::move(parsed->segments), std::nullopt};
  }
  // The message is taken out of the JSON before scrubbing, so the key is searched for in unescaped
  // text. If the body broke off, response_text gives an empty string and the message ends after
  // the status, as in "Transcription API error (502 Bad Gateway): ".
  std::string detail = scrub_secrets(provider_error_detail(response_text(*response)), key);
  return tl::unexpected(TranscribeError::message(
      fmt::format("Transcription API error ({}): {}", status_text(response->status), detail)));
}

}  // namespace duz::transcription
