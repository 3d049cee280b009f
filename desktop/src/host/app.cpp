#include "host/app.h"

#include <cstdlib>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/caret_rest.h"
#include "host/glib_glue.h"
#include "host/page_port.h"
#include "host/page_server.h"
#include "host/relaunch.h"
#include "host/scheme_body.h"
#include "host/web_window.h"
#include "lib/log.h"
#include "lib/guarded.h"

namespace host {

struct App::Impl {
  Config config;
  AppDirs dirs;
  StateRegistry states;
  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>();
  std::shared_ptr<ParkedAnswers> parked = std::make_shared<ParkedAnswers>();
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  InvokeHandler invoke_handler;
  std::vector<std::string> road_commands;
  SetupHook setup;
  RunEventHandler on_run_event;
  glib::Object<WebKitWebContext> context;
  std::unique_ptr<CaretRest> caret_rest;
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows;
  // Page links are reached from any thread for events; the windows themselves only on the main one.
  std::mutex links_mutex;
  std::vector<std::weak_ptr<PageLink>> links;
  glib::MainLoop loop;
  int exit_code = 0;
  bool exiting = false;
  bool exited = false;
};

namespace {

// How often each web process measures its memory; see where the context is made.
constexpr double kMemoryPollSeconds = 120;

struct SchemeBinding {
  App::Impl* impl;
  SchemeHandler handler;
};

void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  std::int64_t length = 0;
  glib::Object<GInputStream> stream = take_scheme_body(response, length);
  auto reply = glib::Object<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(reply.get(), response.content_type.c_str());
  // Setting the headers replaces the whole set, the type set above included; without a type,
  // "nosniff" makes the engine refuse every style sheet and module script.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

// A scheme request waiting for its answer, which may come from any thread. The request is
// finished and let go on the main thread whatever happens: with the answer, or with a failure
// once the last copy of the reply goes unanswered, so the page never waits on a dropped request.
class PendingSchemeRequest {
 public:
  explicit PendingSchemeRequest(WebKitURISchemeRequest* request) : request_(request) { g_object_ref(request); }
  PendingSchemeRequest(const PendingSchemeRequest&) = delete;
  PendingSchemeRequest& operator=(const PendingSchemeRequest&) = delete;
  ~PendingSchemeRequest() { finish(std::nullopt); }

  void answer(SchemeResponse response) { finish(std::move(response)); }

