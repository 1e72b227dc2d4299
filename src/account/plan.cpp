/*
 * Asks the managed service for the account's subscription and keeps the answer in the "plan" entry
 * of plan.json. tier_refresh reads the token, sends one request and picks an outcome: a good
 * answer rewrites the entry, a missing or rejected token removes it, and other failures leave it
 * as it was. Refreshes may overlap, so each takes a number from latest_, and only the newest may
 * write the cache or touch the sign-in gate.
 */
#include "account/plan.hpp"

#include <fmt/format.h>

#include "transcription/http.hpp"
#include "transcription/transcriber.hpp"
#include "util/log.hpp"

namespace duz::account {

namespace records = transcription::records;
using json::Json;

namespace {

tl::expected<std::optional<std::string>, std::string> optional_text(const records::Fields& fields,
                                                                    std::string_view member) {
  auto value = fields.get(member);
  if (!value) return tl::unexpected(value.error());
  // A member that is absent (a null pointer) and one that is JSON null both count as no text; a
  // value of another type is an error.
  if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>{};
  if (!(*value)->is_string()) return tl::unexpected(json::invalid_type(**value, "a string"));
  return std::optional<std::string>((*value)->get<std::string>());
}

tl::expected<std::optional<MeSubscription>, std::string> read_subscription(const Json& value) {
  if (value.is_null()) return std::optional<MeSubscription>{};
  auto fields = records::Fields::open(value, "MeSubscription", {"tier", "status"}, 0);
  if (!fields) return tl::unexpected(fields.error());
  auto tier = optional_text(*fields, "tier");
  if (!tier) return tl::unexpected(tier.error());
  auto status = optional_text(*fields, "status");
  if (!status) return tl::unexpected(status.error());
  return std::optional<MeSubscription>(MeSubscription{std::move(*tier), std::move(*status)});
}

// How the log line shows an optional text.
std::string shown(const std::optional<std::string>& text) {
  return text ? fmt::format("\"{}\"", *text) : std::string("none");
}

}  // namespace

tl::expected<MeResponse, std::string> parse_me_response(std::string_view body) {
  auto value = records::parse_body(body);
  if (!value) return tl::unexpected(value.error());
  // An array gets past this point only with exactly one element; [] is refused as length 0.
  if (value->is_array() && value->size() != 1) {
    return tl::unexpected(fmt::format("invalid length {}, expected struct MeResponse with 1 element", value->size()));
  }
  auto fields = records::Fields::open(*value, "MeResponse", {"subscription"}, 0);
  if (!fields) return tl::unexpected(fields.error());
  auto member = fields->get("subscription");
  if (!member) return tl::unexpected(member.error());
  MeResponse response;
  if (*member != nullptr) {
    auto subscription = read_subscription(**member);
    if (!subscription) return tl::unexpected(subscription.error());
    response.subscription = std::move(*subscription);
  }
  return response;
}

std::int64_t verified_at_millis(WallTime now) {
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A clock set before the epoch yields 0 instead of a negative stamp; 1.5 seconds after the epoch
  // yields 1500.
  return since < 0 ? 0 : static_cast<std::int64_t>(since);
}

void write_plan_cache(AccountHost& host, const std::optional<PlanCache>& cache) {
  auto store = host.open_store("plan.json");
  if (!store) return;
  // An account without a subscription has a cache with neither tier nor status, and it is still
  // written with its verified_at; only nullopt removes the entry.
  if (cache) {
    Json value = Json::object();
    value["tier"] = json::optional(cache->tier);
    value["status"] = json::optional(cache->status);
    value["verified_at"] = cache->verified_at;
    (*store)->set("plan", std::move(value));
  } else {
    (*store)->remove("plan");
  }
  if (auto saved = (*store)->save(); !saved) DUZ_WARN(kPlanLogTarget, "plan cache save failed: {}", saved.error());
}

PlanRefresher::PlanRefresher(std::string base_url) : base_url_(std::move(base_url)) {}

void PlanRefresher::tier_refresh(AccountHost& host) {
  // The lock is held for this statement alone, so the request below does not hold up other
  // refreshes. If run 1 is still waiting for its answer when run 2 starts, latest_ is 2 and run
  // 1's outcome is dropped.
  const std::uint64_t run = ++*latest_.lock(kPlanLogTarget, "start");
  // Every outcome below acts only while no newer run has started; the lock keeps a newer run
  // from starting between that check and the act.
  auto act_if_newest = [&](auto&& act) {
    // Held until act returns, so act must not start a refresh itself: that would need the same
    // lock.
    auto latest = latest_.lock(kPlanLogTarget, "act");
    if (*latest != run) {
      DUZ_DEBUG(kPlanLogTarget, "tier refresh: a newer refresh started; this one's outcome is dropped");
      return;
    }
    act();
  };

  auto token = host.read_account_token();
  if (!token) {
    DUZ_WARN(kPlanLogTarget, "tier refresh: keyring read failed: {}", token.error());
    return;
  }
  // No stored token means there is no account to have a plan, so the cached one goes; a failed
  // read, above, says nothing about the account and keeps it.
  if (!*token) {
    act_if_newest([&] { write_plan_cache(host, std::nullopt); });
    return;
  }
  const std::string url = fmt::format("{}/api/v1/me", base_url_);
  // Tested before the token is put into a header, so that it does not travel over plain http to
  // another machine.
  if (!transcription::is_https_or_loopback(url)) {
    DUZ_WARN(kPlanLogTarget, "tier refresh: client build failed: {}", "the managed service address must use https");
    return;
  }
  transcription::HttpClientOptions options;
  options.total_timeout = kTierRefreshTimeout;
  options.clock = host.clock();
  auto client = transcription::HttpClient::create(options);
  if (!client) {
    DUZ_WARN(kPlanLogTarget, "tier refresh: client build failed: {}", client.error());
    return;
  }
  transcription::HttpRequest request;
  request.url = url;
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", **token));
  auto response = (*client)->send(std::move(request));
  token->reset();
  if (!response) {
    DUZ_INFO(kPlanLogTarget, "tier refresh: network unavailable ({}); keeping cached tier", response.error());
    return;
  }
  const std::uint16_t status = response->status;
  if (status == 401 || status == 403) {
    act_if_newest([&] {
      DUZ_INFO(kPlanLogTarget, "tier refresh: token rejected ({}); dropping cached tier",
               transcription::status_text(status));
      write_plan_cache(host, std::nullopt);
      // exchange returns the former value, so the pill is hidden and the event emitted only if the
      // gate was open; a second rejection does neither.
      if (host.gate().authenticated.exchange(false)) {
        host.hide_pill();
        host.emit("auth:changed", Json(false));
      }
    });
    return;
  }
  // Only 401 and 403 are taken as a verdict on the token; a 500, say, leaves the cache and the
  // sign-in as they are.
  if (status < 200 || status > 299) {
    DUZ_WARN(kPlanLogTarget, "tier refresh: unexpected status {}", transcription::status_text(status));
    return;
  }
  if (response->body_error) {
    DUZ_WARN(kPlanLogTarget, "tier refresh: malformed /api/v1/me response: {}", *response->body_error);
    return;
  }
  auto me = parse_me_response(response->body);
  if (!me) {
    DUZ_WARN(kPlanLogTarget, "tier refresh: malformed /api/v1/me response: {}", me.error());
    return;
  }
  PlanCache cache;
  cache.verified_at = verified_at_millis(host.clock()->wall_now());
  if (me->subscription) {
    cache.tier = me->subscription->tier;
    cache.status = me->subscription->status;
  }
  act_if_newest([&] {
    DUZ_INFO(kPlanLogTarget, "tier refresh: verified tier={} status={}", shown(cache.tier), shown(cache.status));
    write_plan_cache(host, cache);
  });
}

}  // namespace duz::account
