// Finding Chromium, its command line, what the page may ask of a start, and reading the DevTools
// endpoint and the standard-error tail, over real folders and pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "temp_folder.h"
#include "lib/utf8.h"
#include "workspace/browser/chromium.h"
#include "workspace/browser/endpoint.h"
#include "workspace/browser/manager.h"

namespace quenda::browser {
namespace {

namespace fs = std::filesystem;

using Folders = testing::TempFolder;

// Makes an executable file with the folders above it. The script is not run by these tests; it
// only has to be found.
void make_program(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n";
  fs::permissions(file, fs::perms::owner_all);
}

// Nothing outside the test's folders.
ChromiumPlaces places_in(const fs::path& root) {
  // Fills all three groups of places with paths under `root`, so a browser installed on the
  // machine cannot change a result. `search_path` is one string of folders joined by colons, like
  // PATH, while the other two hold full program paths.
  ChromiumPlaces places;
  places.before_path = {root / "debian" / "chromium-headless-shell"};
  places.search_path = (root / "bin1").string() + ":" + (root / "bin2").string();
  places.after_path = {root / "snap" / "chromium"};
  return places;
}

// Starts with nothing and adds programs from the lowest rank upwards, each expected to take over
// from the one before, so the steps cannot be reordered. From the top, the ranks are the
// configured path, the cache's headless shell, its full Chromium, `before_path`, the search path
// and `after_path`.
TEST(FindChromium, looks_in_order_and_compares_build_numbers_as_numbers) {
  Folders f;
  const fs::path home = f.root / "home";
  const fs::path cache = playwright_cache(home);
  const ChromiumPlaces places = places_in(f.root);
  EXPECT_EQ(find_chromium(home, std::nullopt, places), std::nullopt);

  make_program(f.root / "snap" / "chromium");
  EXPECT_EQ(find_chromium(home, std::nullopt, places), f.root / "snap" / "chromium");
  make_program(f.root / "bin2" / "chromium");
  make_program(f.root / "bin2" / "google-chrome-stable");
  EXPECT_EQ(find_chromium(home, std::nullopt, places), f.root / "bin2" / "google-chrome-stable");
  make_program(f.root / "bin1" / "chromium");
  EXPECT_EQ(find_chromium(home, std::nullopt, places), f.root / "bin2" / "google-chrome-stable")
      << "the earlier name wins over the earlier folder";
  make_program(f.root / "debian" / "chromium-headless-shell");
  EXPECT_EQ(find_chromium(home, std::nullopt, places), f.root / "debian" / "chromium-headless-shell");

  // The Playwright cache: a full Chromium, then headless shells numbered 9 and 12 and one that is
  // no number; a headless-shell build without its program does not count.
  make_program(cache / "chromium-1100" / "chrome-linux" / "chrome");
  EXPECT_EQ(find_chromium(home, std::nullopt, places), cache / "chromium-1100" / "chrome-linux" / "chrome");
  fs::create_directories(cache / "chromium_headless_shell-20");
  EXPECT_EQ(find_chromium(home, std::nullopt, places), cache / "chromium-1100" / "chrome-linux" / "chrome");
  // Removed so that no build numbered above 12 is left when the numbered shells are compared.
  fs::remove_all(cache / "chromium_headless_shell-20");
  const fs::path nine = cache / "chromium_headless_shell-9" / "chrome-headless-shell-linux64" / "chrome-headless-shell";
  const fs::path twelve = cache / "chromium_headless_shell-12" / "chrome-headless-shell-linux64" / "chrome-headless-shell";
  make_program(nine);
  make_program(twelve);
  // A parser that stopped at the first non-digit would read this as 99 and prefer it to 12.
  make_program(cache / "chromium_headless_shell-99x" / "chrome-headless-shell-linux64" / "chrome-headless-shell");
  make_program(cache / "chromium_headless_shell--1" / "chrome-headless-shell-linux64" / "chrome-headless-shell");
  // Compared as text, `9` would sort after `12` and win.
  EXPECT_EQ(find_chromium(home, std::nullopt, places), twelve);

  // The configured path, trimmed, when it is a regular file; a folder or nothing is passed over.
  make_program(f.root / "mine" / "chrome");
  EXPECT_EQ(find_chromium(home, "  " + (f.root / "mine" / "chrome").string() + "\n", places), f.root / "mine" / "chrome");
  EXPECT_EQ(find_chromium(home, (f.root / "mine").string(), places), twelve);
  EXPECT_EQ(find_chromium(home, (f.root / "none").string(), places), twelve);
  // A setting of blanks only counts as no setting.
  EXPECT_EQ(find_chromium(home, "   ", places), twelve);
}

// Both programs get 34 arguments and differ in the headless switch: the headless shell takes plain
// `--headless`, a full Chromium `--headless=new`. The address comes last, after the switches.
TEST(LaunchChromium, headless_switch_follows_the_program_and_the_url_comes_last) {
  const auto shell = launch_chromium("/usr/lib/chromium/chromium-headless-shell", "/d/s/profile",
                                     "quenda://localhost", 1200, 800, "");
  // An ASSERT, because the lines below index up to 33.
  ASSERT_EQ(shell.size(), 34u);
  // Port 0 lets the system pick a free port, so the real one has to be read back from what the
  // browser reports.
  EXPECT_EQ(shell[0], "--remote-debugging-port=0");
  EXPECT_EQ(shell[1], "--remote-debugging-address=127.0.0.1");
  EXPECT_EQ(shell[2], "--remote-allow-origins=quenda://localhost");
  EXPECT_EQ(shell[3], "--user-data-dir=/d/s/profile");
  // 52428800 bytes are 50 MiB (50 × 1024 × 1024).
  EXPECT_EQ(shell[30], "--disk-cache-size=52428800");
  EXPECT_EQ(shell[31], "--headless");
  EXPECT_EQ(shell[32], "--window-size=1200,800");
  // An empty start address becomes `about:blank`.
  EXPECT_EQ(shell[33], "about:blank");
  const auto full = launch_chromium("/usr/bin/chromium", "/p", "http://localhost:5173", 320, 240, "https://x.test/");
  ASSERT_EQ(full.size(), 34u);
  EXPECT_EQ(full[31], "--headless=new");
  EXPECT_EQ(full[32], "--window-size=320,240");
  EXPECT_EQ(full[33], "https://x.test/");
}

TEST(BrowserStartChecks, origins_open_devtools_only_to_this_computers_pages) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"quenda://localhost", true},
      {"http://localhost", true},
      {"http://localhost:5173", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1:65535", true},
      {"http://localhost:1", true},
      {"http://localhost:1,*", false},
      {"http://localhost:5173,https://evil.test", false},
      {"http://localhost/", false},
      {"http://localhost:5173/", false},
      {"http://localhost:", false},
      {"http://localhost:0", false},
      {"http://localhost:65536", false},
      {"http://localhost:08080", false},
      {"https://localhost:5173", false},
      {"http://localhostx:80", false},
      {"http://0.0.0.0:80", false},
      {"quenda://localhost:1", false},
      {"quenda://other", false},
      {"*", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(origin_allowed(c.origin, "quenda"), c.allowed) << c.origin;
}

// The address is passed to the browser as an argument of its own, where a leading dash would turn
// it into a switch. Only listed schemes pass, in either case of letters. Empty is allowed because
// the launch replaces it, while `localhost:3000` fails for want of a scheme.
TEST(BrowserStartChecks, start_url_never_becomes_a_switch) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"", true},
      {"http://localhost:3000/", true},
      {"HTTPS://example.test", true},
      {"file:///home/u/index.html", true},
      {"about:blank", true},
      {"data:text/html,hi", true},
      {"--renderer-cmd-prefix=xterm", false},
      {"-x", false},
      {"javascript:alert(1)", false},
      {"chrome://settings", false},
      {"ftp://x.test", false},
      {"localhost:3000", false},
      {"example.test", false},
  };
  for (const Case& c : cases) EXPECT_EQ(start_url_allowed(c.url), c.allowed) << c.url;
}

