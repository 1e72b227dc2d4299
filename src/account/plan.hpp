#pragma once
// The plan-tier refresh: GET "/api/v1/me" with the account token, the answer cached as the key
// "plan" of "plan.json", and a rejected token closing the sign-in gate.
//
// Runs may overlap (setup's, then one per sign-in report). Each run takes a number when it
// starts, and only the newest run acts on what it learns: a slow run of an old token can
// neither close the gate after a new sign-in nor write the old account's plan over the new one.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "account/host.hpp"
#include "util/recovering_mutex.hpp"

namespace duz::account {

inline constexpr std::string_view kPlanLogTarget = "vozozivorize_dod::plan";
inline constexpr std::chrono::seconds kTierRefreshTimeout{5};

struct MeSubscription {
  std::optional<std::string> tier;
  std::optional<std::string> status;
};

struct MeResponse {
  std::optional<MeSubscription> subscription;
};

// The body read strictly: an object or a one-element array; the error is the reader's text
// naming "struct MeResponse" or "struct MeSubscription".
tl::expected<MeResponse, std::string> parse_me_response(std::string_view body);

struct PlanCache {
  std::optional<std::string> tier;
  std::optional<std::string> status;
  std::int64_t verified_at = 0;  // Unix milliseconds, 0 before the epoch
};

// Sets (or, with none, removes) the key "plan" of "plan.json" and saves the file; failures are
// logged.
void write_plan_cache(AccountHost& host, const std::optional<PlanCache>& cache);

// Unix milliseconds of a wall time, 0 before the epoch.
std::int64_t verified_at_millis(WallTime now);

class PlanRefresher {
 public:
  // `base_url`: the managed service's origin; the path "/api/v1/me" is added.
  explicit PlanRefresher(std::string base_url);

  // One run to its end (blocking; the core runs it as a task).
  void tier_refresh(AccountHost& host);

 private:
  std::string base_url_;
  // The newest run; held through a run's check-and-act, so that it cannot straddle a newer
  // run's start.
  RecoveringMutex<std::uint64_t> latest_{"tier refresh", 0};
};

}  // namespace duz::account
