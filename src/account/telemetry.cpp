#include "account/telemetry.hpp"

#include <filesystem>

#include "settings/paths.hpp"
#include "util/log.hpp"

namespace duz::account {

namespace {

// The file exists and does not parse as a JSON object.
bool file_is_damaged(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return ec.value() != 0 && ec != std::errc::no_such_file_or_directory;
  auto text = settings::read_whole_file(file);
  if (!text) return true;
  auto parsed = json::parse(*text);
  return !parsed || !parsed->is_object();
}

}  // namespace

StoredConsent read_stored_consent(AccountHost& host) {
  auto store = host.open_store("config.json");
  if (!store || file_is_damaged((*store)->file())) {
    DUZ_WARN(kTelemetryLogTarget, "telemetry consent could not be read: crash reporting stays off");
    return StoredConsent::Invalid;
  }
  auto value = (*store)->get(kConsentKey);
  if (!value) return StoredConsent::Undecided;
  if (value->is_boolean()) return value->get<bool>() ? StoredConsent::On : StoredConsent::Off;
  DUZ_WARN(kTelemetryLogTarget, "telemetry consent is not a boolean: crash reporting stays off");
  return StoredConsent::Invalid;
}

bool reporting_enabled(StoredConsent consent, const std::optional<std::string>& sentry_enabled) {
  switch (consent) {
    case StoredConsent::On: return true;
    case StoredConsent::Off: return false;
    case StoredConsent::Invalid: return false;
    case StoredConsent::Undecided: return sentry_enabled && (*sentry_enabled == "true" || *sentry_enabled == "1");
  }
  return false;
}

json::Json scrub_crash_event(json::Json event) {
  if (auto request = event.find("request"); request != event.end() && request->is_object()) request->erase("data");
  if (auto crumbs = event.find("breadcrumbs"); crumbs != event.end()) {
    // Either the plain list or the {"values": [...]} form.
    json::Json* list = &*crumbs;
    if (crumbs->is_object()) {
      auto values = crumbs->find("values");
      list = values != crumbs->end() ? &*values : nullptr;
    }
    if (list != nullptr && list->is_array()) {
      json::Json kept = json::Json::array();
      for (auto& crumb : *list) {
        auto type = crumb.is_object() ? crumb.find("type") : crumb.end();
        if (crumb.is_object() && type != crumb.end() && type->is_string() && type->get<std::string>() == "audio.buffer") {
          continue;
        }
        kept.push_back(std::move(crumb));
      }
      *list = std::move(kept);
    }
  }
  return event;
}

bool get_telemetry_consent(AccountHost& host) {
  auto store = host.open_store("config.json");
  if (!store) return false;
  auto value = (*store)->get(kConsentKey);
  return value && value->is_boolean() && value->get<bool>();
}

tl::expected<void, std::string> set_telemetry_consent(AccountHost& host, bool granted,
                                                      const std::function<void()>& withdraw) {
  auto store = host.open_store("config.json");
  if (!store) return tl::unexpected(store.error());
  (*store)->set(std::string(kConsentKey), json::Json(granted));
  auto saved = (*store)->save();
  if (!granted) {
    if (withdraw) withdraw();
    DUZ_INFO(kTelemetryLogTarget, "telemetry consent withdrawn: Sentry client closed for this session");
  }
  if (!saved) return tl::unexpected(saved.error());
  return {};
}

}  // namespace duz::account