TEST(BrowserStartChecks, session_ids_stay_inside_the_base_folder) {
  // Two dots in a row are refused anywhere, even in `x..y`, while a single dot as in `x.y` is
  // fine.
  for (const char* id : {"", "a/b", "..", "x..y", "../x"}) EXPECT_FALSE(session_id_valid(id)) << id;
  // The length is given explicitly because a plain C string would end at the zero byte and the
  // check would see only `a`.
  EXPECT_FALSE(session_id_valid(std::string_view("a\0b", 3)));
  for (const char* id : {"x.y", "s1", "B"}) EXPECT_TRUE(session_id_valid(id)) << id;
}

// Both sources must give the same endpoint. The printed line carries the full address; the file
// has the port on its first line and the path on its second, and the address is put together from
// them with 127.0.0.1.
TEST(DevToolsEndpoint, read_from_the_listening_line_or_the_active_port_file) {
  const DevToolsEndpoint expected{9333, "ws://127.0.0.1:9333/devtools/browser/ab"};
  EXPECT_EQ(parse_devtools_line("DevTools listening on ws://127.0.0.1:9333/devtools/browser/ab"), expected);
  EXPECT_EQ(parse_devtools_line("  DevTools listening on ws://127.0.0.1:9333/devtools/browser/ab \r"), expected);
  // Each line breaks one rule: the scheme must be `ws`, the port must fit 0 to 65535, and the
  // prefix must match in upper and lower case.
  for (const char* line : {"DevTools listening on http://127.0.0.1:9333/x", "DevTools listening on ws://h:99999/x",
                           "DevTools listening on ws://h:-1/x", "devtools listening on ws://h:1/x", "other"}) {
    EXPECT_EQ(parse_devtools_line(line), std::nullopt) << line;
  }
  EXPECT_EQ(parse_devtools_active_port("9333\n/devtools/browser/ab\n"), expected);
  EXPECT_EQ(parse_devtools_active_port("9333\n/devtools/browser/ab"), expected);
  // A port alone is not enough: the second line must hold a path that starts with a slash.
  EXPECT_EQ(parse_devtools_active_port("9333\n\n"), std::nullopt);
  EXPECT_EQ(parse_devtools_active_port("9333\ndevtools/browser/ab"), std::nullopt);
  EXPECT_EQ(parse_devtools_active_port("9333"), std::nullopt);
  EXPECT_EQ(parse_devtools_active_port("x\n/devtools/browser/ab"), std::nullopt);
}

