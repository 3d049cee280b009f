// Linked with a page store built from a page folder that has no index.html.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/context.h"

namespace quenda::appconfig {
namespace {

TEST(GeneratedContext, store_without_main_page_accepted) {
  try {
    generated_context();
    FAIL() << "a store without the main window's page was accepted";
  } catch (const std::runtime_error& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("/index.html"), std::string::npos) << message;
    EXPECT_NE(message.find("main"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace quenda::appconfig
