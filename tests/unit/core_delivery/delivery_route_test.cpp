// The delivery step of a commit: the route table over probe reports, and the choice between
// the speculative report and a probe in series, down to the delivery job it asks for.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/delivery_route.hpp"
#include "core_fixture.hpp"
#include "util/log.hpp"

namespace duz::core::testing {
namespace {

using namespace std::chrono_literals;
using services::DeliveryError;
using services::InjectOutcome;
using services::ProbeReport;
using services::TextTarget;
using services::WindowHandle;

// Checks delivery at two levels: the route chosen from hand-built probe reports, and the whole
// step from the speculative probe to the injection that the fake desktop records. Table rows
// script the desktop's answers; DeliveryFixture::deliver then runs the step on a second thread
// while the calling thread moves the fake clock. The assertions read the recorded injections, the
// captured log lines and the result. The script has to be in place before deliver is called,
// because deliver begins by starting the speculative probe.
constexpr WindowHandle kDashboard = 0x500;
constexpr WindowHandle kPill = 0x600;
constexpr WindowHandle kEditor = 0x1001;
constexpr WindowHandle kBrowser = 0x1002;
constexpr WindowHandle kDesktop = 0x1003;

const OwnWindows kOwn{kDashboard, kPill};
// Shares its window handle with reports that find a field in kEditor, so only the prefix that
// describe adds tells "start:4097" from "window:4097".
const TextTarget kStart{kEditor, 11, 22, "Document"};

TextTarget field_in(WindowHandle hwnd) { return TextTarget{hwnd, 11, 22, "Text field"}; }

// The parameters come in another order than the fields of ProbeReport: foreground first here,
// accepts first there. The defaults stand for no field found and a start window that is gone.
ProbeReport report(std::optional<WindowHandle> foreground, bool accepts, std::optional<TextTarget> target = std::nullopt,
                   bool start_alive = false) {
  return ProbeReport{accepts, foreground, std::move(target), start_alive};
}

// "window:<hwnd>", "start:<hwnd>", "foreground" or "none".
std::string describe(const std::optional<services::DeliveryTarget>& destination) {
  namespace to = services::delivery_target;
  // A missing destination is a result of its own: it goes with ShowTip, but also with
  // RefocusStartTarget when no start target was taken.
  if (!destination) return "none";
  if (auto* w = std::get_if<to::Window>(&*destination)) return "window:" + std::to_string(w->hwnd);
  if (auto* s = std::get_if<to::StartTarget>(&*destination)) return "start:" + std::to_string(s->target.hwnd);
  // Reached by elimination, so an alternative added to the variant later would read as
  // "foreground" too until it gets its own branch.
  return "foreground";
}

std::string window(WindowHandle hwnd) { return "window:" + std::to_string(hwnd); }

TEST(RouteTable, EveryRowInOrder) {
  struct Row {
    const char* name;
    ProbeReport report;
    std::optional<TextTarget> start;
    Delivery route;
    std::string destination;
  };
  // The rows pin the precedence. The second meets several conditions at once (field found, pill in
  // front, start window alive) and still expects AtCaret, so the field is looked at before our own
  // windows. With our window in front, the alive flag picks between refocusing and the tip, while
  // the destination is filled from the start target; that is why a row can expect
  // RefocusStartTarget with "none".
  const Row rows[] = {
      {"focused control", report(kBrowser, true, field_in(kEditor)), kStart, Delivery::AtCaret, window(kEditor)},
      {"focused control wins over our window in front", report(kPill, true, field_in(kEditor), true), kStart,
       Delivery::AtCaret, window(kEditor)},
      {"foreground of another program", report(kBrowser, true), kStart, Delivery::IntoForeground, window(kBrowser)},
      {"pill in front, start target alive", report(kPill, true, std::nullopt, true), kStart,
       Delivery::RefocusStartTarget, "start:" + std::to_string(kEditor)},
      {"dashboard in front, start target alive", report(kDashboard, true, std::nullopt, true), kStart,
       Delivery::RefocusStartTarget, "start:" + std::to_string(kEditor)},
      {"our window in front, no start target taken", report(kPill, true, std::nullopt, true), std::nullopt,
       Delivery::RefocusStartTarget, "none"},
      {"our window in front, start target gone", report(kPill, true, std::nullopt, false), kStart, Delivery::ShowTip,
       "none"},
      {"desktop in front", report(kDesktop, false), kStart, Delivery::ShowTip, "none"},
      {"no foreground", report(std::nullopt, false), kStart, Delivery::ShowTip, "none"},
  };
  for (const auto& row : rows) {
    // The start target is passed beside the report because the report only says whether its window
    // is alive, not which one it is.
    Route route = choose_route(row.report, kOwn, row.start);
    EXPECT_EQ(delivery_name(route.route), delivery_name(row.route)) << row.name;
    EXPECT_EQ(describe(route.destination), row.destination) << row.name;
  }
}

TEST(RouteTable, AnAbsentOwnWindowMatchesNothing) {
  const OwnWindows no_dashboard{std::nullopt, kPill};
  // Both sides are empty here, and two empty optionals compare equal. Without a guard in contains,
  // a report with no foreground would count as having our dashboard in front.
  EXPECT_FALSE(no_dashboard.contains(std::nullopt));
  EXPECT_FALSE(no_dashboard.contains(kDashboard));
  EXPECT_TRUE(no_dashboard.contains(kPill));
}

// A core without setup (no poller), with the fake desktop scripted per row.
struct DeliveryFixture {
  CoreFixture f{false};