TEST(StderrTail, keeps_the_last_4096_bytes_as_valid_text) {
  StderrTail tail;
  std::string written;
  // Each line is 51 or 52 bytes with its newline, 5190 in all, so the first 1094 bytes must have
  // been dropped and the kept text begins in the middle of a line.
  for (int i = 0; i < 100; ++i) {
    const std::string line = "line " + std::to_string(i) + std::string(44, 'x');
    tail.append_line(line);
    written += line + "\n";
  }
  ASSERT_GT(written.size(), 5000u);
  EXPECT_EQ(tail.text(), written.substr(written.size() - 4096));
  // A cut that would fall inside a character moves past it.
  StderrTail wide;
  // Each line is three bytes, two for the letter and one for the newline, so 9000 are written.
  // 4096 is not a multiple of three, and the lower bound below leaves room for the few bytes given
  // up to avoid splitting a letter.
  for (int i = 0; i < 3000; ++i) wide.append_line("é");
  EXPECT_LE(wide.text().size(), 4096u);
  EXPECT_GE(wide.text().size(), 4090u);
  EXPECT_TRUE(is_valid_utf8(wide.text()));
}

TEST(StderrReader, drains_past_bytes_that_are_not_utf8_and_sends_the_first_endpoint_once) {
  int ends[2];
  // Non-blocking, so the reader may find the pipe empty before anything is written and must wait
  // instead of taking that for the end.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  auto tail = std::make_shared<StderrTail>();
  auto channel = std::make_shared<EndpointChannel>();
  // The descriptor is copied into the lambda and handed over in an `Fd`; the test itself closes
  // only the write end.
  std::thread reader([&, fd = ends[0]] { read_browser_stderr(Fd(fd), tail, channel); });
  const std::string bytes = std::string("bad \xff\xfe line\r\n") +
                            "DevTools listening on ws://127.0.0.1:9333/devtools/browser/ab\n" +
                            "DevTools listening on ws://127.0.0.1:1/devtools/browser/later\n" + "unterminated";
  ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(ends[1]);
  // The reader finishes at end of file, which comes only after the write end is closed. Joining
  // before that would wait forever.
  reader.join();
  // No waiting is needed: the reader is done, so any endpoint has already been sent.
  const auto news = channel->wait_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(std::holds_alternative<DevToolsEndpoint>(news));
  EXPECT_EQ(std::get<DevToolsEndpoint>(news).port, 9333);
  // Each invalid byte becomes one U+FFFD, written as `EF BF BD`, and the carriage return is
  // dropped. The last line had no newline but is still kept and gets one. The second endpoint
  // stays in the tail although it was not the one sent.
  EXPECT_EQ(tail->text(),
            "bad \xEF\xBF\xBD\xEF\xBF\xBD line\nDevTools listening on ws://127.0.0.1:9333/devtools/browser/ab\n"
            "DevTools listening on ws://127.0.0.1:1/devtools/browser/later\nunterminated\n");
}

}  // namespace
}  // namespace quenda::browser