 private:
  void finish(std::optional<SchemeResponse> response) {
    WebKitURISchemeRequest* request = request_.exchange(nullptr);
    if (request == nullptr) return;
    // Shared, so the task stays copyable with a move-only body (an open file) inside.
    auto answer = std::make_shared<std::optional<SchemeResponse>>(std::move(response));
    on_main([request, answer] {
      auto held = glib::Object<WebKitURISchemeRequest>::adopt(request);
      if (*answer) {
        finish_scheme_request(request, std::move(**answer));
        return;
      }
      glib::Handle<GError, &g_error_free> error(
          g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request ended without an answer"));
      webkit_uri_scheme_request_finish_error(request, error.get());
    });
  }

  std::atomic<WebKitURISchemeRequest*> request_;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* binding = static_cast<SchemeBinding*>(data);
  auto pending = std::make_shared<PendingSchemeRequest>(request);
  quenda::guarded(std::string("um pedido do esquema ") + webkit_uri_scheme_request_get_scheme(request), [&] {
    SchemeRequest req;
    req.uri = webkit_uri_scheme_request_get_uri(request);
    if (const char* path = webkit_uri_scheme_request_get_path(request)) {
      glib::String decoded(g_uri_unescape_string(path, nullptr));
      req.path = decoded.get() != nullptr ? decoded.str() : std::string(path);
    }
    if (const char* method = webkit_uri_scheme_request_get_http_method(request)) req.method = method;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter iter;
      soup_message_headers_iter_init(&iter, headers);
      const char *name, *value;
      while (soup_message_headers_iter_next(&iter, &name, &value)) req.headers[name] = value;
    }
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
      for (const auto& [label, window] : binding->impl->windows) {
        if (window->web_view() == view) req.window_label = label;
      }
    }
    binding->handler(req, [pending](SchemeResponse response) { pending->answer(std::move(response)); });
  });
}

// Splits "plugin:<name>|<command>".
bool split_plugin_call(std::string_view name, std::string_view& plugin, std::string_view& command) {
  constexpr std::string_view kPrefix = "plugin:";
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  name.remove_prefix(kPrefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos) return false;
  plugin = name.substr(0, bar);
  command = name.substr(bar + 1);
  return true;
}

}  // namespace

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  schemes_.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::road_commands(std::vector<std::string> names) {
  road_commands_ = std::move(names);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

std::shared_ptr<App> Builder::build(Config config) {
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open a display for the window");
  if (config.windows.empty()) throw std::runtime_error("the configuration declares no window");
  if (config.pages == nullptr) throw std::runtime_error("the configuration carries no page files");
  for (const auto& w : config.windows) {
    const std::string page = w.url.substr(0, w.url.find_first_of("?#"));
    if (!config.pages->find("/" + page)) throw std::runtime_error("window " + w.label + " shows " + w.url + ", which is not among the page files");
  }

  std::shared_ptr<App> app(new App());
  App::Impl& impl = *app->impl_;
  impl.dirs = AppDirs::resolve(config.identifier);
  impl.config = std::move(config);
  impl.plugins = std::move(plugins_);
  impl.schemes = std::move(schemes_);
  impl.invoke_handler = std::move(invoke_handler_);
  impl.road_commands = std::move(road_commands_);
  impl.setup = std::move(setup_);

  // Found before anything is made: without it no page would get an event or a channel message.
  const std::string extensions = page_extension_folder(impl.dirs).string();

  // Page data (local storage among it) persists between runs under the data folder.
  glib::Object<WebKitWebsiteDataManager> data;
  if (impl.dirs.data && impl.dirs.cache) {
    const std::string data_dir = (*impl.dirs.data / "webview").string();
    const std::string cache_dir = (*impl.dirs.cache / "webview").string();
    data = glib::Object<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  } else {
    data = glib::Object<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
  }
  // Each web process measures its own memory on a timer by reading its whole memory map: with ten
  // terminals open that is 70 to 80 ms of processor time, every 30 s by the engine's default, the
  // largest cost of a window at rest. Every two minutes still gives memory back under pressure soon
  // enough for pages that grow as slowly as these.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSeconds);
  impl.context = glib::Object<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(g_object_new(
      WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(), "memory-pressure-settings", pressure, nullptr)));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_web_extensions_directory(impl.context.get(), extensions.c_str());
  // The extension serves pages of this origin only.
  webkit_web_context_set_web_extensions_initialization_user_data(
      impl.context.get(), g_variant_new_string((impl.config.app_scheme + "://localhost").c_str()));
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context.get());

  App::Impl* raw = &impl;
  const std::string app_scheme = impl.config.app_scheme;
  impl.schemes.emplace(impl.schemes.begin(), app_scheme, [raw](const SchemeRequest& request, SchemeReply reply) {
    if (request.path.starts_with(kParkedAnswerPrefix)) {
      std::optional<ParkedAnswers::Parked> parked = raw->parked->take(request.path, request.window_label);
      if (!parked) return reply(SchemeResponse::not_found());
      SchemeResponse response;
      response.content_type = std::move(parked->content_type);
      response.body = std::move(parked->body);
      response.headers.emplace_back("Cache-Control", "no-store");
      response.headers.emplace_back("X-Content-Type-Options", "nosniff");
      return reply(std::move(response));
    }
    reply(serve_page(raw->config, request.path));
  });
  for (auto& [scheme, handler] : impl.schemes) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(
        impl.context.get(), scheme.c_str(), on_scheme_request, new SchemeBinding{raw, handler},
        [](gpointer data) { glib::destroy(static_cast<SchemeBinding*>(data)); });
  }
  return app;
}

App::App() : impl_(std::make_unique<Impl>()) {}

App::~App() {
  // The windows go before the context their views were made in.
  impl_->windows.clear();
}

std::vector<std::unique_ptr<Plugin>>& App::plugins() { return impl_->plugins; }
StateRegistry& App::states() { return impl_->states; }
Runtime& App::runtime() { return *impl_->runtime; }
const Config& App::config() const { return impl_->config; }
const AppDirs& App::dirs() const { return impl_->dirs; }

Window* App::window(std::string_view label) {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.get();
}

void App::emit(std::string_view event, const Json& payload) {
  {
    std::lock_guard lock(impl_->links_mutex);
    for (auto& weak : impl_->links) {
      if (auto link = weak.lock()) link->send_event(event, payload);
    }
  }
  notify_listeners(event, payload);
}

void App::exit(int code) {
  std::weak_ptr<App> weak = weak_from_this();
  on_main([weak, code] {
    auto self = weak.lock();
    if (!self) return;
    Impl& impl = *self->impl_;
    if (impl.exiting || impl.exited) return;
    RunEvent requested{RunEvent::Kind::ExitRequested, code};
    for (auto& plugin : impl.plugins) plugin->on_run_event(*self, requested);
    if (impl.on_run_event) impl.on_run_event(*self, requested);
    if (requested.prevented) {
      cancel_relaunch();
      return;
    }
    impl.exiting = true;
    impl.exit_code = code;
    RunEvent exit_event{RunEvent::Kind::Exit, code};
    for (auto& plugin : impl.plugins) plugin->on_run_event(*self, exit_event);
    if (impl.on_run_event) impl.on_run_event(*self, exit_event);
    impl.exited = true;
    if (impl.loop) g_main_loop_quit(impl.loop.get());
  });
}

