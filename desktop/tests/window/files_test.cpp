// The workspace's files through the real program's own page: its call layer saves, reads and lists
// a file in the home, a watched file's change comes to it as an event, large answers come back
// whole through the page's own scheme, and the web process does not keep what it read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "program_window.h"

namespace {

using namespace window_testing;
namespace fs = std::filesystem;

// The JSON form of the path, quotes included, is a valid JavaScript literal, so it can be placed
// straight into a script.
std::string quoted(const fs::path& path) { return Json(path.string()).dump(); }

// A missing file reads as an empty string, so a comparison with expected contents fails without an
// exception.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Resident memory of this program's web processes, in bytes.
std::uint64_t web_process_rss() {
  std::uint64_t total = 0;
  // With an error code, a /proc that cannot be opened gives an empty loop and a total of 0 instead
  // of an exception.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    // Entries that are not processes have no such file, and a process may end during the walk. The
    // stream then yields no lines, the parent stays 0 and the entry is not counted.
    std::ifstream status(entry.path() / "status");
    std::string line;
    std::string name;
    pid_t parent = 0;
    std::uint64_t rss_kib = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("PPid:")) parent = std::stoi(line.substr(5));
      // The kernel writes this field in units of 1024 bytes, followed by "kB"; the parse skips the
      // leading blanks and stops at the unit.
      if (line.starts_with("VmRSS:")) rss_kib = std::stoull(line.substr(6));
    }
    // Only direct children of this process count, which leaves out the web processes of other
    // programs. The kernel cuts names to 15 characters, so "WebKitWebProcess" appears without its
    // last letter.
    if (parent == ::getpid() && name.starts_with("WebKitWebProces")) total += rss_kib * 1024;
  }
  return total;
}

TEST(WorkspaceFiles, the_page_saves_reads_and_lists_a_file) {
  auto& window = program();
  const fs::path folder = window.home() / "projeto";
  fs::create_directories(folder / "src");
  // The calls build on each other. The first save expects no earlier version; the read pads the
  // path with blanks and must still find the file; the second save passes the time just read and
  // is accepted. The third passes a time one millisecond lower, which cannot match the one on disk
  // unless the file changed in between, and must be refused. The catch calls turn rejections into
  // values, so one script returns every outcome.
  const Json outcome = window.page(R"(
    const host = window.__QUENDA_HOST__;
    const folder = )" + quoted(folder) + R"(;
    const file = folder + '/notas.md';
    const saved = await host.invoke('fs_write_text', { path: file, content: 'olá\r\nmundo', expectedModifiedMs: null });
    const read = await host.invoke('fs_read_text', { path: '  ' + file });
    const again = await host.invoke('fs_write_text', { path: file, content: 'de novo', expectedModifiedMs: read.modifiedMs });
    const stale = await host.invoke('fs_write_text', { path: file, content: 'perdido', expectedModifiedMs: read.modifiedMs - 1 })
      .catch((error) => error);
    const listing = await host.invoke('fs_list_dir', { path: folder });
    const dragged = await host.invoke('fs_drag_out', { paths: [file] }).catch((error) => error);
    return { saved, read, again, stale, listing, dragged };
  )");
  const std::string file = (folder / "notas.md").string();
  EXPECT_EQ(outcome["saved"]["path"], file);
  // Sizes are in UTF-8 bytes, not characters: "olá" takes 4, the CRLF 2 and "mundo" 5, which makes
  // 11.
  EXPECT_EQ(outcome["saved"]["size"], 11);
  EXPECT_EQ(outcome["read"]["content"], "olá\r\nmundo");
  EXPECT_EQ(outcome["read"]["lineEnding"], "crlf");
  // A save and a later read must report the same time, or a page could not save again on the
  // strength of its own last save.
  EXPECT_EQ(outcome["read"]["modifiedMs"], outcome["saved"]["modifiedMs"]);
  EXPECT_EQ(outcome["again"]["size"], 7);
  EXPECT_EQ(outcome["stale"], Json({{"code", "conflict"}, {"message", "O arquivo mudou no disco desde que foi aberto."}}));
  // The refused save must have left the file untouched, so the second save's text is still there.
  EXPECT_EQ(read_bytes(folder / "notas.md"), "de novo");
  ASSERT_EQ(outcome["listing"]["entries"].size(), 2u) << outcome["listing"].dump();
  // The folder comes first although "notas.md" precedes "src" alphabetically: folders are listed
  // before files.
  EXPECT_EQ(outcome["listing"]["entries"][0]["name"], "src");
  EXPECT_EQ(outcome["listing"]["entries"][0]["kind"], "dir");
  EXPECT_EQ(outcome["listing"]["entries"][1]["path"], file);
  EXPECT_EQ(outcome["listing"]["total"], 2);
  EXPECT_EQ(outcome["dragged"], Json({{"code", "unsupported"}, {"message", "Arraste nativo só existe no macOS."}}));
}

// A file the page watches, written by someone else, reaches the page as its event.
TEST(WorkspaceFiles, a_watched_file_written_outside_reaches_the_page) {
  auto& window = program();
  const fs::path file = window.home() / "observado" / "notas.md";
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // watch starts.
  std::ofstream(file) << "antes";
  // The listener is in place before the watch is asked for, so no change can be announced with
  // nobody listening. The script returns the watch's id, which the event must carry.
  const Json id = window.page(R"(
    window.__fsChanges = [];
    await window.__QUENDA_HOST__.listen('fs://change', (e) => window.__fsChanges.push(e.payload ?? e));
    return await window.__QUENDA_HOST__.invoke('fs_watch', { path: )" + quoted(file) + R"( });
  )");
  ASSERT_TRUE(id.is_number_unsigned()) << id.dump();
  std::ofstream(file, std::ios::app) << " depois";
  // One write may cause several events, so it is enough that one of them has the right id, path
  // and kind.
  EXPECT_TRUE(window.wait_in_page("window.__fsChanges.some((c) => c.id === " + id.dump() + " && c.path === " +
                                  quoted(file) + " && c.kind === 'changed' && c.dir === false)"))
      << window.page("return JSON.stringify(window.__fsChanges)");
  EXPECT_EQ(window.page("return await window.__QUENDA_HOST__.invoke('fs_unwatch', { id: " + id.dump() + " });"),
            nullptr);
}

