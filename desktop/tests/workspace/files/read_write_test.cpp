// Reading files for the editor and the previews and saving the editor's text, over real files:
// the limits, the binary test, the decoding, what is never read, and saves that keep the old
// content whole when they fail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support.h"
#include "workspace/files/entries.h"
#include "workspace/files/read.h"
#include "workspace/files/write.h"
#include "workspace/watch/registry.h"

namespace quenda::files {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string editor_too_large(std::uint64_t mib) { return i18n::tr("native.error.editorTooLarge", {{"size", mib}}); }

TEST(ReadText, sizes_up_to_the_editor_limit_open_and_one_byte_more_does_not) {
  TempFolder temp;
  const fs::path at = temp.write("at", std::string(kEditorLimit, 'a'));
  const fs::path over = temp.write("over", std::string(kEditorLimit + 1, 'a'));
  // A quarter over the limit tells rounding down from the other ways: with the limit at 2 MiB this
  // file is 2.5 MiB, which rounding up would report as 3.
  const fs::path half_more = temp.write("half", std::string(kEditorLimit + kEditorLimit / 4, 'a'));
  EXPECT_EQ(value_of(read_text_file(at.string())).content.size(), kEditorLimit);
  for (const fs::path& large : {over, half_more}) {
    const CommandError error = failure_of(read_text_file(large.string()));
    EXPECT_EQ(error.code, "too_large");
    EXPECT_EQ(error.message, editor_too_large(2)) << "the size in whole MiB, rounded down";
  }
}

TEST(ReadText, binary_content_is_told_by_the_first_8192_bytes) {
  TempFolder temp;
  // The text is 10,000 bytes long so that both indexes used below fall inside it. Index 8191 is
  // the 8192nd byte, the last one examined, and index 8192 is the first one past it.
  auto with_byte_at = [](std::size_t at, char byte) {
    std::string text(10'000, 'x');
    text[at] = byte;
    return text;
  };
  // Escape bytes go to indexes 0, 10, 20 and so on, so `count` may be at most 10 in a text of 100.
  // With 100 bytes the count is also the percentage: 5 still passes as text and 6 does not.
  auto with_escapes = [](int count) {
    std::string text(100, 'x');
    for (int i = 0; i < count; ++i) text[static_cast<std::size_t>(i) * 10] = 27;
    return text;
  };
  // Tabs, returns and form feeds are control bytes too, yet 150 of them with nothing else still
  // count as text. The empty file has no bytes to take a share of and must open.
  const struct {
    const char* name;
    std::string bytes;
    bool binary;
  } cases[] = {
      {"zero_byte_at_8191", with_byte_at(8191, '\0'), true},
      {"zero_byte_at_8192", with_byte_at(8192, '\0'), false},
      {"five_escapes_in_100_bytes", with_escapes(5), false},
      {"six_escapes_in_100_bytes", with_escapes(6), true},
      {"tabs_returns_and_feeds", std::string(50, '\t') + std::string(50, '\r') + std::string(50, '\f'), false},
      {"empty", "", false},
  };
  // The case name is also the file name, so each has to be unique and valid as one.
  for (const auto& c : cases) {
    const fs::path file = temp.write(c.name, c.bytes);
    const Expected<TextFile> read = read_text_file(file.string());
    if (c.binary) {
      const CommandError error = failure_of(read);
      EXPECT_EQ(error.code, "binary") << c.name;
      EXPECT_EQ(error.message, i18n::tr("native.error.binaryFile"));
    } else {
      // Sizes can be compared because these texts are plain ASCII, where decoding changes no
      // length. For the zero byte at 8192 this also shows that the content is not cut there.
      EXPECT_EQ(value_of(read).content.size(), c.bytes.size()) << c.name;
    }
  }
}

TEST(ReadText, content_is_utf8_with_replacements_and_its_line_ending_reported) {
  TempFolder temp;
  // 0xE9 and 0xE7 each begin a longer UTF-8 sequence, but a space and 0xE3 follow instead of
  // continuation bytes, and 0xE3 is cut off by the end. Each of the three becomes its own U+FFFD.
  const fs::path latin1 = temp.write("latin1.txt", "caf\xe9 na ma\xe7\xe3");
  const TextFile read = value_of(read_text_file(latin1.string()));
  EXPECT_EQ(read.content, "caf\uFFFD na ma\uFFFD\uFFFD");
  // The size is that of the file on disk. The decoded content is longer: 9 ASCII bytes and three
  // replacements of 3 bytes make 18.
  EXPECT_EQ(read.size, 12u);
  EXPECT_EQ(text_file_json(read)["lineEnding"], "lf");

  // One CRLF decides, even against three plain line feeds; the majority does not count.
  const fs::path mixed = temp.write("mixed.txt", "a\nb\nc\r\nd\n");
  EXPECT_EQ(text_file_json(value_of(read_text_file(mixed.string())))["lineEnding"], "crlf");
  // A carriage return without a line feed is no CRLF, so the answer falls back to lf, as it does
  // for text without a line break.
  const fs::path lone = temp.write("lone.txt", "a\rb\rc");
  EXPECT_EQ(text_file_json(value_of(read_text_file(lone.string())))["lineEnding"], "lf");
  const fs::path empty = temp.write("empty.txt", "");
  // Comparing the whole dump fixes the order of the keys too. The second read gives the same time
  // because nothing touches the file in between.
  EXPECT_EQ(text_file_json(value_of(read_text_file(empty.string()))).dump(),
            R"({"path":")" + empty.string() + R"(","content":"","size":0,"modifiedMs":)" +
                std::to_string(*value_of(read_text_file(empty.string())).modified_ms) + R"(,"lineEnding":"lf"})");
}

TEST(ReadText, links_are_followed_and_folders_refused) {
  TempFolder temp;
  const fs::path file = temp.write("a.txt", "hello");
  fs::create_symlink(file, temp / "link.txt");
  fs::create_directories(temp / "dir");
  fs::create_directory_symlink(temp / "dir", temp / "link-dir");
  EXPECT_EQ(value_of(read_text_file((temp / "link.txt").string())).content, "hello");
  // The kind is judged after the link is followed, so a link to a folder fails just as the folder
  // does.
  for (const fs::path& folder : {temp / "dir", temp / "link-dir"}) {
    const CommandError error = failure_of(read_text_file(folder.string()));
    EXPECT_EQ(error.code, "is_dir");
    EXPECT_EQ(error.message, i18n::tr("native.error.isFolder"));
  }
  const CommandError missing = failure_of(read_text_file((temp / "none.txt").string()));
  EXPECT_EQ(missing.code, "not_found");
  EXPECT_EQ(missing.message, io_message("native.error.openFile", ENOENT));
}

// None of these may block the read or feed it without end; each fails at once.
TEST(ReadText, fifos_devices_and_endless_files_are_never_read_whole) {
  TempFolder temp;
  const fs::path fifo = temp / "fifo";
  // The FIFO has no writer, so an ordinary blocking open for reading would hang here. The test
  // stops if it cannot be made, since a missing path would fail for another reason.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_regular = i18n::tr("native.error.openFile") + ": not a regular file";
  // /dev/zero has no end and /dev/null reads as empty, so neither the amount nor the content can
  // be the ground for refusal. The message names the kind of file and carries no system error
  // number.
  for (const fs::path& path : {fifo, fs::path("/dev/zero"), fs::path("/dev/null")}) {
    const CommandError error = failure_of(read_text_file(path.string()));
    EXPECT_EQ(error.code, "io") << path;
    EXPECT_EQ(error.message, not_regular) << path;
    EXPECT_EQ(failure_of(read_file_bytes(path.string())).code, "io") << path;
  }
  // A regular file whose metadata says 0 bytes and that reads on for gigabytes: the read stops
  // at the limit.
  const CommandError endless = failure_of(read_text_file("/proc/self/pagemap"));
  // A check of the reported size would let this file through, so the bytes that arrive have to be
  // counted as well.
  EXPECT_EQ(endless.code, "too_large");
  EXPECT_EQ(endless.message, editor_too_large(2));
  EXPECT_EQ(failure_of(read_file_bytes("/proc/self/pagemap")).code, "too_large");
}

TEST(ReadImage, types_come_from_the_extension_before_the_file_is_touched) {
  TempFolder temp;
  // The upper-case extension is matched without case. Three bytes encode to exactly four base64
  // characters, so the URL ends without padding.
  const fs::path photo = temp.write("photo.JPG", "\xff\xd8\xff");
  const ImageFile image = value_of(read_image_file(photo.string()));
  EXPECT_EQ(image.data_url, "data:image/jpeg;base64,/9j/");
  EXPECT_EQ(image.size, 3u);
  // The last extension decides, so "a.png.txt" is no picture. In ".png" the leading dot belongs to
  // the name, which leaves no extension, and "png" has no dot.
  const struct {
    const char* name;
    std::optional<std::string_view> type;
  } names[] = {{"a.png", "image/png"},   {"a.jpeg", "image/jpeg"}, {"a.svg", "image/svg+xml"},
               {"a.ico", "image/x-icon"}, {"a.TIF", "image/tiff"}, {"a.tiff", "image/tiff"},
               {"a.heic", "image/heic"}, {"a.avif", "image/avif"}, {".png", std::nullopt},
               {"notes.txt", std::nullopt}, {"png", std::nullopt}, {"a.png.txt", std::nullopt}};
  for (const auto& c : names) EXPECT_EQ(image_type_of("/x/" + std::string(c.name)), c.type) << c.name;

  const CommandError unknown = failure_of(read_image_file((temp / "notes.txt").string()));
  EXPECT_EQ(unknown.code, "unsupported") << "an unknown type is refused before the missing file is noticed";
  EXPECT_EQ(unknown.message, i18n::tr("native.error.imageUnsupported"));
  EXPECT_EQ(failure_of(read_image_file((temp / ".png").string())).code, "unsupported");
  const CommandError missing = failure_of(read_image_file((temp / "a.png").string()));
  EXPECT_EQ(missing.code, "not_found");
  EXPECT_EQ(missing.message, io_message("native.error.openImage", ENOENT));
  // The name passes the type check, so the folder itself is reached. Linux lets a folder be opened
  // for reading and fails the read with EISDIR, which matches the reading text here rather than
  // the opening one.
  fs::create_directories(temp / "folder.png");
  EXPECT_EQ(failure_of(read_image_file((temp / "folder.png").string())).message,
            io_message("native.error.readImage", EISDIR));
}

TEST(ReadImage, pictures_up_to_15_mib_are_read) {
  TempFolder temp;
  const fs::path at = temp.write("at.png", std::string(kImageLimit, 'p'));
  const fs::path over = temp.write("over.png", std::string(kImageLimit + 1, 'p'));
  // The size has no padding term because the limit divides by 3: 15 MiB is 15,728,640 bytes, which
  // become 20,971,520 characters.
  EXPECT_EQ(value_of(read_image_file(at.string())).data_url.size(), std::string("data:image/png;base64,").size() + kImageLimit / 3 * 4);
  const CommandError error = failure_of(read_image_file(over.string()));
  EXPECT_EQ(error.code, "too_large");
  EXPECT_EQ(error.message, i18n::tr("native.error.imageTooLarge"));
}

TEST(ReadBytes, any_file_up_to_40_mib_comes_whole) {
  TempFolder temp;
  // Every byte value from 0 to 255 occurs once. The zero byte would make the text reader refuse
  // the file and the high bytes would be replaced there, so equality shows that neither step
  // applies to raw bytes.
  std::string bytes(256, '\0');
  for (int i = 0; i < 256; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(i);
  const fs::path all = temp.write("all", bytes);
  const std::vector<std::uint8_t> read = value_of(read_file_bytes(all.string()));
  EXPECT_EQ(std::string(read.begin(), read.end()), bytes);
  const fs::path at = temp.write("at", std::string(kPreviewLimit, 'b'));
  EXPECT_EQ(value_of(read_file_bytes(at.string())).size(), kPreviewLimit);
  const fs::path over = temp.write("over", std::string(kPreviewLimit + 1, 'b'));
  const CommandError error = failure_of(read_file_bytes(over.string()));
  EXPECT_EQ(error.code, "too_large");
  EXPECT_EQ(error.message, i18n::tr("native.error.previewTooLarge", {{"size", 40}}));
  fs::create_directories(temp / "dir");
  EXPECT_EQ(failure_of(read_file_bytes((temp / "dir").string())).code, "is_dir");
}

// The optional time is used unchecked, so call this for an existing file whose time is not before
// 1970.
std::uint64_t modified_ms_of(const fs::path& file) {
  struct stat info {};
  ::stat(file.c_str(), &info);
  return *system_time_ms(info.st_mtim);
}

TEST(SaveText, a_save_checks_the_time_it_was_read_at) {
  TempFolder temp;
  const fs::path file = temp.write("a.txt", "old");
  const std::uint64_t read_at = modified_ms_of(file);
  // One millisecond of difference is enough for a conflict. This comes before the good save so
  // that the content read back shows the refusal wrote nothing, and `read_at` still holds for the
  // next call.
  const CommandError stale = failure_of(write_text_file(file.string(), "new", read_at - 1));
  EXPECT_EQ(stale.code, "conflict");
  EXPECT_EQ(stale.message, i18n::tr("native.error.changedOnDisk"));
  EXPECT_EQ(read_bytes(file), "old");

  const SavedFile saved = value_of(write_text_file(file.string(), "new text", read_at));
  EXPECT_EQ(read_bytes(file), "new text");
  EXPECT_EQ(saved_file_json(saved).dump(),
            R"({"path":")" + file.string() + R"(","size":8,"modifiedMs":)" + std::to_string(modified_ms_of(file)) + "}");
  // Forced, or onto a file that is gone: saved all the same.
  EXPECT_EQ(value_of(write_text_file(file.string(), "forced", std::nullopt)).size, 6u);
  fs::remove(file);
  // With the file gone there is no time to compare, so the old `read_at` does not stand in the way
  // and the file is made again.
  EXPECT_EQ(value_of(write_text_file(file.string(), "again", read_at)).size, 5u);
  EXPECT_EQ(read_bytes(file), "again");

  // A time the file system cannot give in milliseconds since 1970 never matches.
  const struct timespec before_epoch[2] = {{0, UTIME_OMIT}, {-10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before_epoch, 0), 0);
  // Zero is the telling value: if a time before 1970 were turned into 0, this call would match and
  // overwrite the file.
  EXPECT_EQ(failure_of(write_text_file(file.string(), "x", 0)).code, "conflict");
}

TEST(SaveText, a_save_keeps_the_file_bits_and_writes_through_links) {
  TempFolder temp;
  const fs::path file = temp.write("script.sh", "echo old");
  fs::permissions(file, fs::perms(0750));
  // The link's target is relative, so it has to be resolved against the link's folder and not the
  // working directory of the process.
  fs::create_symlink("script.sh", temp / "link.sh");
  value_of(write_text_file((temp / "link.sh").string(), "echo new", std::nullopt));
  EXPECT_TRUE(fs::is_symlink(temp / "link.sh")) << "the link stays a link";
  EXPECT_EQ(read_bytes(file), "echo new");
  // The save puts a new file in place, so the old bits have to be carried over. The execute bits
  // show it, as a file created with 0666 would have none.
  EXPECT_EQ(mode_of(file), 0750u);

  // A dangling link gets its target made.
  fs::create_symlink("made.txt", temp / "to-made");
  value_of(write_text_file((temp / "to-made").string(), "made", std::nullopt));
  EXPECT_EQ(read_bytes(temp / "made.txt"), "made");
  // A new file gets the usual bits: under a mask of 022 that is 0644. A private temporary file
  // left at 0600 would fail here.
  EXPECT_EQ(mode_of(temp / "made.txt"), 0666u & ~creation_mask());

  // Nothing but the new file is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(temp.path())) names.push_back(entry.path().filename());
  // Directory iteration has no set order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link.sh", "made.txt", "script.sh", "to-made"}));
}

TEST(SaveText, a_save_into_a_missing_folder_or_onto_a_folder_fails) {
  TempFolder temp;
  const CommandError missing = failure_of(write_text_file((temp / "none" / "a.txt").string(), "x", std::nullopt));
  EXPECT_EQ(missing.code, "not_found");
  EXPECT_EQ(missing.message, io_message("native.error.save", ENOENT));
  // The failed save must not have made the folder on its way.
  EXPECT_FALSE(fs::exists(temp / "none"));
  fs::create_directories(temp / "dir");
  EXPECT_EQ(failure_of(write_text_file((temp / "dir").string(), "x", std::nullopt)).message,
            io_message("native.error.save", EISDIR));
  // Opening a FIFO for writing can wait for a reader, and a rename would put a plain file in its
  // place; the save has to fail instead.
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(failure_of(write_text_file((temp / "fifo").string(), "x", std::nullopt)).code, "io");
}

// The saved file is a new file under the old name: its other names keep what they held.
TEST(SaveText, a_save_replaces_the_file_so_its_hard_links_keep_the_old_content) {
  TempFolder temp;
  const fs::path file = temp.write("a.txt", "old");
  fs::create_hard_link(file, temp / "b.txt");
  value_of(write_text_file(file.string(), "new", std::nullopt));
  EXPECT_EQ(read_bytes(file), "new");
  // Writing in place would change the content both names share, and this name would then read
  // "new".
  EXPECT_EQ(read_bytes(temp / "b.txt"), "old");
}

// A write cut short by the file-size limit, as a full disk or an I/O error would cut it.
TEST(SaveText, a_write_that_fails_midway_keeps_the_old_content) {
  TempFolder temp;
  // The old content, at 3000 bytes, fits under the lowered limit of 4096 and the new one, at
  // 10,000, does not, so the save fails after part of it could be written.
  const std::string old_content(3000, 'o');
  const fs::path file = temp.write("a.txt", old_content);
  // The limit holds for this whole process while it is lowered; nothing else here writes then.
  struct rlimit saved_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  struct sigaction ignore {};
  // By default SIGXFSZ ends the process. While it is ignored, a write past the limit fails with
  // EFBIG, which the save can report.
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_action {};
  ::sigaction(SIGXFSZ, &ignore, &saved_action);
  // The hard limit stays as it was, because a process without privileges could not raise it again
  // afterwards.
  const struct rlimit lowered{4096, saved_limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  // The outcome is kept and checked after the limit is restored, since a failed check prints text
  // that the limit could cut short when output goes to a file.
  const Expected<SavedFile> saved = write_text_file(file.string(), std::string(10'000, 'n'), std::nullopt);
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  ::sigaction(SIGXFSZ, &saved_action, nullptr);
  const std::string answer = saved.ok() ? "saved" : saved.error().code + "|" + saved.error().message;
  EXPECT_EQ(answer, "io|" + io_message("native.error.save", EFBIG));
  EXPECT_EQ(read_bytes(file), old_content);
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

TEST(SaveText, a_watcher_of_the_saved_file_sees_it_replaced_under_the_same_watch) {
  TempFolder temp;
  const fs::path file = temp.write("watched.txt", "old");
  // The mutex and the events are shared with the callback because the detached watcher thread may
  // outlive this test; references to locals would dangle.
  auto mutex = std::make_shared<std::mutex>();
  auto events = std::make_shared<std::vector<watch::FileChangeEvent>>();
  auto registry = std::make_shared<watch::WatchRegistry>([mutex, events](const watch::FileChangeEvent& event) {
    std::lock_guard lock(*mutex);
    events->push_back(event);
  });
  std::thread([registry] { registry->watch_loop(); }).detach();
  const auto id = registry->watch(file.string());
  // The test must stop here if no watch was given, as std::get below would throw.
  ASSERT_TRUE(std::holds_alternative<watch::WatchId>(id));
  value_of(write_text_file(file.string(), "new", std::nullopt));
  const watch::FileChangeEvent replaced{std::get<watch::WatchId>(id), file.string(), "replaced", false};
  // The event arrives on another thread at no fixed time, so the test polls for it. The 30 seconds
  // are an upper bound, and the steady clock keeps them right if the wall clock is changed.
  const auto until = std::chrono::steady_clock::now() + 30s;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < until) {
    {
      // The lock covers the search and is released before the sleep, so the callback can add
      // events meanwhile.
      std::lock_guard lock(*mutex);
      seen = std::find(events->begin(), events->end(), replaced) != events->end();
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen);
  // The save put a different file under the path, so a watch tied to the old file would be lost.
  // Asking again must answer the same id.
  EXPECT_EQ(registry->watch(file.string()), id) << "the path keeps its watch";
}

}  // namespace
}  // namespace quenda::files
