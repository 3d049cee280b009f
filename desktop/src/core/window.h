// Opening the main window: the page shows the small splash window, then grows it to a working
// size that fits the monitor; a watchdog rescues the window when the page never says it started.
//
// Window state is touched only on the main thread. The code that decides runs on the runtime's
// blocking pool (the opening commands and the watchdog's rescue) and posts one step at a time to the
// main thread, waiting for each with a deadline, so a busy main thread never hangs it; the growth's
// animation is a main-loop timer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.h"
#include "i18n/locale.h"

namespace quenda {

// A window rectangle in logical pixels. GTK 3 reports window geometry in logical pixels already,
// so no scale factor is applied anywhere below.
struct FrameRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const FrameRect&) const = default;
};

inline constexpr double kOpeningWidth = 440, kOpeningHeight = 320;
inline constexpr std::chrono::milliseconds kWatchdogDelay{6000};
inline constexpr std::chrono::milliseconds kAnswerDeadline{2500};
inline constexpr std::chrono::milliseconds kAckDeadline{500};

// "x,y WxH", or "nenhum" for an unknown rectangle, as the "[window]" lines show them.
std::string describe_rect(const std::optional<FrameRect>& rect);

// Still at the size it opened with (within two pixels of it).
bool at_opening_size(const FrameRect& frame);

// The working size for `work_area` (clamped to 440..1380 x 320..880; 1380 x 880 without one),
// placed to keep the centre of `frame` and, with a work area, moved inside it. Rounded.
FrameRect growth_target(const FrameRect& frame, const std::optional<FrameRect>& work_area);

// The animation's frame at progress p (0..1): an ease-out cubic from `from` to `to`, rounded.
FrameRect growth_frame(const FrameRect& from, const FrameRect& to, double p);

// True when WAYLAND_DISPLAY is unset or empty, or GDK_BACKEND names x11 first.
bool is_x11_session(const i18n::EnvLookup& env = i18n::process_env);

// One window reached from any thread: every use looks the window up again on the main thread, so
// a window that has gone is simply not there.
struct WindowHandle {
  std::shared_ptr<host::AppHandle> app;
  std::string label;
};

// The window of the calling page; fails with "current webview is not a WebviewWindow" when that
// page has no window of its own.
std::optional<WindowHandle> current_webview_window(const std::shared_ptr<host::AppHandle>& app,
                                                   const std::string& window_label);

// The page said it is running: the watchdog leaves the window alone.
void set_frontend_ready();
bool frontend_ready();

// Gives keyboard focus to the window's page. Main thread.
void focus_web_view(host::Window& window);

// Shows the window when it is not shown yet (on X11 where its saved position puts it, small and
// centred where the grown window will be); answers whether it did.
bool prepare_window(const WindowHandle& window);

// prepare_window, then the growth to the working size (animated on X11), after which the window is
// resizable with its minimum size and its saved full-screen state. Answers whether it grew.
bool grow_window(const WindowHandle& window);

// Starts the watchdog, a timer on the application's runtime: after `delay`, unless the page
// signalled, it logs the rescue, gives the window its system frame back when it has none, and
// grows it, from the blocking pool. `decided` runs once it has done so or left the window alone.
void start_window_watchdog(const WindowHandle& window, std::chrono::milliseconds delay = kWatchdogDelay,
                           std::function<void()> decided = {});

}  // namespace quenda