// Far larger than one IPC message: the page fetches the answer from its own scheme, once.
TEST(WorkspaceFiles, large_answers_reach_the_caller_whole) {
  auto& window = program();
  const fs::path text = window.home() / "grande.txt";
  std::string content;
  int lines = 0;
  // The counter advances after each line, so it ends as the number of lines and the last one
  // carries lines - 1. The accented letters take two bytes each, so text decoded wrongly, or cut
  // inside a letter, would not compare equal at the end.
  for (; content.size() < 1'900'000; ++lines) content += "linha " + std::to_string(lines) + " çã\n";
  std::ofstream(text, std::ios::binary) << content;
  const fs::path picture = window.home() / "foto.png";
  std::ofstream(picture, std::ios::binary) << std::string(300'000, '\x89');
  // Only lengths and edge samples come back through the script, which keeps the test's own answer
  // small. Every line ends in a newline, so splitting gives one piece too many, hence the - 1.
  const Json outcome = window.page(R"(
    const host = window.__QUENDA_HOST__;
    const read = await host.invoke('fs_read_text', { path: )" + quoted(text) + R"( });
    const image = await host.invoke('fs_read_image', { path: )" + quoted(picture) + R"( });
    const bytes = await host.invoke('fs_read_bytes', { path: )" + quoted(picture) + R"( });
    const small = await host.invoke('fs_read_bytes', { path: )" + quoted(picture) + R"( + '-none' }).catch((e) => e);
    return {
      lines: read.content.split('\n').length - 1, last: read.content.slice(read.content.lastIndexOf('linha')), size: read.size,
      url: image.dataUrl.length, urlStart: image.dataUrl.slice(0, 26),
      bytes: bytes instanceof Uint8Array ? bytes.length : String(bytes), firstByte: bytes[0],
      lastByte: bytes[bytes.length - 1],
      missing: small.code,
    };
  )");
  EXPECT_EQ(outcome["size"], content.size());
  EXPECT_EQ(outcome["lines"], lines);
  EXPECT_EQ(outcome["last"], "linha " + std::to_string(lines - 1) + " çã\n");
  // Base64 turns 3 bytes into 4 characters: 300,000 / 3 * 4 = 400,000, with no padding because the
  // division is exact.
  EXPECT_EQ(outcome["url"], std::string("data:image/png;base64,").size() + 400'000);
  // The prefix has 22 characters, so a slice of 26 includes the first base64 group: three bytes
  // 0x89 encode as "iYmJ".
  EXPECT_EQ(outcome["urlStart"], "data:image/png;base64,iYmJ");
  EXPECT_EQ(outcome["bytes"], 300'000);
  EXPECT_EQ(outcome["firstByte"], 0x89);
  EXPECT_EQ(outcome["lastByte"], 0x89);
  EXPECT_EQ(outcome["missing"], "not_found");
}

TEST(WorkspaceFiles, twenty_reads_of_a_40_mib_file_leave_the_web_process_flat) {
  auto& window = program();
  const fs::path file = window.home() / "previa.bin";
  std::ofstream(file, std::ios::binary) << std::string(40 * 1024 * 1024, 'q');
  const std::string read_once = R"(
    const bytes = await window.__QUENDA_HOST__.invoke('fs_read_bytes', { path: )" + quoted(file) + R"( });
    return bytes.length;
  )";
  // One read goes before the measurement, so that the memory a first large answer makes the
  // process acquire is part of the baseline and not counted as growth.
  ASSERT_EQ(window.page(read_once), 40 * 1024 * 1024);
  const std::uint64_t before = web_process_rss();
  // A total of 0 means that no process matched, and the comparison at the end would then measure
  // nothing.
  ASSERT_GT(before, 0u) << "no web process of this program was found";
  const auto started = std::chrono::steady_clock::now();
  // Generous: under sanitizers on a loaded machine one 40 MiB answer has taken several seconds.
  const Json sizes = window.page(R"(
    const sizes = [];
    for (let i = 0; i < 20; ++i) {
      const bytes = await window.__QUENDA_HOST__.invoke('fs_read_bytes', { path: )" + quoted(file) + R"( });
      sizes.push(bytes.length);
    }
    return sizes;
  )", 600s);
  // The count and each length are checked, because a failed or short read would keep memory low
  // and let the test pass for the wrong reason.
  ASSERT_EQ(sizes.size(), 20u);
  for (const Json& size : sizes) EXPECT_EQ(size, 40 * 1024 * 1024);
  // Measured right after the last read. The growth allowed below, 200 MiB, equals five answers of
  // 40 MiB, which leaves room for some not yet collected while still catching answers that pile
  // up.
  const std::uint64_t after = web_process_rss();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "web process: " << before / (1024 * 1024) << " MiB before, " << after / (1024 * 1024)
            << " MiB after twenty reads, which took " << seconds << " s\n";
  // Kept, the twenty answers alone would take 800 MiB.
  EXPECT_LT(after, before + 200ull * 1024 * 1024);
}

}  // namespace
