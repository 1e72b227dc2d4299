#pragma once
// The headless host: a complete Application without a display. Its event loop is a queue of
// posted work on the thread that calls `run`; windows are records of what was asked of them;
// each service records its requests. Tests build it directly; the test build of the program
// runs on it with `--headless` and drives it through the test bridge (test_bridge.hpp).
//
// Behaviour worth knowing:
//   - a created window "loads" its page: page-load Started then Finished are posted to the loop
//     (unless `auto_page_load` is off); evaluating "window.location.reload()" loads it again;
//   - `record()` answers the host's record as JSON: {"windows":[...], "ops":[...]} with every
//     window operation in order ({"window","op"} and the op's arguments);
//   - `services_record()` answers {"registered":[names in order], "ops":[...]};
//   - the tray is always there (`tray()`): it records the menu tree it is given;
//   - `exit` ends the loop after the work already queued; `run` then delivers ExitRequested and
//     Exit to the run-event callback and answers the code.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "util/json.hpp"
#include "util/recovering_mutex.hpp"

namespace duz::framework::headless {

struct HeadlessOptions {
  bool auto_page_load = true;
  // Unix socket path of the test bridge; none: no bridge.
  std::optional<std::string> bridge_path;
  // End the loop (code 0) on SIGINT, SIGTERM or SIGHUP. The caller must have blocked these
  // signals in every thread before starting any; `run` then waits for them on a thread of its
  // own.
  bool exit_on_signals = false;
};

class HeadlessApp;
class HeadlessWindow;
class TestBridge;

// The recorded tray: the menu tree as built and changed. A click on a check item flips its
// mark before the menu handler runs, as a desktop's menu does. Tests may make an operation
// fail ("create", "set_checked", "replace_submenu").
class HeadlessTray final : public TrayService {
 public:
  explicit HeadlessTray(std::weak_ptr<HeadlessApp> app) : app_(std::move(app)) {}
  ServiceResult create(TraySpec spec) override;
  ServiceResult set_checked(const std::string& id, bool checked) override;
  ServiceResult replace_submenu(const std::string& label, std::vector<TrayMenuEntry> entries) override;

  // {"id","tooltip","icon":{"width","height"},"menu":[entries]} or null before `create`;
  // an entry is {"kind":"item"|"check"|"submenu","id","label","enabled","checked"} with
  // "entries" for a submenu.
  json::Json record() const;
  // Flips a check item's mark, then posts the menu handler with `id`; an error for an id
  // that is not in the menu.
  ServiceResult click(const std::string& id);
  // Pointer events on the icon (posted to the handler).
  ServiceResult pointer(TrayPointerEvent event);
  void fail(const std::string& op, std::optional<std::string> error);

 private:
  std::weak_ptr<HeadlessApp> app_;
  struct State {
    std::optional<TraySpec> spec;
    std::map<std::string, std::string> failures;
  };
  mutable RecoveringMutex<State> state_{"headless tray"};
};

class HeadlessApp final : public Application {
 public:
  HeadlessApp(AppBuilder builder, AppContext context, HeadlessOptions options);
  ~HeadlessApp() override;

  // Builds the application and creates the context's declared windows.
  static tl::expected<std::shared_ptr<HeadlessApp>, std::string> build(AppBuilder builder, AppContext context,
                                                                     HeadlessOptions options = {});

  int run(RunEventHandler on_run_event) override;
  ServiceResult post(std::function<void()> work) override;
  bool is_main_thread() const override;

  tl::expected<WindowRef, std::string> create_window(const WindowDescription& description) override;
  WindowRef get_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;

  // Test controls, safe from any thread (the work is posted to the loop).
  void request_exit(int code);
  // Ends the event loop like request_exit(0), then runs the program file again.
  void request_restart();
  ServiceResult simulate_page_load(const std::string& label, PageLoadPhase phase);
  ServiceResult simulate_close_request(const std::string& label);
  ServiceResult simulate_second_instance(SecondInstance instance);
  ServiceResult simulate_shortcut(const std::string& chord, ShortcutState state);
  std::shared_ptr<HeadlessTray> tray() const { return tray_; }

  // Receives every event after the program's own listeners.
  using EventSink = std::function<void(const EventMessage&)>;
  void add_event_sink(EventSink sink);

  json::Json record() const;
  json::Json services_record() const;
  // Appends one service request to the services record.
  void record_service_op(std::string_view service, std::string_view op, json::Json args = json::Json::object());
  // Appends one window operation to the window record.
  void record_window_op(const std::string& label, std::string_view op, json::Json args = json::Json::object());

  // Starts the test bridge on `path` (also done by `build` when the options name one).
  ServiceResult start_bridge(const std::string& path);

 protected:
  ServiceResult deliver_event(const EventMessage& message) override;

 private:
  friend class HeadlessWindow;
  void load_page(const std::string& label);
  void remove_window(const std::string& label);
  void deliver_window_event(const std::string& label, const WindowEvent& event);

  HeadlessOptions options_;
  std::vector<ServiceKind> registered_;
  SecondInstanceCallback on_second_instance_;

  // Event loop.
  mutable std::mutex loop_mutex_;
  std::condition_variable loop_ready_;
  std::deque<std::function<void()>> queue_;
  bool exit_requested_ = false;
  std::atomic<bool> restart_requested_{false};
  bool loop_ended_ = false;
  int exit_code_ = 0;
  std::thread::id main_thread_;
  RunEventHandler on_run_event_;

  struct Record {
    std::map<std::string, std::shared_ptr<HeadlessWindow>> windows;
    std::vector<std::string> order;  // labels by creation
    json::Json ops = json::Json::array();
    json::Json service_ops = json::Json::array();
    std::int64_t next_handle = 0x400001;
  };
  mutable RecoveringMutex<Record> record_{"headless record"};
  RecoveringMutex<std::vector<EventSink>> sinks_{"headless event sinks"};
  std::unique_ptr<TestBridge> bridge_;
  std::shared_ptr<HeadlessTray> tray_;
};

// A host factory for `run`: builds a HeadlessApp with these options.
HostFactory headless_host(HeadlessOptions options = {});

}  // namespace duz::framework::headless
