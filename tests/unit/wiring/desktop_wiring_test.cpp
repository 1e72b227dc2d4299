// The program's desktop service where no X display can be reached (DISPLAY unset: the headless
// host of the tests, a session without X). The window side is the same as on a desktop; the
// input side has nothing to listen to and nothing to type into.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "settings_fixture.hpp"
#include "wiring/wiring.hpp"

namespace duz::wiring {
namespace {

using namespace std::chrono_literals;
namespace services = core::services;

constexpr const char* kNoDisplay = "no X display (DISPLAY is not set)";

std::shared_ptr<services::DesktopService> desktop_without_a_display() {
  settings::testing::ScopedEnv no_display("DISPLAY", nullptr);
  core::RunOptions options;
  auto bodies = core::commands::default_command_bodies();
  wire_desktop(options, bodies);
  return options.neighbours.desktop;
}

TEST(DesktopWithoutADisplay, HotkeysRegisterAndThePasteLastThreadsEndAtOnce) {
  auto desktop = desktop_without_a_display();
  ASSERT_TRUE(desktop);
  // Nothing listens for chords, and that is no failure: setup goes on with everything else.
  for (const char* mode : {"ptt", "vad", "toggle"}) {
    EXPECT_TRUE(desktop->register_hotkey(nullptr, "Ctrl+Win", mode).has_value()) << mode;
  }
  EXPECT_EQ(desktop->effective_hotkey("Ctrl+Win", "ptt"), "Ctrl+Win");

  // Both threads return while the other end of their channel is still open.
  auto [tx, rx] = channel<services::PasteLastSignal>();
  auto bridge = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
    desktop->paste_last_bridge_thread(std::move(rx), nullptr);
  });
  auto [hook_tx, hook_rx] = channel<services::PasteLastSignal>();
  auto hook = std::async(std::launch::async, [&, hook_tx = std::move(hook_tx)]() mutable {
    desktop->paste_last_hook_thread(std::move(hook_tx));
  });
  EXPECT_EQ(bridge.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(hook.wait_for(5s), std::future_status::ready);
}

TEST(DesktopWithoutADisplay, ProbesFindNothingAndDeliveryIsRefusedWithTheReason) {
  auto desktop = desktop_without_a_display();
  ASSERT_TRUE(desktop);
  for (std::optional<services::WindowHandle> pill : {std::optional<services::WindowHandle>{}, std::optional<services::WindowHandle>{42}}) {
    auto probed = desktop->probe_text_target(pill);
    ASSERT_FALSE(probed.has_value());
    EXPECT_EQ(probed.error(), kNoDisplay);
    auto polled = desktop->poll_text_target(pill);
    ASSERT_FALSE(polled.has_value());
    EXPECT_EQ(polled.error(), kNoDisplay);
  }
  EXPECT_EQ(desktop->foreground_window(), std::nullopt);
  EXPECT_FALSE(desktop->window_info(42).has_value());

  services::TextTarget start{42, 1, 2, "entry"};
  auto report = desktop->probe_target_blocking(std::nullopt, {}, {}, start);
  EXPECT_FALSE(report.foreground_accepts_text);
  EXPECT_EQ(report.foreground, std::nullopt);
  EXPECT_EQ(report.target, std::nullopt);
  EXPECT_FALSE(report.start_target_alive) << "no window is alive where there is no display";

  const services::DeliveryTarget targets[] = {services::delivery_target::Window{42},
                                              services::delivery_target::StartTarget{start},
                                              services::delivery_target::Foreground{}};
  for (const auto& target : targets) {
    auto outcome = desktop->inject_text("hello", target);
    EXPECT_EQ(outcome.kind, services::InjectOutcome::Kind::Refused) << target.index();
    ASSERT_TRUE(outcome.refusal) << target.index();
    EXPECT_EQ(outcome.refusal->kind, services::DeliveryError::Kind::Unsafe);
    EXPECT_EQ(outcome.refusal->text(), kNoDisplay);
  }
}

}  // namespace
}  // namespace duz::wiring
