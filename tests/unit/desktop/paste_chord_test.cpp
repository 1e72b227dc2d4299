// The paste chord's key events when sending stops part-way: what was pressed is released, the
// error counts what was sent, and the delivery that sent it is uncertain, not failed.
#include <gtest/gtest.h>

#include "desktop/injection.hpp"
#include "fake_desktop.hpp"

namespace duz::desktop {
namespace {

using Keys = std::vector<std::string>;

TEST(PasteChord, APartialChordReleasesWhatItPressedAndStaysUncertain) {
  struct Case {
    int fails_at;  // the event that is not sent (0-based); 4: none
    Keys sent;     // every event handed to the sender, in order, failed ones too
    std::string error;
  };
  const Case cases[] = {
      {0, {"Ctrl+"}, "paste chord: SendInput sent 0/4"},
      {1, {"Ctrl+", "V+", "Ctrl-"}, "paste chord: SendInput sent 1/4"},
      {2, {"Ctrl+", "V+", "V-", "V-", "Ctrl-"}, "paste chord: SendInput sent 2/4"},
      {3, {"Ctrl+", "V+", "V-", "Ctrl-", "Ctrl-"}, "paste chord: SendInput sent 3/4"},
      {4, {"Ctrl+", "V+", "V-", "Ctrl-"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fails_at);
    Keys sent;
    int n = 0;
    auto result = send_paste_keys([&](PasteKey key, bool down) {
      sent.push_back(std::string(key == PasteKey::Ctrl ? "Ctrl" : "V") + (down ? "+" : "-"));
      return n++ != c.fails_at;
    });
    EXPECT_EQ(sent, c.sent);
    if (c.error.empty()) {
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);

    fakes::FakeInjection platform;
    platform.foregrounds = {7};
    platform.chord = result;
    auto outcome = inject_text(platform, "x", core::services::delivery_target::Window{7});
    EXPECT_EQ(outcome.kind, InjectOutcome::Kind::Uncertain);
    EXPECT_EQ(outcome.message, "paste chord failed: " + c.error);
    EXPECT_EQ(platform.calls.all().back(), "schedule_clipboard_restore:x") << "the previous text still comes back";
  }
}

}  // namespace
}  // namespace duz::desktop
