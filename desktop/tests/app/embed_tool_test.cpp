// Runs the built embed-pages tool on page folders made here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "support.h"

namespace quenda::appconfig {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

// The build has to define EMBED_PAGES_TOOL as the path of the built tool.
const fs::path tool = EMBED_PAGES_TOOL;
// Everything a successful run leaves in the output folder. The count of 5 in
// failed_pack_damages_previous_store has to follow this list.
const char* const outputs[] = {"pages.bin", "pages.S", "pages.cpp", "host-script.js", "inputs.sha256"};

// A page folder the tool accepts. Cases that start from it and add one fault can blame a refusal
// on that fault.
void make_page(const fs::path& dist) {
  write_file(dist / "index.html", "<!doctype html><title>Quenda</title>\n");
  write_file(dist / "mobile.html", "<!doctype html><title>Quenda</title>\n");
  write_file(dist / "assets" / "main-a1b2c3d4.js", "console.log('main');\n");
  write_file(dist / "assets" / "main-e5f6g7h8.css", "body { margin: 0 }\n");
}

// One temporary folder with the inputs and the output place of a run. `temp` has to stay the first
// member, since the paths after it are built from it and members are initialised in order. Only
// the host script exists at the start; each test makes `dist` itself.
struct Scene {
  TempDir temp;
  fs::path dist = temp.path() / "dist";
  fs::path host_script = temp.path() / "host.js";
  fs::path out = temp.path() / "out";

