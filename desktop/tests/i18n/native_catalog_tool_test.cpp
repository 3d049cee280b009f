// tools/i18n/native-catalog run for real: the document built into the program is exactly what the
// tool makes of the page's catalogue, and a catalogue whose locales disagree is refused.
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "i18n/catalog.h"

namespace quenda::i18n {
namespace {

// Runs the catalogue tool as a separate process and judges it by its exit code and the file it
// writes. Each test makes a Scratch directory, which is deleted with its contents at the end of
// the scope, and run_tool points the tool at an input catalogue and an output path. The first test
// uses the real page catalogue; the others use write to lay out small ones as
// <locale>/<name>.json. Files are read and written in binary, so comparisons are byte for byte.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const std::filesystem::path& file, std::string_view bytes) {
  // An ofstream does not create missing directories, so the locale folder has to exist first.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

struct Scratch {
  std::filesystem::path path;
  Scratch() {
    char pattern[] = "/tmp/quenda-catalog-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Scratch() { std::filesystem::remove_all(path); }
};

// std::system returns a wait status, not the exit code, so it is decoded here; -1 stands for a
// command that did not exit normally. The single quotes keep paths with spaces in one piece, and
// the tool's error output is dropped.
int run_tool(const std::filesystem::path& catalog, const std::filesystem::path& out) {
  const std::string command = std::string("'") + QUENDA_NODE + "' '" + QUENDA_NATIVE_CATALOG_TOOL + "' --catalog '" +
                              catalog.string() + "' --out '" + out.string() + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NativeCatalogTool, built_in_document_is_the_tools_output_of_the_page_catalogue) {
  Scratch scratch;
  ASSERT_EQ(run_tool(QUENDA_FRONTEND_CATALOG, scratch.path / "native.json"), 0);
  // Any difference counts, even in spacing or key order. A change to the page's native messages
  // therefore fails here until the built-in document is generated again.
  EXPECT_EQ(read(scratch.path / "native.json"), native_catalog_document());
}

TEST(NativeCatalogTool, output_keeps_only_native_keys_sorted_and_is_deterministic) {
  Scratch scratch;
  for (const char* locale : {"pt-BR", "en", "es"}) {
    // native.b is written before native.a so that the order check below can tell sorting from
    // copying.
    write(scratch.path / "in" / locale / "native.json", R"({"native.b": "B {name}", "native.a": "A"})");
    write(scratch.path / "in" / locale / "other.json", R"({"desktop.x": "X"})");
  }
  ASSERT_EQ(run_tool(scratch.path / "in", scratch.path / "one.json"), 0);
  ASSERT_EQ(run_tool(scratch.path / "in", scratch.path / "two.json"), 0);
  const std::string one = read(scratch.path / "one.json");
  EXPECT_EQ(one, read(scratch.path / "two.json"));
  // 76 is the length of the three expected lines, newlines included: 2 + 46 + 28.
  EXPECT_EQ(one.substr(0, 76),
            "{\n  \"generatedBy\": \"tools/i18n/native-catalog\",\n  \"defaultLocale\": \"pt-BR\",\n");
  EXPECT_TRUE(one.ends_with("}\n"));
  EXPECT_EQ(one.find("desktop.x"), std::string::npos);
  EXPECT_LT(one.find("native.a"), one.find("native.b"));
}

TEST(NativeCatalogTool, disagreeing_locales_are_refused) {
  struct Case {
    const char* name;
    const char* en;
  };
  // Only the English file varies; pt-BR and es always agree, so each refusal comes from the
  // English text. In the second case the keys match and only {count} against {name} differs.
  for (const Case c : {Case{"missing key", R"({"native.a": "A"})"},
                       Case{"other placeholder", R"({"native.a": "A", "native.b": "B {count}"})"},
                       Case{"extra key", R"({"native.a": "A", "native.b": "B {name}", "native.c": "C"})"},
                       Case{"text not a string", R"({"native.a": 1, "native.b": "B {name}"})"},
                       Case{"not JSON", R"({"native.a": )"}}) {
    Scratch scratch;
    write(scratch.path / "in" / "pt-BR" / "native.json", R"({"native.a": "A", "native.b": "B {name}"})");
    write(scratch.path / "in" / "es" / "native.json", R"({"native.a": "A", "native.b": "B {name}"})");
    write(scratch.path / "in" / "en" / "native.json", c.en);
    EXPECT_EQ(run_tool(scratch.path / "in", scratch.path / "out.json"), 1) << c.name;
    // A refusal must also leave no output file behind, not even a partial one.
    EXPECT_FALSE(std::filesystem::exists(scratch.path / "out.json")) << c.name;
  }
}

}  // namespace
}  // namespace quenda::i18n
