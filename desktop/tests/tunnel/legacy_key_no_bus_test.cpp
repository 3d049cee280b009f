// Removing the legacy API key where no Secret Service can be reached: the file alone decides.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "tunnel/legacy_key.h"
#include "tunnel_fixture.h"

namespace quenda::tunnel {
namespace {

using namespace testing;

// Fixture for removal with no keyring to ask. SetUp names a session bus socket inside the fresh
// folder that nothing there creates, so a connection to the bus fails, and DISPLAY is cleared with
// it. Each test then sets up what stands at `file`, calls delete_legacy_api_key and checks both
// the outcome and the disk.
class NoBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder.path() / "no-bus").string()).c_str(), 1);
    ::unsetenv("DISPLAY");
  }
  TunnelFolder folder;
  // Built from `folder`, so it has to stay declared after it: members are initialised in
  // declaration order.
  std::filesystem::path file = folder.path() / "headscale-api-key";
};

TEST_F(NoBus, no_keyring_and_no_file_is_success) {
  const Outcome outcome = delete_legacy_api_key(file);
  ASSERT_FALSE(failed(outcome)) << problem_of(outcome).message;
  EXPECT_TRUE(result_of(outcome).is_null());
}

TEST_F(NoBus, no_keyring_and_a_regular_file_removes_the_file) {
  std::ofstream(file) << "hskey";
  EXPECT_FALSE(failed(delete_legacy_api_key(file)));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The link is neither followed nor removed, so the missing keyring decides the outcome and its
// reason is what the caller gets.
TEST_F(NoBus, no_keyring_and_a_link_fails_with_the_keyring_reason_and_keeps_the_link) {
  const auto target = folder.path() / "elsewhere";
  std::ofstream(target) << "keep me";
  std::filesystem::create_symlink(target, file);
  const Outcome outcome = delete_legacy_api_key(file);
  ASSERT_TRUE(failed(outcome));
  EXPECT_EQ(problem_of(outcome).code, "keyring_unavailable");
  EXPECT_FALSE(problem_of(outcome).retryable);
  EXPECT_TRUE(problem_of(outcome).message.starts_with("armazenamento seguro indisponível: ")) << problem_of(outcome).message;
  EXPECT_TRUE(std::filesystem::is_symlink(file));
  EXPECT_EQ(quenda::testing::read_file(target), "keep me");
}

}  // namespace
}  // namespace quenda::tunnel
