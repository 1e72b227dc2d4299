/*
 * Decides whether crash reports may be sent, and filters the ones that are. At start-up the stored
 * decision from "config.json" is combined with SENTRY_ENABLED; the two consent commands read and
 * write the same key. Each event then loses its request data and audio breadcrumbs, and its whole
 * JSON tree is walked once per known spelling of the home folder. Nothing is remembered between
 * calls, so consent and home are looked up anew each time.
 */
#include "account/telemetry.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "settings/paths.hpp"
#include "util/log.hpp"

namespace duz::account {

namespace {

// The file exists and does not parse as a JSON object.
bool file_is_damaged(const std::filesystem::path& file) {
  std::error_code ec;
  // exists answers false both for a missing file and for one it could not examine. Only the
  // missing file counts as undamaged, so that a first start reads as undecided.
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
  // A value of another type, such as the text "true" or the number 1, is not taken for undecided,
  // so SENTRY_ENABLED cannot turn reporting on over it.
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
  // Reached only by a value outside the enumeration, which then counts as off.
  return false;
}

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// "~" for each place where `home` stands as a path of its own in `text`.
std::string with_tilde(const std::string& text, const std::string& home) {
  // With home "/home/ana", the text "in /home/ana/x" matches at 3 and ends at 12: out receives "in
  // ", then "~", then the tail "/x".
  std::string out;
  std::size_t from = 0;
  // The search goes on from at + 1, so a match overlapping a rejected one is still found; the test
  // at < from skips matches inside text already replaced.
  for (std::size_t at = text.find(home); at != std::string::npos; at = text.find(home, at + 1)) {
    const std::size_t end = at + home.size();
    const bool starts = at == 0 || (!is_name_char(text[at - 1]) && text[at - 1] != '/');
    const bool ends = end == text.size() || !is_name_char(text[end]);
    if (!starts || !ends || at < from) continue;
    out.append(text, from, at - from);
    out += '~';
    from = end;
  }
  // A replacement sets from to at least the length of home, which usable_home keeps above zero, so
  // 0 means that nothing was replaced.
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

void replace_home(json::Json& value, const std::string& home) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // with_tilde builds a new string before the assignment, so text, a reference into value, is no
    // longer read when value changes.
    if (text.find(home) != std::string::npos) value = with_tilde(text, home);
  } else if (value.is_array()) {
    for (auto& item : value) replace_home(item, home);
  } else if (value.is_object()) {
    // Keys cannot be changed in place, so the object is rebuilt. Values are scrubbed before they
    // are moved across.
    json::Json renamed = json::Json::object();
    for (auto& [key, item] : value.items()) {
      replace_home(item, home);
      renamed[key.find(home) == std::string::npos ? key : with_tilde(key, home)] = std::move(item);
    }
    value = std::move(renamed);
  }
}

// The absolute, normal form of `home` without a trailing separator; none for the root or a
// relative path.
std::optional<std::string> usable_home(std::string_view home) {
  // Works on the text alone, without the disk: "/home/./ana//" becomes "/home/ana/", and the loop
  // below drops the last slash.
  std::filesystem::path path = std::filesystem::path(home).lexically_normal();
  if (!path.is_absolute()) return std::nullopt;
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // As a home, "/" would match a slash standing alone, turning "a / b" into "a ~ b".
  if (text == "/") return std::nullopt;
  return text;
}

// HOME, else the password database's home of this user; with its resolved form when a link
// leads there (the memory map names files by their resolved paths).
std::vector<std::string> process_homes() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else {
    // getpwuid_r puts the strings of entry into this buffer, so pw_dir is copied into home before
    // the buffer goes. A user without an entry gives 0 with found still null.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
      home = found->pw_dir;
    }
  }
  std::vector<std::string> homes;
  auto usable = usable_home(home);
  if (!usable) return homes;
  homes.push_back(*usable);
  std::error_code ec;
  // canonical needs an existing path; when it fails, only the spelling from usable_home is
  // searched for.
  auto resolved = std::filesystem::canonical(*usable, ec);
  if (!ec) {
    if (auto r = usable_home(resolved.string()); r && *r != *usable) homes.push_back(*r);
  }
  return homes;
}

}  // namespace

json::Json scrub_home_folder(json::Json event, std::string_view home) {
  auto usable = usable_home(home);
  if (usable) replace_home(event, *usable);
  return event;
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
      // Crumbs to keep are moved into a new array that replaces the list at the end. One that is
      // not an object, or has no text as its type, is kept.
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
  // One pass per spelling: if "/home/ana" is a link to "/data/ana", both become "~".
  for (const auto& home : process_homes()) event = scrub_home_folder(std::move(event), home);
  return event;
}

// Answers the stored decision, not whether a client runs: undecided gives false even where
// SENTRY_ENABLED turned reporting on.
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
  // Granting only stores the value; no client is started here. The result of the save is held back
  // until a withdrawal has been carried out.
  if (!granted) {
    if (withdraw) withdraw();
    DUZ_INFO(kTelemetryLogTarget, "telemetry consent withdrawn: Sentry client closed for this session");
  }
  if (!saved) return tl::unexpected(saved.error());
  return {};
}

}  // namespace duz::account
