// Changing the file tree over real files: creating, renaming, copying and trashing, none of which
// may replace what is already there or lose an entry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support.h"
#include "support/temp_home.h"
#include "workspace/files/operations.h"

namespace quenda::files {
namespace {

using namespace testing;

// The trash is the home's, so the home is the test's own from before GLib first looks for it.
const quenda::testing::TempHome& test_home() {
  // Built on the first call and kept until the process ends, so each test that trashes something
  // shares this home.
  static const quenda::testing::TempHome home;
  return home;
}
// Evaluated during static initialisation, which puts the home in place before the first test runs.
[[maybe_unused]] const auto& kHome = test_home();

// Builds the expected text in the current locale, so the tests do not depend on one language's
// wording.
std::string exists_message(const std::string& name) { return i18n::tr("native.error.exists", {{"name", name}}); }

TEST(CreateEntries, folders_are_made_with_their_parents_and_never_twice) {
  TempFolder temp;
  const StatRecord made = value_of(create_dir((temp / "a" / "b" / "c").string()));
  EXPECT_EQ(made.kind, EntryKind::Dir);
  EXPECT_EQ(made.path, (temp / "a" / "b" / "c").string());
  // The parent made along the way gets the default bits less the process mask: with a mask of 022
  // that is 0755.
  EXPECT_EQ(mode_of(temp / "a" / "b"), 0777u & ~creation_mask());
  // An existing folder is an error although its parents may exist: only the last component has to
  // be new.
  const CommandError again = failure_of(create_dir((temp / "a" / "b" / "c").string()));
  EXPECT_EQ(again.code, "exists");
  EXPECT_EQ(again.message, exists_message("c"));
}

TEST(CreateEntries, a_new_file_is_empty_and_gets_its_folder) {
  TempFolder temp;
  const StatRecord made = value_of(create_file((temp / "new" / "readme.md").string()));
  EXPECT_EQ(stat_record_json(made)["kind"], "file");
  EXPECT_EQ(made.size, 0u);
  // Files start from 0666, without execute bits, so a mask of 022 gives 0644.
  EXPECT_EQ(mode_of(temp / "new" / "readme.md"), 0666u & ~creation_mask());
  temp.write("kept.txt", "content");
  EXPECT_EQ(failure_of(create_file((temp / "kept.txt").string())).code, "exists");
  // The refusal must come without opening the file for truncation, so its content is checked as
  // well as the code.
  EXPECT_EQ(read_bytes(temp / "kept.txt"), "content");
  // A regular file stands where a folder is needed. The failure carries the folder-creation text,
  // since preparing the parent comes before the file itself.
  const fs::path blocker = temp.write("blocker", "");
  EXPECT_EQ(failure_of(create_file((blocker / "x.txt").string())).message,
            io_message("native.error.createFolder", ENOTDIR));
}

TEST(CreateEntries, a_dangling_link_is_an_entry_already_there) {
  TempFolder temp;
  // A check that follows links would report this name as free. The operations have to look at the
  // link itself to see that the name is taken.
  fs::create_symlink(temp / "nowhere", temp / "dangling");
  temp.write("source.txt", "s");
  const std::string target = (temp / "dangling").string();
  // The four calls run in this order while the list is built, before the loop body. The copy needs
  // `source.txt`, so it also relies on the refused rename having left the source in place.
  for (const CommandError& error : {failure_of(create_dir(target)), failure_of(create_file(target)),
                                    failure_of(rename_entry((temp / "source.txt").string(), target)),
                                    failure_of(copy_entry((temp / "source.txt").string(), target))}) {
    EXPECT_EQ(error.code, "exists");
    EXPECT_EQ(error.message, exists_message("dangling"));
  }
  EXPECT_TRUE(fs::is_symlink(temp / "dangling"));
}

TEST(RenameEntry, renames_refuse_a_folder_into_itself_and_keep_what_is_there) {
  TempFolder temp;
  temp.write("p/a", "a");
  temp.write("p/dir/inside", "i");
  fs::create_directories(temp / "p" / "src");
  // The target differs only by a trailing slash. Paths are compared by component, so this counts
  // as the same entry and succeeds instead of failing as already there.
  const StatRecord same = value_of(rename_entry((temp / "p" / "dir").string(), (temp / "p" / "dir").string() + "/"));
  // The record carries the target as it was written, slash included.
  EXPECT_EQ(same.path, (temp / "p" / "dir").string() + "/") << "the same path changes nothing";
  EXPECT_EQ(same.kind, EntryKind::Dir);
  EXPECT_EQ(read_bytes(temp / "p" / "dir" / "inside"), "i");

  // Refused by comparing the paths, with a text that names the folder being moved instead of a
  // bare system error.
  const CommandError inside = failure_of(rename_entry((temp / "p" / "src").string(), (temp / "p" / "src" / "old").string()));
  EXPECT_EQ(inside.code, "invalid");
  EXPECT_EQ(inside.message, i18n::tr("native.error.moveInsideItself", {{"name", "src"}}));
  // `srcold` starts with the letters of `src` but is a sibling, so a plain text prefix test would
  // wrongly refuse it. It also shows that the refused move left `src` intact.
  EXPECT_EQ(value_of(rename_entry((temp / "p" / "src").string(), (temp / "p" / "srcold").string())).kind, EntryKind::Dir);

  temp.write("p/b", "b");
  EXPECT_EQ(failure_of(rename_entry((temp / "p" / "a").string(), (temp / "p" / "b").string())).code, "exists");
  EXPECT_EQ(read_bytes(temp / "p" / "b"), "b");

  // A missing source is reported with the system's text under the heading for moving, so the code
  // is `not_found` though the operation was a rename.
  const CommandError missing = failure_of(rename_entry((temp / "p" / "none").string(), (temp / "p" / "c").string()));
  EXPECT_EQ(missing.code, "not_found");
  EXPECT_EQ(missing.message, io_message("native.error.move", ENOENT));
}

TEST(RenameEntry, a_case_only_rename_changes_the_name_but_never_replaces_another_entry) {
  TempFolder temp;
  temp.write("Notes.md", "mine");
  const StatRecord renamed = value_of(rename_entry((temp / "Notes.md").string(), (temp / "notes.md").string()));
  EXPECT_TRUE(renamed.exists);
  // The old spelling has to be gone; the record alone could describe either name.
  EXPECT_FALSE(fs::exists(temp / "Notes.md"));
  EXPECT_EQ(read_bytes(temp / "notes.md"), "mine");

  // Both names are entries of their own on a file system that tells case apart.
  temp.write("Readme.md", "first");
  temp.write("README.md", "second");
  // These names are equal without case, like the pair above, yet belong to two files. Allowing a
  // rename just because only the case differs would destroy the second file.
  const CommandError refused = failure_of(rename_entry((temp / "Readme.md").string(), (temp / "README.md").string()));
  EXPECT_EQ(refused.code, "exists");
  EXPECT_EQ(refused.message, exists_message("README.md"));
  EXPECT_EQ(read_bytes(temp / "Readme.md"), "first");
  EXPECT_EQ(read_bytes(temp / "README.md"), "second");
}

TEST(RenameEntry, a_move_to_another_file_system_fails_as_io) {
  TempFolder temp;
  const fs::path file = temp.write("a.txt", "x");
  struct stat here {};
  struct stat there {};
  ::stat(temp.path().c_str(), &here);
  // Different device numbers prove that the rename crosses a file system boundary. Where shared
  // memory is absent or on the same device, EXDEV cannot be provoked.
  if (::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) GTEST_SKIP() << "no second file system here";
  // The folder is shared by the whole machine, so the process id keeps parallel runs from using
  // the same name.
  const fs::path target = fs::path("/dev/shm") / ("quenda-move-" + std::to_string(::getpid()));
  const CommandError error = failure_of(rename_entry(file.string(), target.string()));
  EXPECT_EQ(error.code, "io");
  // The failure is passed on as it is: there is no fallback to copying and deleting, hence the
  // source is still there and no target was begun.
  EXPECT_EQ(error.message, io_message("native.error.move", EXDEV));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(target));
}

TEST(CopyEntry, copies_keep_bits_recreate_links_as_written_and_refuse_oddities) {
  TempFolder temp;
  const fs::path tool = temp.write("src/bin/tool", "#!/bin/sh\n");
  fs::permissions(tool, fs::perms(0755));
  // 0700 differs from what the usual mask of 022 would give, so the check on the copied folder can
  // tell fresh bits from copied ones.
  fs::permissions(temp / "src" / "bin", fs::perms(0700));
  temp.write("x", "outside");
  // The text is relative to `src`, so the link points at the `x` beside that folder, outside the
  // tree being copied.
  fs::create_symlink("../x", temp / "src" / "up");
  temp.write("src/.hidden", "h");
  // Listings leave this name out, but a copy that skipped it would silently lose an entry.
  temp.write("src/.DS_Store", "clutter is copied too");

  const StatRecord copied = value_of(copy_entry((temp / "src").string(), (temp / "copy").string()));
  EXPECT_EQ(copied.kind, EntryKind::Dir);
  EXPECT_EQ(mode_of(temp / "copy" / "bin" / "tool"), 0755u);
  EXPECT_EQ(read_bytes(temp / "copy" / "bin" / "tool"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(temp / "copy" / "bin"), 0777u & ~creation_mask()) << "folder bits are not copied";
  // The link's text is carried over unchanged; neither is the target's content copied nor the path
  // made absolute.
  EXPECT_EQ(fs::read_symlink(temp / "copy" / "up"), "../x");
  EXPECT_TRUE(fs::exists(temp / "copy" / ".hidden"));
  EXPECT_TRUE(fs::exists(temp / "copy" / ".DS_Store"));

  // Copying a folder into itself would keep adding to the tree being read, so it is refused up
  // front.
  EXPECT_EQ(failure_of(copy_entry((temp / "src").string(), (temp / "src" / "copy").string())).message,
            i18n::tr("native.error.copyInsideItself", {{"name", "src"}}));
  // The double slash makes the texts differ while the components are equal. The answer is the
  // specific one for equal paths, not that the target already exists.
  EXPECT_EQ(failure_of(copy_entry((temp / "x").string(), temp.path().string() + "//x")).message,
            i18n::tr("native.error.sameSourceTarget"));
  temp.write("b.txt", "b");
  EXPECT_EQ(failure_of(copy_entry((temp / "x").string(), (temp / "b.txt").string())).message, exists_message("b.txt"));
  EXPECT_EQ(failure_of(copy_entry((temp / "none").string(), (temp / "c").string())).message,
            io_message("native.error.readSource", ENOENT));
  // Both arguments are wrong here, and the message shows that the source is checked first.
  EXPECT_EQ(failure_of(copy_entry("", "relative")).message, i18n::tr("native.error.pathEmpty"));

  // A relative link copied alone points, from its new place, wherever its text leads.
  fs::create_directories(temp / "deeper");
  // `deeper` lies at the same depth as `src`, so the unchanged text `../x` happens to lead to the
  // same file from there.
  value_of(copy_entry((temp / "src" / "up").string(), (temp / "deeper" / "up").string()));
  EXPECT_EQ(fs::read_symlink(temp / "deeper" / "up"), "../x");
}

TEST(CopyEntry, a_fifo_in_the_tree_ends_the_copy_without_being_waited_on) {
  TempFolder temp;
  temp.write("tree/a.txt", "a");
  // Opening a pipe for reading blocks until a writer appears, and there is none. The copy has to
  // look at the kind of entry before it opens it, or this test would hang.
  ASSERT_EQ(::mkfifo((temp / "tree" / "pipe").c_str(), 0600), 0);
  const CommandError error = failure_of(copy_entry((temp / "tree").string(), (temp / "copy").string()));
  EXPECT_EQ(error.code, "io");
  EXPECT_EQ(error.message, i18n::tr("native.error.copyFile") + ": not a regular file");
  EXPECT_FALSE(fs::exists(temp / "copy" / "pipe"));
}

// Appends `d` once per level: `nested("ok", 2)` is `ok/d/d`, and 0 levels give `top` itself.
fs::path nested(const fs::path& top, int levels) {
  fs::path path = top;
  for (int i = 0; i < levels; ++i) path /= "d";
  return path;
}

TEST(CopyEntry, trees_copy_to_64_levels_below_the_source_and_no_deeper) {
  TempFolder temp;
  // 63 folders put the file on level 64 below the source, the deepest that is still copied.
  temp.write(nested("ok", 63) / "leaf.txt", "deepest");
  value_of(copy_entry((temp / "ok").string(), (temp / "ok-copy").string()));
  EXPECT_EQ(read_bytes(nested(temp / "ok-copy", 63) / "leaf.txt"), "deepest");

  // One folder more puts the file on level 65. The folder on level 64 is still made, and the copy
  // fails on what lies inside it.
  temp.write(nested("deep", 64) / "leaf.txt", "too deep");
  const CommandError error = failure_of(copy_entry((temp / "deep").string(), (temp / "deep-copy").string()));
  EXPECT_EQ(error.code, "io");
  EXPECT_EQ(error.message, i18n::tr("native.error.copyTooDeep"));
  // A failed copy is not rolled back, so callers find a partial target after this error.
  EXPECT_TRUE(fs::is_directory(nested(temp / "deep-copy", 64))) << "what was copied before stays";
  EXPECT_FALSE(fs::exists(nested(temp / "deep-copy", 64) / "leaf.txt"));
}

TEST(TrashEntry, the_entry_goes_to_the_home_trash_with_its_record) {
  TempFolder temp;
  const fs::path file = temp.write("old notes.txt", "bye");
  ASSERT_TRUE(value_of(trash_entry(file.string())) == std::monostate{});
  EXPECT_FALSE(fs::exists(file));
  // The trash lies in the home's data folder and starts empty, so the entry keeps its name instead
  // of getting another to avoid a clash.
  const fs::path trash = kHome.path() / "data" / "Trash";
  EXPECT_EQ(read_bytes(trash / "files" / "old notes.txt"), "bye");
  // The record has the entry's name plus `.trashinfo`; its Path line is what lets a desktop
  // restore the entry to its old place.
  const std::string info = read_bytes(trash / "info" / "old notes.txt.trashinfo");
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
  EXPECT_NE(info.find("Path="), std::string::npos) << info;

  // A link goes as a link; its target stays.
  const fs::path target = temp.write("target.txt", "stays");
  fs::create_symlink(target, temp / "link.txt");
  value_of(trash_entry((temp / "link.txt").string()));
  // `is_symlink` looks at the link itself. `exists` would follow it and say nothing about whether
  // the link has moved.
  EXPECT_FALSE(fs::is_symlink(temp / "link.txt"));
  EXPECT_TRUE(fs::is_symlink(trash / "files" / "link.txt"));
  EXPECT_EQ(read_bytes(target), "stays");

  const CommandError missing = failure_of(trash_entry((temp / "none").string()));
  EXPECT_EQ(missing.code, "not_found");
  EXPECT_EQ(missing.message, i18n::tr("native.error.itemMissing"));
}

}  // namespace
}  // namespace quenda::files
