#pragma once
// What the GTK host and its pages say to each other, kept free of GTK so that it can be
// tested alone: the page origin, the two scripts installed in every page at document start,
// the call and reply texts, and the script that hands an event to a page.
//
// Every page of the program is served from "duz://localhost/". The host's message handler
// lives in a script world of its own ("duz-host") whose script runs only in the top frame of
// our own pages; a page reaches it through `window.__DUZ_IPC__`, which the page-world script
// defines, by DOM events that carry JSON text. A frame of any other origin sees neither the
// handler nor the object, so it gets no answer at all.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "framework/invoke.hpp"
#include "util/json.hpp"

namespace duz::framework::gtk {

inline constexpr std::string_view kPageScheme = "duz";
inline constexpr std::string_view kPageOrigin = "duz://localhost";
inline constexpr std::string_view kHostWorld = "duz-host";
inline constexpr std::string_view kMessageHandler = "duz";
// The event a page hears when its window's inner size changed (payload {width, height},
// physical pixels).
inline constexpr std::string_view kResizedEvent = "window:resized";

// "duz://localhost/<page>".
std::string page_uri(std::string_view page);
// True for an address of our own origin (exactly "duz://localhost" followed by "/", "?", "#"
// or nothing).
bool is_own_page_uri(std::string_view uri);
// The path part of an address of our origin ("/" when it has none); query and fragment cut.
std::string request_path(std::string_view uri);

// The page-world script: defines `window.__DUZ_IPC__` for the window `label`, telling the page
// whether its view renders in software (`software_rendering`: no graphics processor, see
// page_painting.hpp); with `open_links`, clicks on external links of the http, https, mailto
// and tel schemes that would open a new window (target "_blank", or Ctrl or Shift held) open in
// the default browser.
std::string page_world_script(std::string_view label, bool open_links, bool software_rendering);
// The host-world script: carries calls to the message handler and replies and events back.
std::string host_world_script();

// One call of a page.
struct PageCall {
  std::uint64_t id = 0;
  std::string command;
  json::Json args = json::Json::object();
};
tl::expected<PageCall, std::string> parse_call(std::string_view text);
// The reply text for call `id`: {"id":N,"ok":value} or {"id":N,"err":"text"}.
std::string reply_text(std::uint64_t id, const tl::expected<json::Json, std::string>& answer);

// The script (run in the host world) that hands one event to the page.
std::string event_script(std::string_view name, std::string_view payload_json);

// The answer channel of one page call whose reply handle belongs to the main thread. A task
// command answers on a worker: the answer is then posted to the main thread, and the handle
// travels with it, so that its last release happens there too and never on the worker, which
// lets go of the call only after it answered. `Reply` has `send(answer)`; `post` hands work
// to the main thread and answers false once the loop has ended.
template <typename Reply>
Responder::Sink reply_on_main(std::shared_ptr<Reply> reply, std::function<bool()> is_main_thread,
                              std::function<bool(std::function<void()>)> post) {
  auto slot = std::make_shared<std::shared_ptr<Reply>>(std::move(reply));
  return [slot, is_main_thread = std::move(is_main_thread),
          post = std::move(post)](tl::expected<json::Json, std::string> answer) {
    std::shared_ptr<Reply> owned = std::move(*slot);
    if (!owned) return;
    if (is_main_thread()) {
      owned->send(answer);
      return;
    }
    (void)post([owned = std::move(owned), answer = std::move(answer)]() mutable {
      owned->send(answer);
      owned.reset();
    });
  };
}

}  // namespace duz::framework::gtk