  Scene() { write_file(host_script, "void 0;\n"); }
  RunResult pack(const fs::path& into) const {
    return run(tool, {"--dist", dist.string(), "--host-script", host_script.string(), "--out", into.string(),
                      "--symbol", "test_pages"},
               temp.path());
  }
  RunResult pack() const { return pack(out); }
};

// Putting a new file in place of an old one gives the name another inode, which is how a rewrite
// shows even when the content is the same. Answers 0 when the file cannot be examined.
ino_t inode_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Each case must fail, name the culprit in the error output and leave nothing in the output
// folder. The refusals cover links, pipes, folders other than a flat "assets", and missing or
// empty inputs.
TEST(EmbedPages, unusable_page_folder_packed) {
  struct Case {
    const char* fault;
    std::function<void(const Scene&)> make;
    std::string named;  // what the error must name
  };
  const Case cases[] = {
      {"symbolic link to a page",
       [](const Scene& s) {
         make_page(s.dist);
         // The target is a good page in the same folder, so it is the link itself that has to be
         // refused.
         fs::create_symlink(s.dist / "index.html", s.dist / "other.html");
       },
       "other.html"},
      {"symbolic link among the assets",
       [](const Scene& s) {
         make_page(s.dist);
         // The name is shaped like that of a built asset, so the name gives no ground for refusal.
         fs::create_symlink("/etc/passwd", s.dist / "assets" / "passwd-00000000.js");
       },
       "passwd-00000000.js"},
      {"assets folder is a symbolic link",
       [](const Scene& s) {
         // make_page is not used here: it would create a real "assets" folder, and the link could
         // not take that name.
         write_file(s.dist / "index.html", "x");
         write_file(s.temp.path() / "elsewhere" / "main-a1b2c3d4.js", "x");
         fs::create_directory_symlink(s.temp.path() / "elsewhere", s.dist / "assets");
       },
       "assets"},
      {"folder inside assets",
       [](const Scene& s) {
         make_page(s.dist);
         write_file(s.dist / "assets" / "fonts" / "mono.woff2", "x");
       },
       "fonts"},
      {"folder other than assets",
       [](const Scene& s) {
         make_page(s.dist);
         write_file(s.dist / "static" / "logo.png", "x");
       },
       "static"},
      {"named pipe",
       [](const Scene& s) {
         make_page(s.dist);
         // Opening a pipe that has no writer blocks a plain read, so the tool has to look at the
         // file's type first. A failed ASSERT leaves only this lambda, not the whole test.
         ASSERT_EQ(::mkfifo((s.dist / "pipe.js").c_str(), 0600), 0);
       },
       "pipe.js"},
      {"empty folder", [](const Scene& s) { fs::create_directories(s.dist); }, "dist"},
      {"only an empty assets folder", [](const Scene& s) { fs::create_directories(s.dist / "assets"); }, "dist"},
      {"no folder at all", [](const Scene&) {}, "dist"},
      {"no host script",
       [](const Scene& s) {
         make_page(s.dist);
         // The scene's constructor wrote the script, so it has to be taken away again.
         fs::remove(s.host_script);
       },
       "host.js"},
      {"empty host script",
       [](const Scene& s) {
         make_page(s.dist);
         write_file(s.host_script, "");
       },
       "host.js"},
  };
  for (const auto& c : cases) {
    // A new scene for each case, so no files carry over from the one before.
    Scene scene;
    c.make(scene);
    const RunResult result = scene.pack();
    EXPECT_NE(result.exit_status, 0) << c.fault;
    EXPECT_NE(result.err.find(c.named), std::string::npos) << c.fault << ": " << result.err;
    // The output folder may have been created, as long as it is empty.
    EXPECT_FALSE(fs::exists(scene.out) && !fs::is_empty(scene.out)) << c.fault << ": left files behind";
  }
}

// A run that fails must leave the earlier store byte for byte as it was, with no half-written
// files beside it.
TEST(EmbedPages, failed_pack_damages_previous_store) {
  Scene scene;
  make_page(scene.dist);
  ASSERT_EQ(scene.pack().exit_status, 0);
  std::map<std::string, std::string> before;
  for (const char* name : outputs) before[name] = read_file(scene.out / name);

  // A folder inside "assets" is refused, which makes the second run fail after the first has
  // succeeded.
  write_file(scene.dist / "assets" / "nested" / "x.js", "x");
  EXPECT_NE(scene.pack().exit_status, 0);
  for (const char* name : outputs) EXPECT_EQ(read_file(scene.out / name), before[name]) << name;
  // Counts what is really in the folder, so a leftover under any name is noticed.
  EXPECT_EQ(std::distance(fs::directory_iterator(scene.out), fs::directory_iterator()), 5) << "temporary files left";
}

// The result must depend on the files' names and contents, not on the order in which the folder
// lists them or on where the folder lies.
TEST(EmbedPages, same_page_packs_differently) {
  Scene scene;
  // The same files made in the opposite order, so the folder lists them differently.
  write_file(scene.dist / "assets" / "z-00000000.js", "export const z = 1;\n");
  write_file(scene.dist / "assets" / "a-00000000.js", "export const a = 1;\n");
  write_file(scene.dist / "index.html", "<!doctype html>\n");
  const fs::path twin = scene.temp.path() / "twin";
  write_file(twin / "index.html", "<!doctype html>\n");
  write_file(twin / "assets" / "a-00000000.js", "export const a = 1;\n");
  write_file(twin / "assets" / "z-00000000.js", "export const z = 1;\n");

  ASSERT_EQ(scene.pack().exit_status, 0);
  // Calls the tool directly because Scene::pack always reads the scene's own `dist`.
  const RunResult second =
      run(tool, {"--dist", twin.string(), "--host-script", scene.host_script.string(), "--out",
                 (scene.temp.path() / "out2").string(), "--symbol", "test_pages"},
          scene.temp.path());
  ASSERT_EQ(second.exit_status, 0) << second.err;
  for (const char* name : {"pages.bin", "pages.cpp", "host-script.js"}) {
    EXPECT_EQ(read_file(scene.out / name), read_file(scene.temp.path() / "out2" / name)) << name;
  }
  const std::string table = read_file(scene.out / "pages.cpp");
  // Entries are sorted by path: "/assets/a…" before "/assets/z…", and both before "/index.html",
  // as "a" sorts before "i".
  EXPECT_LT(table.find("\"/assets/a-00000000.js\""), table.find("\"/assets/z-00000000.js\""));
  EXPECT_LT(table.find("\"/assets/z-00000000.js\""), table.find("\"/index.html\""));
}

// Covers both halves of an up-to-date check: with the same inputs the tool prints nothing and
// leaves its outputs alone, and with a changed input it packs again.
TEST(EmbedPages, rebuild_rewrites_unchanged_store_or_keeps_stale_one) {
  Scene scene;
  make_page(scene.dist);
  ASSERT_EQ(scene.pack().exit_status, 0);
  std::map<std::string, ino_t> first;
  for (const char* name : outputs) first[name] = inode_of(scene.out / name);

  const RunResult again = scene.pack();
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(again.out, "") << "nothing changed, nothing to pack";
  for (const char* name : outputs) EXPECT_EQ(inode_of(scene.out / name), first[name]) << name << " rewritten";

  const std::string old_table = read_file(scene.out / "pages.cpp");
  // Same name, new content: a check that compared only file names would miss this change.
  write_file(scene.dist / "assets" / "main-a1b2c3d4.js", "console.log('changed');\n");
  const RunResult changed = scene.pack();
  ASSERT_EQ(changed.exit_status, 0) << changed.err;
  // The table carries the scripts' hashes, so a changed script has to change it.
  EXPECT_NE(read_file(scene.out / "pages.cpp"), old_table) << "the new script's hash is missing";
}

}  // namespace
}  // namespace quenda::appconfig
