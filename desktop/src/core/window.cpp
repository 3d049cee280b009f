#include "core/window.h"

#include <gtk/gtk.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "host/glib_glue.h"
#include "host/plugins/plugins.h"
#include "lib/guarded.h"
#include "lib/log.h"

namespace quenda {

namespace {

using namespace std::chrono_literals;

constexpr double kMaxWidth = 1380, kMaxHeight = 880;
constexpr double kMinLimitWidth = 1040, kMinLimitHeight = 680;
constexpr auto kGrowthDuration = 520ms;
constexpr auto kFramePause = 16ms;
constexpr auto kRestorePause = 40ms;
constexpr auto kShowPause = 160ms;

std::atomic<bool> ready{false};

void window_line(const std::string& text) { log_raw("[window] " + text + "\n"); }

std::string whole(double value) { return std::to_string(static_cast<long long>(std::llround(value))); }

FrameRect rounded(FrameRect r) { return {std::round(r.x), std::round(r.y), std::round(r.width), std::round(r.height)}; }

double clamp_within(double value, double low, double span, double size) {
  return std::clamp(value, low, std::max(low + span - size, low));
}

// Runs `step` on the main thread with the window looked up there, and waits up to `deadline` for
// its answer; nothing when the window is gone or the main thread did not answer in time.
template <class T>
std::optional<T> on_main_with(const WindowHandle& handle, std::chrono::milliseconds deadline,
                              std::function<T(host::Window&)> step) {
  std::optional<std::optional<T>> answer = host::on_main_wait<std::optional<T>>(
      [handle, step = std::move(step)]() -> std::optional<T> {
        if (host::Window* window = handle.app->window(handle.label)) return step(*window);
        return std::nullopt;
      },
      deadline);
  if (!answer) {
    window_line("a thread principal nao respondeu em " + std::to_string(deadline.count()) + " ms");
    return std::nullopt;
  }
  return std::move(*answer);
}

template <class T>
std::optional<T> ask_main(const WindowHandle& handle, std::function<T(host::Window&)> step) {
  return on_main_with<T>(handle, kAnswerDeadline, std::move(step));
}

void tell_main(const WindowHandle& handle, std::function<void(host::Window&)> step) {
  on_main_with<bool>(handle, kAckDeadline, [step = std::move(step)](host::Window& window) {
    step(window);
    return true;
  });
}

// Main-thread reads and writes of the window.

FrameRect window_frame(host::Window& window) {
  const host::Rect r = window.frame();
  return {double(r.x), double(r.y), double(r.width), double(r.height)};
}

// The monitor's work area less the height of the window's title bar, when the window manager
// draws one.
std::optional<FrameRect> work_area(host::Window& window) {
  const auto area = window.monitor_work_area();
  if (!area) return std::nullopt;
  double title_bar = 0;
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()))) {
    GdkRectangle outer;
    gdk_window_get_frame_extents(gdk, &outer);
    int inner_width = 0, inner_height = 0;
    gtk_window_get_size(window.gtk_window(), &inner_width, &inner_height);
    title_bar = std::max(0, outer.height - inner_height);
  }
  return FrameRect{double(area->x), double(area->y), double(area->width),
                   std::max(0.0, double(area->height) - title_bar)};
}

void apply_rect(host::Window& window, const FrameRect& r) {
  window.set_position(int(std::lround(r.x)), int(std::lround(r.y)));
  window.set_size(int(std::lround(r.width)), int(std::lround(r.height)));
}

std::optional<host::plugins::WindowStatePlugin::State> saved_state(const WindowHandle& handle) {
  auto* app = dynamic_cast<host::App*>(handle.app.get());
  auto* plugin = app != nullptr ? app->plugin<host::plugins::WindowStatePlugin>() : nullptr;
  if (plugin == nullptr) return std::nullopt;
  return plugin->recorded(handle.label);
}

void restore_fullscreen(const WindowHandle& handle, host::Window& window) {
  if (auto saved = saved_state(handle)) window.set_fullscreen(saved->fullscreen);
}

void set_minimum_size(host::Window& window, double width, double height) {
  gtk_widget_set_size_request(GTK_WIDGET(window.gtk_window()), int(std::lround(std::min(width, kMinLimitWidth))),
                              int(std::lround(std::min(height, kMinLimitHeight))));
}

