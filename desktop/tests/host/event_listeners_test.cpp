// Listeners of the application's events inside the program: who hears what, in which form, and
// that a listener may change the listeners while it is being called.
#include "host/event_listeners.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host {
namespace {

TEST(EventListeners, each_listener_hears_its_own_event_as_the_pages_get_it_until_removed) {
  EventListeners listeners;
  std::vector<std::string> heard;
  const auto first = listeners.add("pty://view", [&](std::string_view payload) { heard.push_back("1 " + std::string(payload)); });
  listeners.add("pty://view", [&](std::string_view payload) { heard.push_back("2 " + std::string(payload)); });
  listeners.add("pty://exit", [&](std::string_view payload) { heard.push_back("exit " + std::string(payload)); });
  EXPECT_NE(first, 0u);

  listeners.notify("pty://view", Json{{"b", "caf\xC3\xA9"}, {"a", std::string("\xFF")}});
  // Keys keep the order they were written in; invalid UTF-8 becomes U+FFFD.
  EXPECT_EQ(heard, (std::vector<std::string>{R"(1 {"b":"café","a":"�"})", R"(2 {"b":"café","a":"�"})"}));

  heard.clear();
  listeners.remove(first);
  listeners.remove(999);  // unknown: nothing changes
  listeners.notify("pty://view", Json(7));
  listeners.notify("browser://exit", Json(nullptr));
  EXPECT_EQ(heard, (std::vector<std::string>{"2 7"}));
}

TEST(EventListeners, a_listener_may_remove_itself_and_add_others_while_called) {
  EventListeners listeners;
  int calls = 0;
  std::uint64_t self = 0;
  self = listeners.add("e", [&](std::string_view) {
    ++calls;
    listeners.remove(self);
    listeners.add("e", [&](std::string_view) { calls += 10; });
  });
  listeners.notify("e", Json::object());
  EXPECT_EQ(calls, 1);
  listeners.notify("e", Json::object());
  EXPECT_EQ(calls, 11);
}

}  // namespace
}  // namespace host
