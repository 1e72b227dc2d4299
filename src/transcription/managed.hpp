#pragma once
// The managed route: one utterance uploaded to the maker's managed service with the account
// token, answered with the transcript and the account's weekly usage, or with a status that
// becomes a fixed Portuguese sentence for the user.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "transcription/http.hpp"
#include "transcription/transcriber.hpp"

namespace duz::transcription {

inline constexpr const char* kManagedTarget = "vozozivorize_dod::transcription::managed";

inline constexpr std::string_view kSessionExpired = "Sessão expirada. Entre novamente.";
inline constexpr std::string_view kWeeklyLimit = "Limite semanal atingido. Faça upgrade para continuar.";
inline constexpr std::string_view kAudioTooLong = "Áudio muito longo. Grave um trecho menor.";
inline constexpr std::string_view kTooManyRequests = "Muitas solicitações. Aguarde um instante.";
inline constexpr std::string_view kCouldNotTranscribe = "Não foi possível transcrever. Tente novamente.";

// The managed service's origin: the build setting DUZ_MANAGED_BASE_URL, or a placeholder
// under the reserved ".invalid" domain that never resolves when the build names none.
std::string_view managed_base_url();

// The body of a successful answer.
struct OkResponse {
  std::string text;
  QuotaSnapshot quota;
};

// The body of a 402 answer.
struct QuotaEnvelope {
  QuotaSnapshot quota;
};

// Error: "Failed to parse managed transcription response: {}" with the reader's description.
tl::expected<OkResponse, std::string> parse_managed_ok(std::string_view body);
// Error: the reader's description.
tl::expected<QuotaEnvelope, std::string> parse_quota_envelope(std::string_view body);
tl::expected<QuotaSnapshot, std::string> read_quota_snapshot(const json::Json& value);

// The failure a non-success status stands for (402 with a readable quota: limit reached).
TranscribeError managed_error_from_status(std::uint16_t status, std::string_view body);

class ManagedTranscriber final : public Transcriber {
 public:
  // Through the process-wide client; the error is its stored creation text, or the refusal of
  // an address that is neither https nor loopback (the token would travel in the clear).
  static tl::expected<std::shared_ptr<ManagedTranscriber>, std::string> create(std::string token, std::string base_url,
                                                                               std::string language);
  static tl::expected<std::shared_ptr<ManagedTranscriber>, std::string> create(std::string token, std::string base_url,
                                                                               std::string language,
                                                                               HttpClientHandle client);

  TranscribeOperation transcribe(std::span<const float> samples) const override;
  bool style_prompt() const override { return false; }

  const std::string& token() const { return token_; }
  const std::string& url() const { return url_; }
  const std::string& language() const { return language_; }
  const HttpClient& client() const { return *client_; }

 private:
  ManagedTranscriber(std::string token, std::string url, std::string language, HttpClientHandle client);
  std::string token_;
  std::string url_;
  std::string language_;
  HttpClientHandle client_;
};

// The body of ManagedTranscriber::transcribe.
TranscribeOutcome managed_transcribe(const ManagedTranscriber& transcriber, std::span<const float> samples,
                                     const WorkerStopFlag& cancelled);

}  // namespace duz::transcription