// Small, where the grown window's centre will be, and inside the work area.
void place_opening_window(host::Window& window, std::optional<FrameRect> earlier) {
  if (window.is_visible()) return;
  const FrameRect current = window_frame(window);
  if (earlier && at_opening_size(current)) {
    const auto area = work_area(window);
    const bool moved = std::abs(current.x - earlier->x) > 1 || std::abs(current.y - earlier->y) > 1;
    double cx = current.x + current.width / 2, cy = current.y + current.height / 2;
    if (moved && area) {
      const double tw = std::round(std::clamp(area->width, kOpeningWidth, kMaxWidth));
      const double th = std::round(std::clamp(area->height, kOpeningHeight, kMaxHeight));
      const double px = std::round(clamp_within(current.x, area->x, area->width, tw));
      const double py = std::round(clamp_within(current.y, area->y, area->height, th));
      cx = px + tw / 2, cy = py + th / 2;
    } else if (moved) {
      cx = std::round(current.x) + kMaxWidth / 2, cy = std::round(current.y) + kMaxHeight / 2;
    }
    double x = cx - kOpeningWidth / 2, y = cy - kOpeningHeight / 2;
    if (area) {
      x = clamp_within(x, area->x, area->width, kOpeningWidth);
      y = clamp_within(y, area->y, area->height, kOpeningHeight);
    }
    apply_rect(window, {std::round(x), std::round(y), kOpeningWidth, kOpeningHeight});
  }
  window.show();
  window.present();
  window_line("abertura em " + describe_rect(window_frame(window)));
}

struct GrowthPlan {
  bool grow = false;
  FrameRect from, to;
};

GrowthPlan plan_growth(host::Window& window) {
  const FrameRect frame = window_frame(window);
  if (!at_opening_size(frame)) {
    window_line("a janela ja saiu do tamanho de abertura: " + describe_rect(frame));
    return {};
  }
  const auto area = work_area(window);
  const FrameRect target = growth_target(frame, area);
  // GTK sizes a window that is not resizable by its content alone and ignores resize requests.
  window.set_resizable(true);
  window_line("crescendo de " + describe_rect(frame) + " para " + describe_rect(target) + ", area visivel " +
              describe_rect(area));
  return {true, frame, target};
}

// `size` is the size just asked for, which the window may not report yet.
void settle_window(const WindowHandle& handle, std::optional<FrameRect> size = std::nullopt) {
  tell_main(handle, [handle, size](host::Window& window) {
    window.set_resizable(true);
    const FrameRect frame = size.value_or(window_frame(window));
    set_minimum_size(window, frame.width, frame.height);
    restore_fullscreen(handle, window);
  });
  tell_main(handle, [](host::Window& window) { focus_web_view(window); });
}

// The animation of the growth, run by a main-loop timer: one frame every 16 ms from the plan's
// start to its target, then a tick at a time, up to 30, for the window to report the size it was
// given (it does only once the display server has confirmed it).
class Growth {
 public:
  Growth(WindowHandle handle, GrowthPlan plan) : handle_(std::move(handle)), plan_(plan) {}

