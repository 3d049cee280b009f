/*
 * Picks the Chromium program to start and builds the arguments it starts with. The search stops at
 * the first hit among the configured path, the Playwright cache, fixed paths, command names and
 * more fixed paths; a place that is missing or unreadable counts as not found, and the search
 * moves on. No state is kept between calls, so launch_chromium judges the kind of build from the
 * program path alone.
 */
#include "workspace/browser/chromium.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "lib/process.h"
#include "lib/utf8.h"
#include "lib/white_space.h"

namespace quenda::browser {

namespace {

namespace fs = std::filesystem;

// The two kinds of build folder the Playwright installer leaves, in the order they are preferred.
struct BuildKind {
  const char* folder_prefix;
  // Matched as a beginning only, so a folder with an architecture after it, such as
  // "chrome-linux64", also fits "chrome-linux".
  const char* platform_prefix;
  const char* executable;
};
constexpr BuildKind kBuildKinds[] = {
    {"chromium_headless_shell-", "chrome-headless-shell-linux", "chrome-headless-shell"},
    {"chromium-", "chrome-linux", "chrome"},
};

// stat follows symbolic links, so a link to a regular file passes, while a folder or a dangling
// link does not.
bool regular_file_at(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// An unsigned decimal that fits 64 bits, with an optional leading "+".
std::optional<std::uint64_t> build_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number past 64 bits, such as 18446744073709551616, is refused here rather than wrapped to a
  // small one.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The build folder of that kind with the greatest number; of equal numbers the first read.
std::optional<fs::path> newest_build_folder(const fs::path& cache, const BuildKind& kind) {
  std::error_code error;
  fs::directory_iterator entries(cache, error);
  if (error) return std::nullopt;
  std::optional<fs::path> newest;
  std::uint64_t newest_number = 0;
  const std::string_view prefix = kind.folder_prefix;
  // The error_code overload keeps a folder that fails midway from throwing; the best build found
  // so far still counts.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const std::string name = lossy_utf8(entries->path().filename().native());
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    const auto number = build_number(std::string_view(name).substr(prefix.size()));
    // Builds compare as numbers, so 1200 beats 999, which text order would reverse. The test for
    // an empty `newest` lets a build numbered 0 be chosen.
    if (number && (!newest || *number > newest_number)) {
      newest = entries->path();
      newest_number = *number;
    }
  }
  return newest;
}

std::optional<fs::path> find_in_build_folder(const fs::path& build, const BuildKind& kind) {
  std::error_code error;
  fs::directory_iterator entries(build, error);
  if (error) return std::nullopt;
  std::vector<fs::path> platforms;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const std::string name = entries->path().filename().native();
    if (is_valid_utf8(name) && name.starts_with(kind.platform_prefix)) platforms.push_back(entries->path());
  }
  // Directory order is unspecified; sorting makes the choice the same on each run when several
  // platform folders hold the executable.
  std::sort(platforms.begin(), platforms.end());
  for (const fs::path& platform : platforms) {
    if (regular_file_at(platform / kind.executable)) return platform / kind.executable;
  }
  return std::nullopt;
}

}  // namespace

fs::path playwright_cache(const fs::path& home) { return home / ".cache" / "ms-playwright"; }

std::optional<fs::path> find_chromium(const fs::path& home, const std::optional<std::string>& configured,
                                      const ChromiumPlaces& places) {
  if (configured) {
    const std::string_view trimmed = trim_white_space(*configured);
    // A configured path that is blank or not a regular file is no error: the automatic search
    // below takes over.
    if (!trimmed.empty() && regular_file_at(fs::path(std::string(trimmed)))) return fs::path(std::string(trimmed));
  }
  const fs::path cache = playwright_cache(home);
  for (const BuildKind& kind : kBuildKinds) {
    // Only the newest build of a kind is looked into. If it lacks the executable, the next kind is
    // tried, not an older build.
    if (auto build = newest_build_folder(cache, kind)) {
      if (auto found = find_in_build_folder(*build, kind)) return found;
    }
  }
  for (const fs::path& place : places.before_path) {
    if (regular_file_at(place)) return place;
  }
  for (const std::string& command : places.commands) {
    auto found = places.search_path ? find_program(command, *places.search_path) : program_on_path(command);
    if (found) return found;
  }
  for (const fs::path& place : places.after_path) {
    if (regular_file_at(place)) return place;
  }
  return std::nullopt;
}

std::vector<std::string> launch_chromium(const fs::path& program, const fs::path& profile, const std::string& origin,
                                         std::uint32_t width, std::uint32_t height, const std::string& start_url) {
  // The whole path is searched, not just the file name. Playwright's folder
  // "chromium_headless_shell-1200" has underscores and would not match by itself; the
  // "chrome-headless-shell" executable inside it does.
  const bool headless_shell = lossy_utf8(program.native()).find("headless-shell") != std::string::npos;
  // The program itself is not in the list. Port 0 lets Chromium choose a free port, which must
  // then be learned from its stderr or its DevToolsActivePort file. The two literals of
  // --disable-features join into one argument, so a comma between them would split the switch. The
  // disk cache is held to 50 MiB (50 * 1024 * 1024).
  return {
      "--remote-debugging-port=0",
      "--remote-debugging-address=127.0.0.1",
      "--remote-allow-origins=" + origin,
      "--user-data-dir=" + lossy_utf8(profile.native()),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      "--disable-component-extensions-with-background-pages",
      "--disable-default-apps",
      "--disable-dev-shm-usage",
      "--disable-extensions",
      "--disable-features=Translate,OptimizationHints,DialMediaRouteProvider,GlobalMediaControls,MediaRouter,"
      "PaintHolding",
      "--disable-hang-monitor",
      "--disable-ipc-flooding-protection",
      "--disable-popup-blocking",
      "--disable-prompt-on-repost",
      "--disable-renderer-backgrounding",
      "--disable-sync",
      "--enable-features=CDPScreenshotNewSurface",
      "--force-color-profile=srgb",
      "--metrics-recording-only",
      "--no-sandbox",
      "--hide-scrollbars",
      "--mute-audio",
      "--use-mock-keychain",
      "--password-store=basic",
      "--disk-cache-size=52428800",
      headless_shell ? "--headless" : "--headless=new",
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      start_url.empty() ? "about:blank" : start_url,
  };
}

}  // namespace quenda::browser
