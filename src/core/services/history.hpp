#pragma once
// What the core's commit and paste-last call in the transcript history ("history.db").
// Tests use tests/fakes/core/fake_neighbours.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "framework/app.hpp"

namespace duz::core::services {

class HistoryService {
 public:
  virtual ~HistoryService() = default;

  // Stores one dictation, stamped now; the error is the database's text.
  virtual tl::expected<void, std::string> insert_transcript(const framework::AppHandle& app, std::string_view text,
                                                            std::int64_t word_count,
                                                            std::optional<std::int64_t> duration_ms,
                                                            std::string language, std::string mode) = 0;
  // The newest stored transcript after the clean-up filter; none for an empty history or a
  // newest row that the filter empties (older rows are not tried).
  virtual tl::expected<std::optional<std::string>, std::string> last_transcript_text(
      const framework::AppHandle& app) = 0;
};

}  // namespace duz::core::services
