// The path rules every workspace command shares: the path check, error codes and their texts,
// display forms, the names never shown or entered, the stat record and the helpers' search path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "lib/display_path.h"
#include "lib/lower_case.h"
#include "support.h"
#include "support/turkish_locale.h"
#include "workspace/files/entries.h"
#include "workspace/files/paths.h"

namespace quenda::files {
namespace {

using namespace testing;

TEST(PathRules, path_check_trims_unicode_white_space_and_uses_the_rest_as_given) {
  // Each row pairs the input with the exact path that must come out, so a check that also
  // normalised paths would fail on the rows with dots or inner blanks.
  const struct {
    const char* name;
    std::string given;
    std::string path;
  } accepted[] = {
      {"blanks around", "  /tmp/a \t\n", "/tmp/a"},
      {"no-break space and ideographic space", "\u00a0/tmp/a\u3000", "/tmp/a"},
      {"line and paragraph separators", "\u2028/tmp/a\u2029", "/tmp/a"},
      {"dots are not resolved", "/a/../b/./c", "/a/../b/./c"},
      {"inner blanks stay", "/tmp/a b", "/tmp/a b"},
      {"a zero-width space is no white space", "/tmp/a\u200b", "/tmp/a\u200b"},
  };
  for (const auto& c : accepted) EXPECT_EQ(value_of(require_absolute_path(c.given)), c.path) << c.name;

  // The NUL row passes a length of 12, 6 bytes before the NUL, the NUL and 5 after it, because a
  // plain literal would stop at the NUL. The relative row shows that the message quotes the path
  // after trimming.
  const struct {
    const char* name;
    std::string given;
    std::string code;
    std::string message;
  } refused[] = {
      {"empty", "", "invalid", i18n::tr("native.error.pathEmpty")},
      {"blanks only", " \u00a0\t", "invalid", i18n::tr("native.error.pathEmpty")},
      {"relative", " tmp/a ", "invalid", i18n::tr("native.error.pathNotAbsolute", {{"path", "tmp/a"}})},
      {"home shorthand", "~/a", "invalid", i18n::tr("native.error.pathNotAbsolute", {{"path", "~/a"}})},
      {"a NUL byte", std::string("/tmp/a\0/../b", 12), "io", i18n::tr("native.error.argumentInvalid", {{"name", "path"}})},
  };
  for (const auto& c : refused) {
    const CommandError error = failure_of(require_absolute_path(c.given));
    EXPECT_EQ(error.code, c.code) << c.name;
    EXPECT_EQ(error.message, c.message) << c.name;
  }
}

TEST(PathRules, system_failures_get_the_code_of_their_kind_and_the_system_text) {
  // EACCES and EPERM share one code; errors without a kind of their own, such as EISDIR or ENOSPC,
  // fall back to `io`.
  const struct {
    int error;
    const char* code;
  } cases[] = {{ENOENT, "not_found"}, {EACCES, "denied"}, {EPERM, "denied"}, {EEXIST, "exists"},
               {EISDIR, "io"},        {EXDEV, "io"},     {ENOSPC, "io"}};
  // The full sentence compared below is English, so the language has to be fixed before the
  // messages are made.
  i18n::set_locale_index("en");
  for (const auto& c : cases) {
    const CommandError error = io_failure("native.error.readFile", c.error);
    EXPECT_EQ(error.code, c.code) << c.error;
    EXPECT_EQ(error.message, io_message("native.error.readFile", c.error));
  }
  EXPECT_EQ(io_failure("native.error.readFile", ENOENT).message,
            "Could not read the file: No such file or directory (os error 2)");
  // Leaves pt-BR selected for whatever runs next in this process.
  i18n::set_locale_index("pt-BR");
}

TEST(PathRules, display_forms_use_slashes_and_drop_verbatim_prefixes) {
  // The longer UNC prefix becomes `//`, while the plain one vanishes. `\\?` lacks the final
  // separator, so it is no prefix and only its slashes turn; `//?/` is nothing but prefix and
  // leaves an empty text. The split literal ends the hex escape before `b`, which is itself a hex
  // digit.
  const struct {
    std::string path;
    std::string shown;
  } cases[] = {
      {"C:\\Users\\ana\\a.txt", "C:/Users/ana/a.txt"},
      {"\\\\?\\UNC\\server\\share\\a", "//server/share/a"},
      {"\\\\?\\C:\\work", "C:/work"},
      {"/home/ana/odd\\name", "/home/ana/odd/name"},
      {"\\\\?", "//?"},
      {"//?/", ""},
      {"/tmp/a\xff" "b", "/tmp/a\uFFFDb"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_path(c.path), c.shown) << c.path;
}

TEST(PathRules, names_in_messages_are_the_last_component_or_the_whole_path) {
  EXPECT_EQ(entry_display_name("/p/src"), "src");
  EXPECT_EQ(entry_display_name("/p/src/"), "src");
  // The root has no last component, so the whole path stands in and the message still has a name
  // to show.
  EXPECT_EQ(entry_display_name("/"), "/");
  EXPECT_EQ(entry_display_name("/p/\xff"), "\uFFFD");
}

TEST(PathRules, paths_compare_by_component) {
  EXPECT_TRUE(same_path("/p/a", "/p//a/"));
  EXPECT_TRUE(same_path("/p/a", "/p/./a"));
  // Folding `b/..` away would be wrong where `b` is a link, since its parent may lie elsewhere.
  EXPECT_FALSE(same_path("/p/a", "/p/b/../a")) << ".. is compared as written";
  EXPECT_TRUE(path_starts_with("/p/src/old", "/p/src"));
  // A path counts as starting with itself, so a caller that needs strictly inside has to test for
  // equality first.
  EXPECT_TRUE(path_starts_with("/p/src", "/p/src/"));
  // Comparing text would accept this pair, since `/p/srcold` begins with the letters of `/p/src`.
  EXPECT_FALSE(path_starts_with("/p/srcold", "/p/src"));
}

TEST(PathRules, clutter_names_are_exact_and_case_sensitive) {
  // Two rules match by prefix, so a bare `._` or `.Trash-` is enough; the other names must match
  // whole. `Icon` is clutter only with the carriage return at its end.
  const struct {
    const char* name;
    bool clutter;
  } cases[] = {
      {".DS_Store", true},     {".ds_store", false},       {".localized", true}, {".Spotlight-V100", true},
      {".Trashes", true},      {".fseventsd", true},       {".TemporaryItems", true},
      {".DocumentRevisions-V100", true},                   {".apdisk", true},    {".VolumeIcon.icns", true},
      {"Icon\r", true},        {"Icon", false},            {"._", true},         {"._notes.txt", true},
      {"_.", false},           {".directory", true},       {".directory2", false},
      {".Trash-1000", true},   {".Trash-", true},          {".Trash", false},    {".trash-1000", false},
      {"notes.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_system_entry_name(c.name), c.clutter) << c.name;
}

TEST(PathRules, skipped_folders_match_exactly_in_their_tables) {
  // The sizes are pinned so that a name added or dropped by accident fails here, even if no row
  // below mentions it.
  EXPECT_EQ(kSkippedFolderNames.size(), 28u);
  EXPECT_EQ(kExtraSkippedFolderNames.size(), 23u);
  // `first` is the result from the basic table alone, `either` with the extra table included.
  // `.Trash` and `.trash` both match while `.TRASH` does not, so case is not folded.
  const struct {
    const char* name;
    bool first;
    bool either;
  } cases[] = {
      {"node_modules", true, true}, {"Node_modules", false, false}, {".git", true, true},
      {"site-packages", true, true}, {".Trash", false, true},      {".trash", false, true},
      {".TRASH", false, false},     {".dev-browser-panel", false, true}, {"src", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_skipped_folder_name(c.name, false), c.first) << c.name;
    EXPECT_EQ(is_skipped_folder_name(c.name, true), c.either) << c.name;
  }
}

TEST(PathRules, stat_records_follow_links_and_treat_absence_as_no_failure) {
  TempFolder temp;
  const fs::path file = temp.write("a.txt", "hello");
  fs::create_directories(temp / "dir");
  fs::create_directory_symlink(temp / "dir", temp / "to-dir");
  fs::create_symlink(temp / "missing", temp / "dangling");
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  // The access time is left alone. The modification time has more than millisecond precision:
  // 123,456,789 ns must come out as 123 ms, cut and not rounded.
  const struct timespec when[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), when, 0), 0);

  // The blanks in front are trimmed before the lookup, and the record shows the path without them.
  const StatRecord record = value_of(stat_path("  " + file.string()));
  EXPECT_EQ(stat_record_json(record).dump(),
            R"({"path":")" + file.string() + R"(","exists":true,"kind":"file","size":5,"modifiedMs":1700000000123})");
  EXPECT_EQ(value_of(stat_path((temp / "to-dir").string())).kind, EntryKind::Dir);
  EXPECT_EQ(value_of(stat_path((temp / "fifo").string())).kind, EntryKind::Other);
  // Links are followed, so a dangling one looks just like a name that is not there: a successful
  // answer with `exists` false.
  for (const fs::path& absent : {temp / "dangling", temp / "none"}) {
    EXPECT_EQ(stat_record_json(value_of(stat_path(absent.string()))).dump(),
              R"({"path":")" + absent.string() + R"(","exists":false,"kind":null,"size":0,"modifiedMs":null})");
  }
  EXPECT_EQ(failure_of(stat_path("relative")).code, "invalid");
  // Absence is limited to things that could exist. Looking below a regular file gives ENOTDIR,
  // which stays a failure.
  EXPECT_EQ(failure_of(stat_path((file / "below").string())).message, io_message("native.error.readFile", ENOTDIR));
}

TEST(PathRules, a_time_before_1970_has_no_milliseconds) {
  TempFolder temp;
  const fs::path file = temp.write("old.txt", "x");
  // One day before the epoch, 86,400 seconds, gives a negative time, which the record reports as
  // unknown instead of as a negative number.
  const struct timespec before_epoch[2] = {{0, UTIME_OMIT}, {-86'400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before_epoch, 0), 0);
  EXPECT_EQ(value_of(stat_path(file.string())).modified_ms, std::nullopt);
  EXPECT_EQ(system_time_ms({0, 999'999}), 0u);
  // One second is 1000 ms, and 1,999,999 ns add one full millisecond; the rest is dropped.
  EXPECT_EQ(system_time_ms({1, 1'999'999}), 1001u);
}

TEST(PathRules, helper_programs_search_the_user_folders_first_then_our_path) {
  const char* saved = std::getenv("PATH");
  // Copied before the first `setenv`, which may invalidate the pointer that `getenv` returned. An
  // unset PATH is remembered as empty.
  const std::string kept = saved != nullptr ? saved : "";
  ::setenv("PATH", "/opt/x:/usr/bin", 1);
  // The inherited PATH is appended whole, so `/usr/bin` appears twice; the first match wins, and
  // the repeat changes nothing.
  EXPECT_EQ(tool_search_path("/home/ana"),
            "/home/ana/.local/bin:/usr/local/bin:/home/linuxbrew/.linuxbrew/bin:/snap/bin:/usr/bin:/bin:/opt/x:/usr/bin");
  // A colon separates entries, so this home would split into two wrong folders. The fixed folders
  // are dropped with it, leaving just the inherited PATH.
  EXPECT_EQ(tool_search_path("/home/a:b"), "/opt/x:/usr/bin") << "a home with a colon cannot be one entry";
  ::unsetenv("PATH");
  EXPECT_EQ(tool_search_path("/home/a:b"), "");
  // With nothing to append there must be no colon at the end: an empty entry in a search path
  // means the current directory.
  EXPECT_EQ(tool_search_path("/home/ana"),
            "/home/ana/.local/bin:/usr/local/bin:/home/linuxbrew/.linuxbrew/bin:/snap/bin:/usr/bin:/bin");
  ::setenv("PATH", kept.c_str(), 1);
}

TEST(PathRules, lower_casing_is_the_full_mapping_whatever_the_locale) {
  quenda::testing::TurkishLocale turkish;
  if (!turkish.active()) GTEST_SKIP() << "the Turkish locale cannot be built here";
  EXPECT_EQ(lower_case("IMAGE"), "image");
  // The dotted capital İ becomes i plus a combining dot, so the result can have more characters
  // than the input.
  EXPECT_EQ(lower_case("\u0130"), "i\u0307") << "one letter may become two";
  EXPECT_EQ(lower_case("STRASSE \u00c9T\u00c9"), "strasse \u00e9t\u00e9");
  // A byte that is not valid UTF-8 becomes the replacement character, so the result no longer
  // holds the original bytes and cannot serve as a file name.
  EXPECT_EQ(lower_case("a\xff"), "a\uFFFD");
}

}  // namespace
}  // namespace quenda::files
