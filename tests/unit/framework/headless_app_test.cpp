/*
 * Drives a HeadlessApp through its public calls and compares what its callbacks and records
 * collected. The fixture builds an app with a hidden "main" window, an echo command and a setup
 * step that creates "dashboard". Building does not run setup, so tests that never start the loop
 * see "main" alone. Tests that need page loads or run events queue an exit and then run the loop
 * to its end.
 */
#include <gtest/gtest.h>

#include <thread>

#include "framework/headless/headless_app.hpp"

namespace duz::framework::headless {
namespace {

using json::Json;

// The callbacks capture this, so a Fixture must stay where it was built. The vectors stand before
// app and are therefore destroyed after it, so a callback during teardown still has somewhere to
// write.
struct Fixture {
  std::vector<std::string> page_loads;
  std::vector<RunEvent::Kind> run_events;
  std::vector<std::string> calls;
  std::vector<EventMessage> events;
  std::shared_ptr<HeadlessApp> app;

  explicit Fixture(HeadlessOptions options = {}) {
    AppBuilder builder;
    builder.service({ServiceKind::Opener, {}, true, {}});
    builder.service({ServiceKind::Process, {}, false, {}});
    builder.invoke_handler([this](const AppHandle&, Invocation& call) {
      // Returning false hands the call back to the app, which answers it as not found. The
      // comparison is case sensitive, so "Echo" falls through.
      if (call.command != "echo") return false;
      calls.push_back(call.window_label);
      call.responder.resolve(std::get<Json>(call.payload));
      return true;
    });
    builder.on_page_load([this](const AppHandle&, const WindowRef& w, PageLoadPhase phase) {
      page_loads.push_back(w->label() + (phase == PageLoadPhase::Started ? ":started" : ":finished"));
    });
    builder.setup([](const AppHandle& app) {
      WindowDescription d;
      d.label = "dashboard";
      d.visible = false;
      // The map drops the created window, since setup reports only success or an error.
      return app->create_window(d).map([](auto&&) {});
    });
    AppContext context;
    WindowDescription pill;
    pill.label = "main";
    pill.visible = false;
    context.windows.push_back(pill);
    app = *HeadlessApp::build(std::move(builder), std::move(context), options);
    // Added after build, so the sink hears only what is emitted from here on.
    app->add_event_sink([this](const EventMessage& m) { events.push_back(m); });
  }