void App::restart() {
  // The new copy starts only after this one has ended and let go of what it holds (its data
  // folder among them): started any earlier, it would find the folder taken and hand over to the
  // program that is about to leave.
  request_relaunch();
  exit(0);
}

int App::run(RunEventHandler on_run_event) {
  start(std::move(on_run_event));
  Impl& impl = *impl_;
  impl.loop.reset(g_main_loop_new(nullptr, FALSE));
  if (!impl.exited) g_main_loop_run(impl.loop.get());
  impl.loop.reset();
  return impl.exit_code;
}

bool App::exited() const { return impl_->exited; }

void App::start(RunEventHandler on_run_event) {
  Impl& impl = *impl_;
  impl.on_run_event = std::move(on_run_event);
  std::weak_ptr<App> weak = weak_from_this();
  impl.caret_rest = std::make_unique<CaretRest>(gtk_settings_get_default());

  for (const auto& config : impl.config.windows) {
    WebWindowHooks hooks;
    hooks.on_call = [weak, label = config.label](Invoke call) {
      auto self = weak.lock();
      if (!self) return;
      call.app = self;
      self->route(label, std::move(call));
    };
    hooks.road_commands = impl.road_commands;
    hooks.on_road_call = [weak, label = config.label, road = impl.road_commands](Invoke call) {
      auto self = weak.lock();
      if (!self) return;
      call.app = self;
      if (std::ranges::find(road, call.command) != road.end()) return self->route(label, std::move(call));
      // Any other command that came this way runs where it always runs.
      on_main([weak, label, call = std::move(call)]() mutable {
        if (auto app = weak.lock()) app->route(label, std::move(call));
      });
    };
    hooks.on_destroyed = [weak](const std::string& label) {
      auto self = weak.lock();
      if (!self) return;
      // The window object is still on the stack of its own destroy signal: free it afterwards.
      auto it = self->impl_->windows.find(label);
      if (it == self->impl_->windows.end()) return;
      std::shared_ptr<WebWindow> doomed = std::move(it->second);
      self->impl_->windows.erase(it);
      on_main_later([doomed = std::move(doomed)]() mutable { doomed.reset(); });
      if (self->impl_->windows.empty()) self->exit(0);
    };
    auto window = std::make_unique<WebWindow>(config, impl.context.get(), impl.config.app_scheme + "://localhost",
                                              impl.config.host_script, impl.config, std::move(hooks), impl.parked);
    {
      std::lock_guard lock(impl.links_mutex);
      impl.links.push_back(window->link());
    }
    impl.windows.emplace(config.label, std::move(window));
  }
  for (const auto& config : impl.config.windows) {
    WebWindow& window = *impl.windows.at(config.label);
    // Keys reach the window first; the web view takes clicks and touches without passing them up.
    impl.caret_rest->watch(GTK_WIDGET(window.gtk_window()));
    impl.caret_rest->watch(GTK_WIDGET(window.web_view()));
    for (auto& plugin : impl.plugins) plugin->on_window_created(*this, window);
    window.load();
    if (config.visible) window.show();
  }

  // Setup runs first thing inside the loop, so no page call or window event is handled before it.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* app = static_cast<App*>(data);
        bool done = false;
        quenda::guarded("a preparacao do app", [&] {
          for (auto& plugin : app->impl_->plugins) plugin->on_setup(*app);
          if (app->impl_->setup) app->impl_->setup(*app);
          done = true;
        });
        // A program that is only partly set up would fail later and out of sight.
        if (!done) app->exit(1);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void App::route(const std::string& label, Invoke call) {
  // The one catch of every page call: a plug-in or command that throws answers the call with what
  // failed, and the failure goes no further than this.
  const std::string name = call.command;
  const Responder responder = call.responder;
  auto failed = [&](std::string_view what) {
    quenda::log_line("[host] o comando " + name + " falhou: " + std::string(what));
    responder.reject(name + ": " + std::string(what));
  };
  try {
    std::string_view plugin_name, command;
    if (split_plugin_call(name, plugin_name, command)) {
      Window* target = window(label);
      if (!impl_->config.grants.allows(label, plugin_name, command) || target == nullptr) {
        responder.reject(std::string(plugin_name) + "." + std::string(command) + " not allowed");
        return;
      }
      for (auto& plugin : impl_->plugins) {
        if (plugin->name() == plugin_name) {
          if (plugin->handle(*this, *target, command, call)) return;
          break;
        }
      }
      responder.reject("plugin command " + name + " not found");
      return;
    }
    if (!impl_->invoke_handler || !impl_->invoke_handler(std::move(call))) responder.reject("Command " + name + " not found");
  } catch (const std::exception& failure) {
    failed(failure.what());
  } catch (...) {
    failed("unknown exception");
  }
}

}  // namespace host
