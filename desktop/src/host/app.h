// The web-view application: a builder with plug-ins, windows that each hold one web view showing
// the page store, page calls routed to plug-ins or to the program's command handler, events and
// channels to the page, custom URI schemes, managed states, the setup hook and run events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/config.h"
#include "host/dirs.h"
#include "host/event_listeners.h"
#include "host/ipc.h"
#include "host/runtime.h"
#include "host/states.h"
#include "lib/fd.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace host {

class App;
class Window;

// What commands reach of the application. Safe to use from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual StateRegistry& states() = 0;
  virtual Runtime& runtime() = 0;
  virtual const Config& config() const = 0;
  virtual const AppDirs& dirs() const = 0;
  // Send an event to every page; listeners registered with `listen` for `event` hear it too.
  // Implementations hand every event to `notify_listeners`.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Ask the application to end with `code`: run events first, then the main loop stops.
  virtual void exit(int code) = 0;
  // End this program and ask for a new copy of it once it has ended (host/relaunch.h).
  virtual void restart() = 0;
  // The window of that label, or null. Main thread only.
  virtual Window* window(std::string_view label) = 0;

  template <class T>
  std::shared_ptr<T> state() { return states().get<T>(); }

  // From now on `listener` hears every `event` emitted, on the emitting thread, with the payload
  // as the JSON text the pages receive, written once per event. The id removes it.
  std::uint64_t listen(std::string event, EventListener listener) {
    return listeners_.add(std::move(event), std::move(listener));
  }
  void unlisten(std::uint64_t id) { listeners_.remove(id); }

 protected:
  void notify_listeners(std::string_view event, const Json& payload) const { listeners_.notify(event, payload); }

 private:
  EventListeners listeners_;
};

struct RunEvent {
  enum class Kind { ExitRequested, Exit };
  Kind kind;
  int code = 0;
  // For ExitRequested: keep the application running.
  void prevent_exit() { prevented = true; }
  bool prevented = false;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized, ScaleChanged };
  Kind kind;
  int x = 0, y = 0, width = 0, height = 0;  // Moved / Resized, logical pixels
  // For CloseRequested: keep the window open.
  void prevent_close() { prevented = true; }
  bool prevented = false;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// A top-level window with its web view. Every method runs on the main thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual void set_title(const std::string& title) = 0;
  virtual std::string title() const = 0;
  virtual void set_resizable(bool resizable) = 0;
  virtual bool resizable() const = 0;
  virtual void set_size(int width, int height) = 0;       // logical pixels
  virtual Rect frame() const = 0;                         // position and size, logical pixels
  virtual void set_position(int x, int y) = 0;
  virtual void center() = 0;
  virtual bool is_maximized() const = 0;
  virtual void set_maximized(bool maximized) = 0;
  virtual bool is_fullscreen() const = 0;
  virtual void set_fullscreen(bool fullscreen) = 0;
  virtual bool is_visible() const = 0;
  virtual void show() = 0;
  virtual void present() = 0;
  virtual int scale_factor() const = 0;
  // Work area of the monitor the window is on, logical pixels; empty when unknown.
  virtual std::optional<Rect> monitor_work_area() const = 0;
  // Ask to close: CloseRequested handlers run first and may keep it open.
  virtual void close() = 0;
  virtual void destroy() = 0;

  virtual void on_event(std::function<void(WindowEvent&)> handler) = 0;

  // Run `script` in the top frame of the page, ignoring its result.
  virtual void run_script(const std::string& script) = 0;
  // Reload the page from the page store.
  virtual void reload() = 0;

  virtual GtkWindow* gtk_window() const = 0;
  virtual WebKitWebView* web_view() const = 0;
};

// A request on a custom URI scheme. `reply` may be called from any thread, once.
struct SchemeRequest {
  std::string uri;     // the whole address
  std::string path;    // its path, percent-decoded
  std::string method;  // "GET"
  std::map<std::string, std::string> headers;
  std::string window_label;
};

struct SchemeResponse {
  int status = 200;
  std::string content_type = "application/octet-stream";
  // Sent after Content-Type, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  // A body streamed from an open file instead of `body`: read from the descriptor's offset,
  // `file_length` bytes. A file of any size is sent without being held in memory.
  quenda::Fd file;
  std::uint64_t file_length = 0;

  static SchemeResponse not_found();
};

using SchemeReply = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(const SchemeRequest&, SchemeReply reply)>;

// A plug-in: page commands "plugin:<name>|<command>" plus hooks into the application's life.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual void on_setup(App&) {}
  virtual void on_window_created(App&, Window&) {}
  virtual void on_run_event(App&, RunEvent&) {}
  // Handles one granted command; answers through `call.responder`. Returns false when the plug-in
  // has no such command. Runs on the main thread.
  virtual bool handle(App& app, Window& window, std::string_view command, Invoke& call) = 0;
};

using InvokeHandler = std::function<bool(Invoke call)>;
using SetupHook = std::function<void(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& register_uri_scheme(std::string scheme, SchemeHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  // Commands the handler may run on any thread. The page sends these over its document's return
  // socket, and they reach the handler on the thread that reads it, so neither they nor their
  // answers wait for the main loop. None of them may name a plug-in.
  Builder& road_commands(std::vector<std::string> names);
  Builder& setup(SetupHook hook);
  // Makes the application. Throws std::runtime_error with the reason when it cannot.
  std::shared_ptr<App> build(Config config);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::vector<std::pair<std::string, SchemeHandler>> schemes_;
  InvokeHandler invoke_handler_;
  std::vector<std::string> road_commands_;
  SetupHook setup_;
};

class App : public AppHandle, public std::enable_shared_from_this<App> {
 public:
  ~App() override;

  // Creates the configured windows, calls the setup hook once, then runs the main loop until the
  // application exits. Returns the exit code.
  int run(RunEventHandler on_run_event);
  // What `run` does before its loop: windows, page loads and the setup hook (queued first on the
  // main context). For callers that drive the main context themselves.
  void start(RunEventHandler on_run_event);
  // The application went through its exit.
  bool exited() const;

  StateRegistry& states() override;
  Runtime& runtime() override;
  const Config& config() const override;
  const AppDirs& dirs() const override;
  void emit(std::string_view event, const Json& payload) override;
  void exit(int code) override;
  void restart() override;
  Window* window(std::string_view label) override;

  template <class T>
  T* plugin() {
    for (auto& p : plugins()) {
      if (auto* found = dynamic_cast<T*>(p.get())) return found;
    }
    return nullptr;
  }

  struct Impl;

 private:
  friend class Builder;
  App();
  std::vector<std::unique_ptr<Plugin>>& plugins();
  // Sends a page call to its plug-in or to the program's command handler. Main thread, but for
  // the road's commands, which name no plug-in.
  void route(const std::string& window_label, Invoke call);
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
