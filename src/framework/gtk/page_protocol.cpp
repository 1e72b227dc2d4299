/*
 * Builds and reads the texts that carry calls, replies and events between a page and the GTK host.
 * A call starts in the page-world script's `invoke`, crosses to the host-world script as a DOM
 * event, reaches the message handler and is read by `parse_call`. The text from `reply_text`
 * travels back the same way and settles the promise waiting under the call's id. An event takes a
 * shorter path: the script from `event_script` runs in the host world, which passes the message on
 * to the page's sink.
 */
#include "framework/gtk/page_protocol.hpp"

#include <fmt/format.h>

namespace duz::framework::gtk {

namespace {

// A JavaScript string literal of `text` (JSON string syntax is a subset of it).
std::string js_string(std::string_view text) { return json::dump(json::Json(std::string(text))); }

// The page's half. `invoke` turns the call into text before it registers the promise, so arguments
// that cannot be serialised reject at once and leave nothing in `pending`. A reply removes its
// entry before settling it, so a second reply with the same id is ignored. Events that arrive
// while no sink is set are dropped, not queued. The upper-case placeholders are filled in by
// `page_world_script`.
constexpr std::string_view kPageWorld = R"JS((function () {
  "use strict";
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__DUZ_IPC__")) return;
  var doc = document;
  var nextId = 1;
  var pending = new Map();
  var sink = null;
  doc.addEventListener("duz-ipc-reply", function (e) {
    if (typeof e.detail !== "string") return;
    var r;
    try { r = JSON.parse(e.detail); } catch (_) { return; }
    var p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (Object.prototype.hasOwnProperty.call(r, "err")) p.reject(r.err);
    else p.resolve(r.ok === undefined ? null : r.ok);
  });
  doc.addEventListener("duz-ipc-event", function (e) {
    if (typeof e.detail !== "string" || !sink) return;
    var m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    try { sink(m.event, m.payload); } catch (err) { console.error(m.event + " handler failed", err); }
  });
  var ipc = Object.freeze({
    label: __LABEL__,
    softwareRendering: __SOFTWARE_RENDERING__,
    invoke: function (command, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        var text;
        try {
          text = JSON.stringify({ id: id, command: String(command), args: args === undefined ? {} : args });
        } catch (err) {
          reject(String(err));
          return;
        }
        pending.set(id, { resolve: resolve, reject: reject });
        doc.dispatchEvent(new CustomEvent("duz-ipc-call", { detail: text }));
      });
    },
    setEventSink: function (next) { sink = typeof next === "function" ? next : null; }
  });
  Object.defineProperty(window, "__DUZ_IPC__", { value: ipc, configurable: false, writable: false });
  if (__OPEN_LINKS__) {
    doc.addEventListener("click", function (e) {
      if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
      var a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
      if (!a) return;
      if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
      var url;
      try { url = new URL(a.href, location.href); } catch (_) { return; }
      if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
      e.preventDefault();
      ipc.invoke("plugin:opener|open_url", { url: url.href }).catch(function (err) { console.error(err); });
    }, true);
  }
})();
)JS";

// The host's half. It reads the id before posting, because a rejected post carries none: the
// rejection becomes an `err` reply under that id, and the page's promise rejects instead of
// staying pending.
constexpr std::string_view kHostWorldScript = R"JS((function () {
  "use strict";
  if (window.top !== window || location.protocol !== "duz:" || location.host !== "localhost") return;
  var handler = window.webkit.messageHandlers.duz;
  var doc = document;
  function send(type, text) { doc.dispatchEvent(new CustomEvent(type, { detail: text })); }
  doc.addEventListener("duz-ipc-call", function (e) {
    var text = e.detail;
    if (typeof text !== "string") return;
    var id;
    try { id = JSON.parse(text).id; } catch (_) { return; }
    handler.postMessage(text).then(function (reply) { send("duz-ipc-reply", String(reply)); }, function (err) {
      send("duz-ipc-reply", JSON.stringify({ id: id, err: String(err && err.message ? err.message : err) }));
    });
  });
  window.__duzHost = Object.freeze({ event: function (text) { send("duz-ipc-event", text); } });
})();
)JS";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: it would match everywhere and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::string page_uri(std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return fmt::format("{}/{}", kPageOrigin, page);
}

bool is_own_page_uri(std::string_view uri) {
  if (uri.substr(0, kPageOrigin.size()) != kPageOrigin) return false;
  if (uri.size() == kPageOrigin.size()) return true;
  char next = uri[kPageOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string request_path(std::string_view uri) {
  if (!is_own_page_uri(uri)) return "/";
  std::string_view rest = uri.substr(kPageOrigin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string("/") : std::string(rest);
}

std::string page_world_script(std::string_view label, bool open_links, bool software_rendering) {
  std::string script(kPageWorld);
  // The label goes in as a quoted, escaped literal, the two flags below as bare `true` or `false`,
  // so that the script can test them directly.
  replace_all(script, "__LABEL__", js_string(label));
  replace_all(script, "__SOFTWARE_RENDERING__", software_rendering ? "true" : "false");
  replace_all(script, "__OPEN_LINKS__", open_links ? "true" : "false");
  return script;
}

std::string host_world_script() { return std::string(kHostWorldScript); }

tl::expected<PageCall, std::string> parse_call(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return tl::unexpected("malformed call: " + parsed.error());
  const json::Json& j = *parsed;
  if (!j.is_object()) return tl::unexpected(std::string("malformed call: not an object"));
  PageCall call;
  auto id = j.find("id");
  // Only a non-negative whole number passes; -1, 1.5 and "7" are refused.
  if (id == j.end() || !id->is_number_unsigned()) return tl::unexpected(std::string("malformed call: no id"));
  call.id = id->get<std::uint64_t>();
  auto command = j.find("command");
  if (command == j.end() || !command->is_string()) return tl::unexpected(std::string("malformed call: no command"));
  call.command = command->get<std::string>();
  // Missing or null arguments keep the empty object that `PageCall` starts with.
  if (auto args = j.find("args"); args != j.end() && !args->is_null()) call.args = *args;
  return call;
}

std::string reply_text(std::uint64_t id, const tl::expected<json::Json, std::string>& answer) {
  json::Json reply{{"id", id}};
  if (answer) reply["ok"] = *answer;
  else reply["err"] = answer.error();
  return json::dump(reply);
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  // `payload_json` goes in as it is and must already be one complete JSON value; only the name is
  // quoted here.
  std::string message = fmt::format("{{\"event\":{},\"payload\":{}}}", js_string(name), payload_json);
  // The message is encoded a second time because the host script takes a string, which the page
  // then parses. The guard skips documents where the host script returned early and defined no
  // `__duzHost`.
  return fmt::format("window.__duzHost&&window.__duzHost.event({});", js_string(message));
}

}  // namespace duz::framework::gtk
