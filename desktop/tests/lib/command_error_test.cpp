/*
 * Checks how failures become the code and message pair that is serialised as JSON. Hand-made error
 * codes cover the mapping from errno values and the exact message text, and real filesystem calls
 * then confirm that errors produced by the standard library land on the same codes.
 */
#include "lib/command_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

namespace quenda {
namespace {

TEST(CommandError, json_has_code_then_message_only) {
  // The ordered JSON type keeps insertion order, so comparing the dumped text fixes the order of
  // the members as well as their number.
  nlohmann::ordered_json json =
      command_error_json({std::string(error_code::conflict), "O arquivo mudou no disco"});
  EXPECT_EQ(json.dump(), R"({"code":"conflict","message":"O arquivo mudou no disco"})");
}

TEST(CommandError, json_of_a_non_utf8_file_name_still_serialises) {
  // A lone byte 0xFF and a lead byte 0xC3 cut short each become one U+FFFD; the é after stays.
  nlohmann::ordered_json json = command_error_json(
      {std::string(error_code::not_found), "Sem arquivo: /tmp/a\xff\xc3(b\xc3\xa9"});
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(json.dump(), "{\"code\":\"not_found\",\"message\":\"Sem arquivo: /tmp/a" + replacement +
                             replacement + "(b\xc3\xa9\"}");
}

TEST(CommandError, io_failures_map_to_their_kind) {
  struct Case {
    int errno_value;
    std::string_view code;
  };
  // Two errno values share the denied code, and those without a code of their own fall back to io.
  const std::vector<Case> cases{
      {ENOENT, error_code::not_found}, {EACCES, error_code::denied}, {EPERM, error_code::denied},
      {EEXIST, error_code::exists},    {ENOTDIR, error_code::io},    {ENOSPC, error_code::io},
  };
  for (const Case& c : cases) {
    std::error_code error(c.errno_value, std::system_category());
    CommandError made = command_error_from_io("Falha ao ler", error);
    EXPECT_EQ(made.code, c.code) << c.errno_value;
    // The expected text takes the system's wording from the error itself, so the comparison does
    // not depend on the platform's language or phrasing.
    EXPECT_EQ(made.message, "Falha ao ler: " + error.message() + " (os error " + std::to_string(c.errno_value) + ")");
  }
  // The one form for an errno value, and the number after the system's own text.
  EXPECT_EQ(command_error_from_errno("Ler", ENOENT).message, "Ler: " + std::error_code(ENOENT, std::system_category()).message() + " (os error 2)");
  // An error of no operating system keeps its text alone.
  const std::error_code parse = std::make_error_code(std::future_errc::no_state);
  EXPECT_EQ(command_error_from_io("Ler", parse).message, "Ler: " + parse.message());
}

TEST(CommandError, real_filesystem_errors_keep_their_kind) {
  namespace fs = std::filesystem;
  fs::path folder = fs::path(::testing::TempDir()) / "command_error_test";
  // Clears what an interrupted earlier run may have left, since the folder name is fixed and an
  // existing target would change the outcome.
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::error_code error;

  // create_directory makes one level only, so the absent parent makes it fail with a not-found
  // error.
  fs::create_directory(folder / "missing" / "child", error);
  EXPECT_EQ(command_error_from_io("Criar pasta", error).code, error_code::not_found);

  std::ofstream(folder / "source") << "x";
  std::ofstream(folder / "target") << "y";
  // With no copy option an existing target is an error, neither skipped nor overwritten.
  fs::copy_file(folder / "source", folder / "target", fs::copy_options::none, error);
  EXPECT_EQ(command_error_from_io("Copiar", error).code, error_code::exists);

  fs::remove_all(folder);
}

}  // namespace
}  // namespace quenda