  // Runs the delivery step on its own thread, moving the fake clock through the 30 ms pause.
  DeliveryResult deliver(std::optional<TextTarget> start, const std::string& text = "olá mundo") {
    auto speculative = start_speculative_probe(f.app, kOwn, start);
    // The probe's handle is moved into the closure and out again into the call, which is why the
    // lambda is mutable. The rest is captured by reference, which holds because this function
    // waits for the thread before it returns.
    auto done = std::async(std::launch::async, [&, speculative = std::move(speculative)]() mutable {
      return deliver_session_text(f.app, std::move(speculative), kOwn, start, text);
    });
    // The 1 ms wait is real time and only paces the loop. The fake clock moves only while
    // something sleeps on it; moved at other times, the 30 ms could fall inside a timed probe and
    // end up in probe_ms.
    while (done.wait_for(1ms) != std::future_status::ready) {
      if (f.clock->sleepers() > 0) f.clock->advance(30ms);
    }
    // Also rethrows an exception from the delivery thread, so it surfaces in the test that called
    // deliver.
    return done.get();
  }
};

TEST(DeliverSessionText, ReusesTheSpeculativeReportOrProbesAgainInSeries) {
  struct Row {
    const char* name;
    // An empty entry makes that probe job fail instead of answering.
    std::vector<std::optional<ProbeReport>> reports;  // speculative, then series
    // Compared with the foreground in the speculative report; a difference makes that report stale
    // and calls for the series probe.
    std::optional<WindowHandle> foreground_now;
    std::optional<TextTarget> start;
    const char* reprobe_reason;  // null: the speculative report was used
    std::string destination;
    DeliveryOutcome::Kind outcome;
  };
  // In the first row the report says 0x1001 and so does the desktop, so one probe is enough. In
  // the second the desktop has gone on to 0x1002, and the second report decides. No foreground
  // followed by 0x1002 counts as a move as well, while no foreground both times counts as
  // unchanged.
  const Row rows[] = {
      {"focus stayed: speculative report used",
       {report(kEditor, true, field_in(kEditor))}, kEditor, kStart, nullptr, window(kEditor),
       DeliveryOutcome::Kind::Delivered},
      {"focus moved during transcription: pasted into the new window",
       {report(kEditor, true, field_in(kEditor)), report(kBrowser, true, field_in(kBrowser))}, kBrowser, kStart,
       "foreground moved during transcription", window(kBrowser), DeliveryOutcome::Kind::Delivered},
      {"a foreground appeared: probed again",
       {report(std::nullopt, false), report(kBrowser, true)}, kBrowser, kStart,
       "foreground moved during transcription", window(kBrowser), DeliveryOutcome::Kind::Delivered},
      {"our window in front with a live start target: refocused and pasted",
       {report(kPill, true, std::nullopt, true)}, kPill, kStart, nullptr, "start:" + std::to_string(kEditor),
       DeliveryOutcome::Kind::Delivered},
      {"desktop in front: the tip",
       {report(kDesktop, false)}, kDesktop, kStart, nullptr, "none", DeliveryOutcome::Kind::Refused},
      {"no foreground before or after: the report is reused and gives the tip",
       {report(std::nullopt, false)}, std::nullopt, std::nullopt, nullptr, "none", DeliveryOutcome::Kind::Refused},
      {"speculative job failed: probed in series",
       {std::nullopt, report(kBrowser, true, field_in(kBrowser))}, kBrowser, kStart, "speculative probe unavailable",
       window(kBrowser), DeliveryOutcome::Kind::Delivered},
      {"both jobs failed: no route, the tip",
       {std::nullopt, std::nullopt}, kBrowser, kStart, "speculative probe unavailable", "none",
       DeliveryOutcome::Kind::Refused},
  };
  // A new fixture for each row, so that injections, probe counts and the clock start afresh.
  for (const auto& row : rows) {
    DeliveryFixture d;
    log::ScopedLogCapture logs;
    auto clock = d.f.clock;
    d.f.fakes.desktop->script([&](fakes::FocusScript& s) {
      s.reports = row.reports;
      s.foreground = row.foreground_now;
      // Each probe costs 7 ms of fake time, the speculative one included. A probe_ms of 7
      // therefore means the series probe alone; 14 would count both probes, and 37 would add the
      // pause. The clock is captured by value because the hook runs after this lambda has
      // returned.
      s.during_probe = [clock] { clock->advance(7ms); };
    });
    DeliveryResult result = d.deliver(row.start);

    const auto injections = d.f.fakes.desktop->injections();
    if (row.destination == "none") {
      EXPECT_TRUE(injections.empty()) << row.name;
      // ASSERT, since the next line reads through the optional. A failure here leaves the whole
      // test, so the remaining rows are not run.
      ASSERT_TRUE(result.outcome.refusal) << row.name;
      EXPECT_EQ(result.outcome.refusal->kind, DeliveryError::Kind::NoSafeDestination) << row.name;
      EXPECT_TRUE(logs.contains("inject: no safe destination — showing paste-last tip", log::Level::Debug)) << row.name;
    } else {
      // Guards the indexing below, and also catches a text that was delivered twice.
      ASSERT_EQ(injections.size(), 1u) << row.name;
      EXPECT_EQ(describe(injections[0].target), row.destination) << row.name;
      EXPECT_EQ(injections[0].text, "olá mundo") << row.name;
    }
    EXPECT_EQ(result.outcome.kind, row.outcome) << row.name;
    if (row.reprobe_reason) {
      EXPECT_TRUE(logs.contains(std::string("inject: ") + row.reprobe_reason + " — re-probing in series",
                                log::Level::Debug))
          << row.name;
      EXPECT_EQ(result.probe_ms, 7u) << row.name;  // the series probe alone, not the pause
      // Failed jobs are counted too: the row in which both fail expects two as well.
      EXPECT_EQ(d.f.fakes.desktop->log.count("probe_target_blocking"), 2u) << row.name;
    } else {
      EXPECT_FALSE(logs.contains("re-probing in series")) << row.name;
      // The speculative probe moved the clock by 7 ms, but a reused report adds no waiting of its
      // own, so nothing is counted.
      EXPECT_EQ(result.probe_ms, 0u) << row.name;
      EXPECT_EQ(d.f.fakes.desktop->log.count("probe_target_blocking"), 1u) << row.name;
    }
  }
}

TEST(DeliverSessionText, ASeriesProbeThatFailsIsLoggedAndGivesNoRoute) {
  DeliveryFixture d;
  log::ScopedLogCapture logs;
  // The first empty entry forces the series probe and the second makes that one fail, which leaves
  // no report to choose a route from.
  d.f.fakes.desktop->script([](fakes::FocusScript& s) { s.reports = {std::nullopt, std::nullopt}; });
  (void)d.deliver(kStart);
  EXPECT_TRUE(logs.contains("inject: probe task panicked (probe job failed on purpose)", log::Level::Warn));
  EXPECT_FALSE(logs.contains("inject route:"));
}

TEST(DeliverSessionText, TheRouteIsLoggedAndTheStartTargetReachesBothProbes) {
  DeliveryFixture d;
  log::ScopedLogCapture logs;
  d.f.fakes.desktop->script([](fakes::FocusScript& s) {
    // The first report has the editor in front and the desktop now answers with the pill, so a
    // second probe is forced and both calls can be inspected. The second report, our window in
    // front with a live start window, gives the refocus route.
    s.reports = {report(kEditor, true), report(kPill, true, std::nullopt, true)};
    s.foreground = kPill;
  });
  auto result = d.deliver(kStart);
  EXPECT_EQ(result.outcome.kind, DeliveryOutcome::Kind::Delivered);
  EXPECT_TRUE(logs.contains("inject route: RefocusStartTarget", log::Level::Debug));
  auto probed = d.f.fakes.desktop->probed_start_targets();
  ASSERT_EQ(probed.size(), 2u);
  EXPECT_EQ(probed[0], kStart);
  EXPECT_EQ(probed[1], kStart);
}

// The speculative report matches the foreground in each row, so the way to the delivery job is the
// same and only the job's end varies.
TEST(DeliverSessionText, TheDeliveryJobsEndsAreTold) {
  struct Row {
    const char* name;
    InjectOutcome job;
    bool job_throws;
    DeliveryOutcome::Kind outcome;
    // Empty for a refusal: the reason held in the job's DeliveryError is not copied here.
    std::string message;
  };
  // A job that throws ends as Uncertain and not as Refused, because the exception does not tell
  // whether the text had already reached the window.
  const Row rows[] = {
      {"refused by the job",
       InjectOutcome{InjectOutcome::Kind::Refused, DeliveryError{DeliveryError::Kind::Unsafe, "no window holds the foreground"}, {}},
       false, DeliveryOutcome::Kind::Refused, ""},
      {"chord failed", InjectOutcome{InjectOutcome::Kind::Uncertain, std::nullopt, "paste chord failed: x"}, false,
       DeliveryOutcome::Kind::Uncertain, "paste chord failed: x"},
      {"job threw", InjectOutcome{}, true, DeliveryOutcome::Kind::Uncertain,
       "Injection task panicked: delivery job failed on purpose"},
  };
  for (const auto& row : rows) {
    DeliveryFixture d;
    log::ScopedLogCapture logs;
    d.f.fakes.desktop->script([&](fakes::FocusScript& s) {
      s.reports = {report(kEditor, true, field_in(kEditor))};
      s.foreground = kEditor;
      s.inject_outcome = row.job;
      s.inject_throws = row.job_throws;
    });
    auto result = d.deliver(kStart);
    EXPECT_EQ(result.outcome.kind, row.outcome) << row.name;
    EXPECT_EQ(result.outcome.message, row.message) << row.name;
    if (row.job_throws) {
      EXPECT_TRUE(logs.contains("inject failed, outcome uncertain: Injection task panicked: delivery job failed on purpose",
                                log::Level::Warn));
    }
  }
}

TEST(Confirmation, PlaysThroughTheSoundNeighbour) {
  CoreFixture f{false};
  play_delivery_confirmation(f.app);
  play_delivery_confirmation(f.app);
  // Two calls, two plays: a repeated confirmation is not swallowed.
  EXPECT_EQ(f.fakes.sound->plays(), 2);
}

}  // namespace
}  // namespace duz::core::testing
