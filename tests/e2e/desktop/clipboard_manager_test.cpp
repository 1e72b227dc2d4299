// What the clipboard owner hands a clipboard manager when the program ends (SAVE_TARGETS),
// against a manager of our own on a private X server: the text, large texts by INCR, the
// secret hint offered with a staged transcript, and nothing asked when there is nothing to
// keep or nobody to keep it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "fake_clipboard_manager.hpp"
#include "target_window.hpp"
#include "desktop/linux/x11_clipboard.hpp"

namespace duz::desktop::x11 {
namespace {

using fakes::FakeClipboardManager;

Connection& conn() { return **thread_connection(); }

bool lists(const std::vector<std::string>& targets, const std::string& name) {
  return std::find(targets.begin(), targets.end(), name) != targets.end();
}

TEST(ClipboardManager, WhatWeOwnIsKeptByTheManagerAfterUs) {
  std::string big;
  for (int i = 0; big.size() < (1u << 20); ++i) big += "linha " + std::to_string(i) + " olá ☕\n";
  struct Case {
    const char* name;
    std::string text;
    bool secret_hint;
  };
  for (const auto& c : {Case{"short text", "ditado olá ☕", false}, Case{"1 MiB by INCR", big, false},
                        Case{"a staged transcript", "texto em trânsito", true}}) {
    SCOPED_TRACE(c.name);
    auto board = X11Clipboard::start(system_clock());
    ASSERT_TRUE(board) << board.error();
    FakeClipboardManager manager;
    ASSERT_TRUE(manager.started());
    ASSERT_TRUE((*board)->write_text(c.text, c.secret_hint, std::nullopt));
    auto t0 = std::chrono::steady_clock::now();
    (*board)->save_to_manager();
    // The owner waits for the manager's answer, which comes after the manager has read the text.
    auto saved = manager.saved();
    ASSERT_TRUE(saved) << "save_to_manager returned before the manager had the text";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(manager.save_requests(), 1);
    EXPECT_EQ(saved->text.size(), c.text.size());
    EXPECT_EQ(saved->text, c.text);
    EXPECT_TRUE(lists(saved->targets, "UTF8_STRING"));
    // A manager that honours the password manager's hint can leave a transcript out of its
    // history; plain text carries no hint.
    EXPECT_EQ(lists(saved->targets, "x-kde-passwordManagerHint"), c.secret_hint);
    // The manager now serves the text itself.
    EXPECT_TRUE(eventually([&] { return xclip_out() == c.text; }, 5000));
  }
}

TEST(ClipboardManager, NothingIsAskedWithoutOurTextOrWithoutAManager) {
  auto board = X11Clipboard::start(system_clock());
  ASSERT_TRUE(board) << board.error();
  {
    // Another program's text is not ours to hand over.
    FakeClipboardManager manager;
    ASSERT_TRUE(manager.started());
    ASSERT_TRUE((*board)->write_text("ours until another copy", false, std::nullopt));
    xclip_in(conn(), "copied elsewhere");
    (*board)->save_to_manager();
    EXPECT_EQ(manager.save_requests(), 0);
  }
  // No manager: the exit is not held up.
  ASSERT_TRUE((*board)->write_text("nobody keeps this", false, std::nullopt));
  auto t0 = std::chrono::steady_clock::now();
  (*board)->save_to_manager();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace duz::desktop::x11
