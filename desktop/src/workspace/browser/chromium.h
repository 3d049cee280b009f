// Finding the Chromium a development browser runs, and the command line it runs with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenda::browser {

// Where find_chromium looks besides the user's chosen path and the Playwright cache.
struct ChromiumPlaces {
  // Looked at before the PATH: Debian's headless shell itself, not the shell script that starts
  // it, so the process started is Chromium (its id is the one signalled and watched).
  std::vector<std::filesystem::path> before_path{"/usr/lib/chromium/chromium-headless-shell"};
  // The command names looked up on the PATH, in order.
  std::vector<std::string> commands{"google-chrome", "google-chrome-stable", "chromium", "chromium-browser",
                                    "microsoft-edge"};
  // None: this program's own PATH.
  std::optional<std::string> search_path;
  // Looked at last.
  std::vector<std::filesystem::path> after_path{"/snap/bin/chromium", "/snap/bin/microsoft-edge"};
};

// The Chromium to run: the configured path (trimmed, a regular file), then the newest headless
// shell and then the newest full Chromium of the Playwright cache under `home`, then the places of
// `places`. Never writes.
std::optional<std::filesystem::path> find_chromium(const std::filesystem::path& home,
                                                   const std::optional<std::string>& configured,
                                                   const ChromiumPlaces& places = {});

// The Playwright cache: ".cache/ms-playwright" in the home folder.
std::filesystem::path playwright_cache(const std::filesystem::path& home);

// The 34 arguments of a development browser: remote debugging on 127.0.0.1 at a port Chromium
// chooses, open to `origin`, on the profile folder, headless at the given size, showing
// `start_url` (about:blank when empty). A headless shell (a path holding "headless-shell") takes
// "--headless", a full Chromium "--headless=new".
std::vector<std::string> launch_chromium(const std::filesystem::path& program, const std::filesystem::path& profile,
                                         const std::string& origin, std::uint32_t width, std::uint32_t height,
                                         const std::string& start_url);

}  // namespace quenda::browser