  // Starts the timer, on the main thread, with the first frame at once. Answers the frame the
  // window took at the end, and how many frames it was given; nothing when the window went or the
  // main thread did not finish in time.
  static std::optional<std::pair<FrameRect, unsigned>> run(const WindowHandle& handle, const GrowthPlan& plan) {
    auto growth = std::make_shared<Growth>(handle, plan);
    std::future<std::optional<FrameRect>> ended = growth->ended_.get_future();
    host::on_main([growth] {
      growth->start_ = std::chrono::steady_clock::now();
      if (growth->tick() == G_SOURCE_CONTINUE) {
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(kFramePause.count()),
            [](gpointer data) -> gboolean { return (*static_cast<std::shared_ptr<Growth>*>(data))->tick(); },
            new std::shared_ptr<Growth>(growth),
            [](gpointer data) { host::glib::destroy(static_cast<std::shared_ptr<Growth>*>(data)); });
      }
    });
    const auto patience = kGrowthDuration + kFramePause * (kSettleTicks + 1) + kAnswerDeadline;
    if (ended.wait_for(patience) != std::future_status::ready) {
      window_line("a thread principal nao terminou o crescimento em " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(patience).count()) + " ms");
      return std::nullopt;
    }
    std::optional<FrameRect> took;
    try {
      took = ended.get();
    } catch (const std::future_error&) {
      // The main loop ended with the timer still there: nothing was taken.
    }
    if (!took) return std::nullopt;
    return std::pair(*took, growth->frames_.load());
  }

 private:
  static constexpr int kSettleTicks = 30;

  gboolean tick() {
    if (finished_) return G_SOURCE_REMOVE;
    host::Window* window = handle_.app->window(handle_.label);
    if (window == nullptr) return finish(std::nullopt);
    if (!landed_) {
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
      const double p = std::min(elapsed.count() / std::chrono::duration<double>(kGrowthDuration).count(), 1.0);
      apply_rect(*window, growth_frame(plan_.from, plan_.to, p));
      ++frames_;
      landed_ = p >= 1;
      return G_SOURCE_CONTINUE;
    }
    const FrameRect now = window_frame(*window);
    if (now == plan_.to || ++settle_ticks_ >= kSettleTicks) return finish(now);
    return G_SOURCE_CONTINUE;
  }

  gboolean finish(std::optional<FrameRect> took) {
    finished_ = true;
    ended_.set_value(took);
    return G_SOURCE_REMOVE;
  }

  const WindowHandle handle_;
  const GrowthPlan plan_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<unsigned> frames_{0};
  bool landed_ = false;
  int settle_ticks_ = 0;
  bool finished_ = false;
  std::promise<std::optional<FrameRect>> ended_;
};

bool grow_animated(const WindowHandle& handle) {
  const auto plan = ask_main<GrowthPlan>(handle, plan_growth);
  if (!plan || !plan->grow) {
    settle_window(handle);
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto grown = Growth::run(handle, *plan);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  window_line("tamanho de trabalho " + describe_rect(grown ? std::optional(grown->first) : std::nullopt) + " em " +
              std::to_string(took.count()) + " ms e " + std::to_string(grown ? grown->second : 0) + " quadros");
  settle_window(handle, plan->to);
  return true;
}

bool grow_at_once(const WindowHandle& handle) {
  const auto grew = ask_main<bool>(handle, [handle](host::Window& window) {
    window.set_resizable(true);
    FrameRect frame = window_frame(window);
    bool grew = false;
    if (at_opening_size(frame)) {
      const FrameRect target = growth_target(frame, work_area(window));
      window.set_size(int(target.width), int(target.height));
      window_line("tamanho de trabalho " + whole(target.width) + "x" + whole(target.height) + " sem animacao");
      frame = target;
      grew = true;
    }
    set_minimum_size(window, frame.width, frame.height);
    restore_fullscreen(handle, window);
    return grew;
  });
  tell_main(handle, [](host::Window& window) { focus_web_view(window); });
  return grew.value_or(false);
}

}  // namespace

std::string describe_rect(const std::optional<FrameRect>& rect) {
  if (!rect) return "nenhum";
  return whole(rect->x) + "," + whole(rect->y) + " " + whole(rect->width) + "x" + whole(rect->height);
}

bool at_opening_size(const FrameRect& frame) { return frame.width <= 442 && frame.height <= 322; }

FrameRect growth_target(const FrameRect& frame, const std::optional<FrameRect>& area) {
  const double tw = area ? std::clamp(area->width, kOpeningWidth, kMaxWidth) : kMaxWidth;
  const double th = area ? std::clamp(area->height, kOpeningHeight, kMaxHeight) : kMaxHeight;
  double x = frame.x + frame.width * 0.5 - tw * 0.5;
  double y = frame.y + frame.height * 0.5 - th * 0.5;
  if (area) {
    x = clamp_within(x, area->x, area->width, tw);
    y = clamp_within(y, area->y, area->height, th);
  }
  return rounded({x, y, tw, th});
}

FrameRect growth_frame(const FrameRect& from, const FrameRect& to, double p) {
  const double e = 1 - std::pow(1 - p, 3);
  auto mix = [e](double a, double b) { return a + (b - a) * e; };
  return rounded({mix(from.x, to.x), mix(from.y, to.y), mix(from.width, to.width), mix(from.height, to.height)});
}

