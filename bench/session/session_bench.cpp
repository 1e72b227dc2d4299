// One push-to-talk dictation's commit on the real core: the session start and stop of
// src/core/session, the real transcription client on a connection the first session opened,
// and a loopback provider fake. The audio side is the core's fake audio thread, which hands the
// session a 5 s utterance when it receives Stop, as the capture engine does at a key release.
//
//   stop_to_first_byte: from the call of stop_and_commit (the key release) to the first byte
//     of the upload at the provider: the claim, Stop, the utterance handed over, the task
//     receiving it, WAV encoding, the multipart body and the send on the warm connection.
//   text_to_delivery: from "transcription:final" (the session text is ready in the task) to
//     the delivery job's call (`inject_text`, on a fake desktop whose focused text field the
//     speculative probe found): the completion send, the commit's wake-up, its record updates,
//     the delivery gate, the route and the job's start on the blocking pool. Should no job run
//     (`delivery_job=0`), the end point is the history insert that follows delivery.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include <benchmark/benchmark.h>

#include "core/app_state.hpp"
#include "core/run.hpp"
#include "core/session_control.hpp"
#include "core/setup.hpp"
#include "core/shared_records.hpp"
#include "fake_neighbours.hpp"
#include "fakes/peers/providers.hpp"
#include "framework/headless/headless_app.hpp"
#include "util/log.hpp"
#include "wiring/wiring.hpp"

namespace {

using namespace duz;
using Clock = std::chrono::steady_clock;

struct Stamps {
  std::mutex mutex;
  std::optional<Clock::time_point> final_text;
  std::optional<Clock::time_point> delivery;
  bool delivered_by_job = false;
};

struct World {
  core::fakes::FakeNeighbours fakes;
  fakes::FakeProvider provider;
  std::shared_ptr<framework::headless::HeadlessApp> app;
  std::shared_ptr<Stamps> stamps = std::make_shared<Stamps>();

  World() {
    fakes.audio->serve_commands = true;
    fakes.audio->utterances_at_stop = {core::services::Utterance(5 * 16000, 0.05f)};
    fakes.settings->token = std::optional<std::string>{};
    fakes.settings->provider_key = std::string("sk-bench");
    fakes.settings->provider_endpoint = provider.endpoint();
    fakes.settings->config = json::Json{{"language", "en"}};
    fakes.settings->on_insert = [s = stamps] {
      std::lock_guard lock(s->mutex);
      if (!s->delivery) s->delivery = Clock::now();
    };
    // A text field has the focus, so that the commit's delivery runs its job.
    fakes.desktop->script([](core::fakes::FocusScript& focus) {
      constexpr core::services::WindowHandle kEditor = 0x1001;
      focus.reports = {core::services::ProbeReport{true, kEditor, core::services::TextTarget{kEditor, 1, 2, "Editor"},
                                                   false}};
      focus.foreground = kEditor;
    });
    fakes.desktop->on_inject = [s = stamps](const std::string&) {
      std::lock_guard lock(s->mutex);
      s->delivery = Clock::now();
      s->delivered_by_job = true;
    };

    core::RunOptions options;
    options.neighbours = fakes.neighbours();
    options.install_logger = false;
    core::commands::CommandBodies bodies;
    wiring::wire_transcription(options, bodies);  // the real transcription client
    auto builder = core::configure_application(options);
    auto context = *options.neighbours.frontend->build_app_context({});
    framework::headless::HeadlessOptions host;
    host.auto_page_load = false;
    app = *framework::headless::HeadlessApp::build(std::move(builder), std::move(context), host);
    app->add_event_sink([s = stamps](const framework::EventMessage& m) {
      if (m.name != "transcription:final") return;
      std::lock_guard lock(s->mutex);
      s->final_text = Clock::now();
    });
    (void)core::setup(app);
    app->state<core::AuthGateState>()->authenticated.store(true);
  }

  struct Figures {
    double stop_to_first_byte = 0;
    double text_to_delivery = 0;
  };

  // One session: start, stop, wait for its commit.
  std::optional<Figures> session() {
    {
      std::lock_guard lock(stamps->mutex);
      stamps->final_text.reset();
      stamps->delivery.reset();
    }
    provider.peer().clear_requests();
    const std::size_t starts = fakes.audio->starts();
    if (!core::start_recording_with_mode(app, false, core::RecordingTrigger::Shortcut)) return std::nullopt;
    if (!fakes.audio->wait_for_starts(starts + 1)) return std::nullopt;
    const auto released = Clock::now();
    auto text = core::stop_and_commit(app);
    auto requests = provider.peer().requests();
    if (!text || text->empty() || requests.empty()) return std::nullopt;
    std::lock_guard lock(stamps->mutex);
    if (!stamps->final_text || !stamps->delivery) return std::nullopt;
    Figures f;
    f.stop_to_first_byte = std::chrono::duration<double>(requests.front().arrived_at - released).count();
    f.text_to_delivery = std::chrono::duration<double>(*stamps->delivery - *stamps->final_text).count();
    return f;
  }
};

World& world() {
  static World* w = [] {
    auto* made = new World();
    (void)made->session();  // opens the connection the measured sessions reuse
    return made;
  }();
  return *w;
}

// Each iteration is one whole session; the figure is the part `Figure` picks.
template <double World::Figures::*Figure>
void run_sessions(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto figures = w.session();
    if (!figures) {
      state.SkipWithError("the session did not reach the provider or did not commit");
      return;
    }
    state.SetIterationTime((*figures).*Figure);
  }
  state.counters["connections"] = static_cast<double>(w.provider.peer().accepted_connections());
  state.counters["delivery_job"] = w.stamps->delivered_by_job ? 1 : 0;
}

void BM_StopToFirstRequestByte(benchmark::State& state) { run_sessions<&World::Figures::stop_to_first_byte>(state); }
void BM_TextReadyToDelivery(benchmark::State& state) { run_sessions<&World::Figures::text_to_delivery>(state); }

BENCHMARK(BM_StopToFirstRequestByte)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_TextReadyToDelivery)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