  // The exit is queued before the loop starts, so run returns instead of waiting for more work,
  // and it returns the 3 given to exit.
  int run_until_idle_then_exit() {
    (void)app->post([this] { app->exit(3); });
    return app->run([this](const AppHandle&, const RunEvent& e) { run_events.push_back(e.kind); });
  }
};

TEST(HeadlessApp, RunsSetupThenPageLoadsThenExitEventsLast) {
  Fixture f;
  EXPECT_EQ(f.run_until_idle_then_exit(), 3);
  // The declared pill loads first (queued at build), the dashboard after setup created it;
  // work queued before the loop ends still runs.
  EXPECT_EQ(f.page_loads,
            (std::vector<std::string>{"main:started", "main:finished", "dashboard:started", "dashboard:finished"}));
  // Guards the size() - 2 index below. Other events may come between Ready and the last two.
  ASSERT_GE(f.run_events.size(), 3u);
  EXPECT_EQ(f.run_events.front(), RunEvent::Kind::Ready);
  EXPECT_EQ(f.run_events[f.run_events.size() - 2], RunEvent::Kind::ExitRequested);
  EXPECT_EQ(f.run_events.back(), RunEvent::Kind::Exit);
  EXPECT_TRUE(f.app->get_window("dashboard"));
  EXPECT_FALSE(f.app->post([] {}));  // the loop has ended
}

TEST(HeadlessApp, UnknownCommandIsAnsweredNotFound) {
  Fixture f;
  std::optional<tl::expected<Json, std::string>> answer;
  f.app->invoke(Invocation{"Echo", Json::object(), "main", Responder([&](auto a) { answer = std::move(a); })});
  // The answer is there as soon as invoke returns, with no loop running.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), "Command Echo not found");
  f.app->invoke(Invocation{"echo", Json{{"a", 1}}, "dashboard", Responder([&](auto a) { answer = std::move(a); })});
  // The first star opens the optional, the second the expected inside it.
  EXPECT_EQ(**answer, (Json{{"a", 1}}));
  EXPECT_EQ(f.calls, std::vector<std::string>{"dashboard"});
}

TEST(HeadlessApp, EmitChecksTheNameAndWritesCompactJson) {
  Fixture f;
  EXPECT_TRUE(f.app->emit("deep-link://new-url", Json::array({"velmora-voice://x"})));
  EXPECT_TRUE(f.app->emit_to("main", "a_b:c", Json{{"z", 1}, {"a", json::f32(0.1f)}}));
  // A space, an empty name and a non-ASCII letter are each refused, and the count of two below
  // shows that a refused event does not reach the sink.
  EXPECT_FALSE(f.app->emit("bad name", nullptr));
  EXPECT_FALSE(f.app->emit("", nullptr));
  EXPECT_FALSE(f.app->emit("é", nullptr));
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].payload_json, R"(["velmora-voice://x"])");
  EXPECT_FALSE(f.events[0].target);
  // Keys keep the order they were written in, z before a, and the float is written as 0.1 rather
  // than with the digits it gains as a double.
  EXPECT_EQ(f.events[1].payload_json, R"({"z":1,"a":0.1})");
  EXPECT_EQ(f.events[1].target, "main");
}

TEST(HeadlessApp, ListenersInsideTheProgramHearEventsFirst) {
  Fixture f;
  std::vector<std::string> order;
  // Notes how many events the sink had recorded when the listener ran: 0 means the listener came
  // first. After unlisten only the sink hears the second event.
  auto id = f.app->listen("x", [&](const EventMessage&) { order.push_back("listener:" + std::to_string(f.events.size())); });
  (void)f.app->emit("x", true);
  f.app->unlisten(id);
  (void)f.app->emit("x", false);
  EXPECT_EQ(order, std::vector<std::string>{"listener:0"});
  EXPECT_EQ(f.events.size(), 2u);
}

TEST(HeadlessApp, WindowOperationsAreRecordedInOrder) {
  Fixture f;
  auto pill = f.app->get_window("main");
  ASSERT_TRUE(pill);
  EXPECT_FALSE(*pill->is_visible());
  EXPECT_TRUE(pill->show());
  EXPECT_TRUE(pill->set_frame({-5, 10, 300, 80}));
  EXPECT_TRUE(pill->eval("1+1"));
  EXPECT_TRUE(*pill->is_visible());
  EXPECT_EQ(pill->frame()->x, -5);
  Json record = f.app->record();
  // The create comes from the build, then show, set_frame and eval. The is_visible and frame
  // queries leave no entry.
  ASSERT_EQ(record["ops"].size(), 4u);
  EXPECT_EQ(record["ops"][0], (Json{{"window", "main"}, {"op", "create"}, {"visible", false}}));
  EXPECT_EQ(record["ops"][1], (Json{{"window", "main"}, {"op", "show"}}));
  EXPECT_EQ(record["ops"][2]["frame"], nullptr);  // the frame's fields sit in the op itself
  EXPECT_EQ(record["ops"][2]["width"], 300);
  EXPECT_EQ(record["ops"][3]["script"], "1+1");
  // The windows list shows the present state, while the create entry above keeps the false it was
  // made with.
  EXPECT_EQ(record["windows"][0]["visible"], true);
  WindowDescription again;
  again.label = "main";
  EXPECT_FALSE(f.app->create_window(again));  // labels are unique
}

TEST(HeadlessApp, CloseRequestCanBePreventedElseTheWindowIsDestroyed) {
  Fixture f;
  auto pill = f.app->get_window("main");
  bool keep = true;
  // The handler holds keep by reference, so the test can change its answer later.
  pill->on_window_event([&](const WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::CloseRequested && keep) e.prevent();
  });
  // Joined before the loop runs, so the close is queued ahead of the exit and is refused while
  // keep is still true.
  std::thread([&] { EXPECT_TRUE(pill->close()); }).join();  // from another thread: posted
  EXPECT_EQ(f.run_until_idle_then_exit(), 3);
  EXPECT_TRUE(f.app->get_window("main"));
  keep = false;
  EXPECT_TRUE(pill->close());  // the loop has ended; on this thread the close is not posted
}

TEST(HeadlessApp, ServicesRecordRegistrationsAndRequests) {
  Fixture f;
  ASSERT_TRUE(f.app->services().opener);
  EXPECT_TRUE(f.app->services().opener->open_url("https://example.org", std::nullopt));
  Json rec = f.app->services_record();
  EXPECT_EQ(rec["registered"], (Json::array({"opener", "process"})));
  EXPECT_EQ(rec["ops"][0], (Json{{"service", "opener"}, {"op", "open_url"}, {"url", "https://example.org"}, {"with", nullptr}}));
}

TEST(HeadlessApp, ReloadScriptLoadsThePageAgain) {
  Fixture f;
  auto pill = f.app->get_window("main");
  EXPECT_TRUE(pill->eval("window.location.reload()"));
  f.run_until_idle_then_exit();
  // Three loads with a started and a finished entry each make six.
  EXPECT_EQ(f.page_loads.size(), 6u);  // pill twice, dashboard once
}

}  // namespace
}  // namespace duz::framework::headless
