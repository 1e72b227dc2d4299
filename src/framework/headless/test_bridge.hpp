#pragma once
// The test bridge: a Unix socket through which integration tests drive a HeadlessApp. One
// JSON object per line in each direction; any number of clients may connect.
//
// Requests (each carries an "id", echoed in its answer):
//   {"id":1,"invoke":"get_config","window":"dashboard","args":{...}}
//       calls a command as the named window ("window" defaults to "main"); "args" defaults
//       to {}; a raw-bytes payload is sent as "bytes":"<base64>" in place of "args".
//       Answer: {"id":1,"ok":<value>} or {"id":1,"err":"<text>"}.
//   {"id":2,"host":"windows"}            the host's window record (HeadlessApp::record)
//   {"id":3,"host":"services"}           registered services and their requests
//   {"id":4,"host":"page_load","window":"dashboard","phase":"finished"|"started"}
//   {"id":5,"host":"close","window":"dashboard"}           a close request (as the title bar's)
//   {"id":6,"host":"second_instance","argv":[...],"cwd":"/"}
//   {"id":7,"host":"shortcut","chord":"Ctrl+K","state":"pressed"|"released"}
//   {"id":8,"host":"log","level":"info","target":"x::y","message":"..."}  writes one log record
//   {"id":9,"host":"exit","code":0}      ends the event loop (answered first)
//   {"id":10,"host":"hook","name":"desktop","args":{...}}  calls a test hook that a test-build
//                                        switch registered (framework/test_hooks.hpp)
//   {"id":11,"host":"tray"}              the tray's menu tree (HeadlessTray::record), null before it exists
//   {"id":12,"host":"tray_click","item":"lang:en"}  clicks a menu item (named by "item", since "id"
//                                        is the request's own): a check item's mark flips first,
//                                        then the menu handler runs (as on the desktop)
//   Host requests answer {"id":N,"ok":...} or {"id":N,"err":"<text>"}.
// A line that is not such a request is answered {"id":<id or null>,"bridge_error":"<text>"}.
//
// Pushed to every client: {"event":"<name>","payload":<json>,"to":null|"<label>"} for each
// event the program emits. Events emitted before the first client connected are kept and
// sent to that first client, so start-up events are not lost to tests.
//
// Requests are carried out on the event loop in the order received, after the setup hook.
// The socket is created with mode 0600.
//
// Credential store: a test picks it for the whole run of the child with the environment
// variable DUZIVUROVERI_TEST_KEYRING, read once when the program is wired (before setup reads
// the account token), never through a bridge request:
//   unset or empty   the desktop's Secret Service, as in the release build;
//   "memory"         an empty in-memory store of the child process (nothing outlives it);
//   anything else    a store whose every operation fails with "test keyring `{value}` is not
//                    known (the choice is memory)", so that a mistyped choice never reaches the
//                    user's real keyring.
// The variable is read by the settings wiring (src/wiring/settings_wiring.cpp) of the test
// build only; a release build has neither the bridge nor the in-memory store.
#include <memory>
#include <string>
#include <string_view>

#include "framework/invoke.hpp"
#include "framework/services.hpp"
#include "util/json.hpp"

namespace duz::framework::headless {

class HeadlessApp;

// One request line as read and checked, before anything acts on it.
struct BridgeRequest {
  enum class Kind { Invoke, Host, Refused };
  Kind kind = Kind::Refused;
  json::Json id;        // echoed in the answer; null when the line carries none
  std::string refusal;  // Refused: the "bridge_error" text
  // Invoke: the call as the named window would make it.
  std::string command;
  std::string window = "main";
  Payload payload = json::Json::object();
  // Host: the whole request object.
  json::Json host;
};
// Reads one line: JSON (nested at most json::kMaxDepth deep) naming "invoke" or "host".
BridgeRequest parse_bridge_line(std::string_view line);

class TestBridge {
 public:
  explicit TestBridge(std::shared_ptr<HeadlessApp> app);
  ~TestBridge();
  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

  ServiceResult listen(const std::string& path);
  // Closes the socket and every connection and removes the socket file.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace duz::framework::headless