bool is_x11_session(const i18n::EnvLookup& env) {
  const auto wayland = env("WAYLAND_DISPLAY");
  if (!wayland || wayland->empty()) return true;
  const auto backend = env("GDK_BACKEND");
  if (!backend) return false;
  std::string_view first = *backend;
  first = first.substr(0, first.find(','));
  while (!first.empty() && std::isspace(static_cast<unsigned char>(first.front()))) first.remove_prefix(1);
  while (!first.empty() && std::isspace(static_cast<unsigned char>(first.back()))) first.remove_suffix(1);
  return first.size() == 3 && std::tolower(static_cast<unsigned char>(first[0])) == 'x' && first[1] == '1' &&
         first[2] == '1';
}

std::optional<WindowHandle> current_webview_window(const std::shared_ptr<host::AppHandle>& app,
                                                   const std::string& window_label) {
  if (!app) return std::nullopt;
  WindowHandle handle{app, window_label};
  const auto exists = ask_main<bool>(handle, [](host::Window& window) { return window.web_view() != nullptr; });
  if (!exists.value_or(false)) return std::nullopt;
  return handle;
}

void set_frontend_ready() { ready.store(true, std::memory_order_relaxed); }
bool frontend_ready() { return ready.load(std::memory_order_relaxed); }

void focus_web_view(host::Window& window) {
  if (WebKitWebView* view = window.web_view()) gtk_widget_grab_focus(GTK_WIDGET(view));
}

bool prepare_window(const WindowHandle& handle) {
  // The page's splash_ready, a window_grow and the watchdog's rescue can each come first, on
  // threads of their own. One opening at a time: a second one read the position the first had
  // just restored as the window's own, and showed the small window there, off the grown one's centre.
  static std::mutex opening;
  const std::lock_guard<std::mutex> one_at_a_time(opening);
  const auto needs_showing = ask_main<bool>(handle, [](host::Window& window) { return !window.is_visible(); });
  if (!needs_showing.value_or(false)) return false;
  if (is_x11_session()) {
    const auto earlier = ask_main<FrameRect>(handle, [handle](host::Window& window) {
      const FrameRect frame = window_frame(window);
      if (auto saved = saved_state(handle)) window.set_position(saved->x, saved->y);
      return frame;
    });
    std::this_thread::sleep_for(kRestorePause);
    tell_main(handle, [earlier](host::Window& window) { place_opening_window(window, earlier); });
  } else {
    tell_main(handle, [](host::Window& window) {
      window.show();
      window.present();
    });
  }
  return true;
}

bool grow_window(const WindowHandle& handle) {
  if (prepare_window(handle)) std::this_thread::sleep_for(kShowPause);
  return is_x11_session() ? grow_animated(handle) : grow_at_once(handle);
}

namespace {

// The rescue, once the watchdog's delay has passed: unless the page signalled, logs it, gives the
// window its system frame back when it has none, and grows it.
void rescue_window(const WindowHandle& handle, std::chrono::milliseconds delay) {
  const auto decorated =
      ask_main<bool>(handle, [](host::Window& window) { return gtk_window_get_decorated(window.gtk_window()) != FALSE; });
  const bool system_frame = decorated.has_value() && !*decorated;
  if (frontend_ready()) return;
  const auto seconds = std::chrono::duration<double>(delay).count();
  window_line("o frontend nao sinalizou a abertura em " + (std::fmod(seconds, 1.0) == 0 ? whole(seconds) : std::to_string(seconds)) +
              " s; resgatando a janela {grow: true, system_frame: " + (system_frame ? "true" : "false") + "}");
  if (system_frame) {
    host::on_main([handle] {
      if (host::Window* window = handle.app->window(handle.label)) gtk_window_set_decorated(window->gtk_window(), TRUE);
    });
  }
  grow_window(handle);
}

}  // namespace

void start_window_watchdog(const WindowHandle& handle, std::chrono::milliseconds delay, std::function<void()> decided) {
  host::Runtime& runtime = handle.app->runtime();
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime.io(), delay);
  // The timer keeps itself until it fires; the rescue waits on the main thread, so it runs on the
  // blocking pool.
  timer->async_wait([timer, handle, delay, decided = std::move(decided)](const boost::system::error_code& error) {
    if (error) return;
    handle.app->runtime().blocking().post([handle, delay, decided] {
      guarded("[window] o resgate da janela", [&] { rescue_window(handle, delay); });
      if (decided) decided();
    });
  });
}

}  // namespace quenda
