/*
 * Checks that a Responder gives one answer, whether it is resolved and then rejected or dropped
 * unanswered, and that the not-found text repeats the command's name.
 */
#include <gtest/gtest.h>

#include "framework/invoke.hpp"
#include "util/log.hpp"

namespace duz::framework {
namespace {

TEST(Responder, AnswersExactlyOnce) {
  std::vector<tl::expected<json::Json, std::string>> answers;
  {
    Responder r([&](tl::expected<json::Json, std::string> a) { answers.push_back(std::move(a)); });
    r.resolve(json::Json(1));
    // The first answer stands; this later one is ignored.
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(*answers[0], json::Json(1));
}

TEST(Responder, DroppedUnansweredAnswersWithAnError) {
  log::ScopedLogCapture logs;
  std::vector<tl::expected<json::Json, std::string>> answers;
  {
    Responder r([&](tl::expected<json::Json, std::string> a) { answers.push_back(std::move(a)); });
    Responder moved = std::move(r);  // the moved-from responder answers nothing
  }
  // Both responders are destroyed by now, yet only the one that took over the callback has
  // answered.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].error(), "the command ended without an answer");
  EXPECT_TRUE(logs.contains("a command ended without answering its call", log::Level::Warn));
}

TEST(Invoke, NotFoundTextCarriesTheNameAsSent) {
  EXPECT_EQ(command_not_found("get-config"), "Command get-config not found");
}

}  // namespace
}  // namespace duz::framework
