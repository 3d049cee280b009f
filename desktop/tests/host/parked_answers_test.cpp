// The answers kept for the page to fetch: each is fetched once, by the window it was made for, at
// an address no one can guess.
#include "host/parked_answers.h"

#include <gtest/gtest.h>

namespace {

TEST(ParkedAnswers, an_answer_is_fetched_once_by_its_own_window) {
  host::ParkedAnswers parked;
  const std::string path = parked.park("main", "application/json", host::Bytes{'4', '2'});
  ASSERT_TRUE(path.starts_with(host::kParkedAnswerPrefix));
  EXPECT_EQ(path.size(), host::kParkedAnswerPrefix.size() + 32) << "128 random bits";
  EXPECT_NE(parked.park("main", "application/json", {}), path) << "every answer has its own address";

  EXPECT_FALSE(parked.take(path, "other")) << "another window's page gets nothing";
  EXPECT_FALSE(parked.take(std::string(host::kParkedAnswerPrefix) + "00", "main"));
  EXPECT_FALSE(parked.take("/index.html", "main"));
  const std::optional<host::ParkedAnswers::Parked> answer = parked.take(path, "main");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->content_type, "application/json");
  EXPECT_EQ(answer->body, (host::Bytes{'4', '2'}));
  EXPECT_FALSE(parked.take(path, "main")) << "a second fetch gets nothing";
}

}  // namespace
