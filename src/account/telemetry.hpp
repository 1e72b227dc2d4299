#pragma once
// Crash-reporting consent: the key "telemetry-consent" of "config.json", how start-up decides
// from it and SENTRY_ENABLED, the two consent commands, and the filter every crash report
// passes before it is sent.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "account/host.hpp"
#include "util/json.hpp"

namespace duz::account {

inline constexpr std::string_view kTelemetryLogTarget = "vozozivorize_dod::telemetry";
inline constexpr std::string_view kConsentKey = "telemetry-consent";

enum class StoredConsent { On, Off, Undecided, Invalid };

// Reads the stored decision, logging the two warnings of an unusable value. A "config.json"
// that exists but does not hold a JSON object counts as unreadable: its stored false must not
// read as undecided.
StoredConsent read_stored_consent(AccountHost& host);

// A stored decision wins; undecided is on only for SENTRY_ENABLED exactly "true" or "1".
bool reporting_enabled(StoredConsent consent, const std::optional<std::string>& sentry_enabled);

// Removes the request body and every breadcrumb of type "audio.buffer", and writes the user's
// home folder (HOME, else the password database's) as "~" in every text; never drops the
// event.
json::Json scrub_crash_event(json::Json event);

// Every text and key of the event with `home` written as "~" wherever it stands as a path of
// its own (not inside a longer name like "/home/anabel", nor below another folder like
// "/mnt/home/ana"). A home that is not absolute, or is the root, replaces nothing.
json::Json scrub_home_folder(json::Json event, std::string_view home);

// "get_telemetry_consent": true only for a stored JSON true.
bool get_telemetry_consent(AccountHost& host);

// "set_telemetry_consent": stores the decision and saves; a withdrawal also runs `withdraw`
// (closing the crash client), even when the save failed: the user said no. Answers the store's
// error text when it could not be opened or saved.
tl::expected<void, std::string> set_telemetry_consent(AccountHost& host, bool granted,
                                                      const std::function<void()>& withdraw);

}  // namespace duz::account
