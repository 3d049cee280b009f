#include "host/web_window.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <variant>

#include "host/compositing.h"
#include "host/glib_glue.h"
#include "host/nonce.h"
#include "host/page_port_wire.h"
#include "host/runtime.h"
#include "lib/guarded.h"
#include "lib/log.h"

namespace host {

namespace {

using ScriptReply = glib::Handle<WebKitScriptMessageReply, &webkit_script_message_reply_unref>;

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Addresses a frame of the page may navigate to: the page's own files, previews, and the blank
// documents the engine uses for new frames. Anything else would put foreign content in the window.
// The top frame itself never leaves the page's origin (on_decide_policy, on_load_changed).
bool frame_address_allowed(std::string_view uri, std::string_view origin) {
  return starts_with(uri, std::string(origin) + "/") || starts_with(uri, "preview:") ||
         starts_with(uri, "http://preview.localhost/") || uri == "about:blank" || uri == "about:srcdoc" ||
         starts_with(uri, "blob:");
}

// The reply text of one call. A binary answer travels as base64 under "bytes", the same form a
// call's byte arguments take, and the page hands it to the caller as a Uint8Array. An answer larger
// than one IPC message should carry is parked for the page to fetch from the address under
// "fetch", as the raw bytes or the JSON text that "form" names. The reply to a call over the return
// socket goes back in the page's ring, which takes text of any length in parts, several times
// faster than the engine reads a fetch of the page's address: its JSON is never parked.
enum class Road { Engine, Ring };
std::string reply_text(bool ok, Json value, ParkedAnswers& parked, const std::string& label, Road road) {
  auto fetch_reply = [ok](const std::string& path, std::string_view form) {
    return std::string(R"({"ok":)") + (ok ? "true" : "false") + R"(,"fetch":")" + path + R"(","form":")" +
           std::string(form) + R"("})";
  };
  if (ok && value.is_binary()) {
    std::vector<std::uint8_t>& bytes = value.get_binary();
    // Base64 makes four characters of every three bytes.
    if (bytes.size() / 3 * 4 + 64 > kMaxInlineReply) {
      return fetch_reply(parked.park(label, "application/octet-stream", std::move(bytes)), "bytes");
    }
    return std::string(R"({"ok":true,"bytes":")") + glib::String(g_base64_encode(bytes.data(), bytes.size())).str() +
           R"("})";
  }
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (road == Road::Engine && text.size() + 64 > kMaxInlineReply) {
    return fetch_reply(parked.park(label, "application/json", Bytes(text.begin(), text.end())), "json");
  }
  return std::string(R"({"ok":)") + (ok ? R"(true,"value":)" : R"(false,"error":)") + text + "}";
}

// An address for the log: a data: or blob: address may be long and carry the document itself.
std::string shown_address(const char* uri) {
  constexpr std::size_t kShown = 120;
  if (uri == nullptr) return "(sem endereco)";
  std::string_view text(uri);
  return text.size() <= kShown ? std::string(text) : std::string(text.substr(0, kShown)) + "...";
}

void reply_refused(WebKitScriptMessageReply* reply, const char* why) {
  webkit_script_message_reply_return_error_message(reply, why);
}

// Engine features the window asks for, by identifier; one this engine lacks is left out.
//
// A page nobody can see (its window hidden or minimised) runs its timers ever more seldom and no
// CSS animation at all. The engine does the first two by default; asking for them here keeps them
// should a default change, and adds the growing throttle of timers.
//
// The compositor draws only the part of the window that changed instead of all of it on every
// frame. Without a GPU (a virtual machine, a remote desktop) the whole window drawn in software
// costs 30 to 150 ms of CPU a frame: a breathing empty-state glyph took 1.7 cores and kept a
// keystroke's echo waiting; drawing what changed brings that glyph under a third of a core.
constexpr std::string_view kWantedFeatures[] = {"HiddenPageDOMTimerThrottling", "HiddenPageDOMTimerThrottlingAutoIncreases",
                                                "HiddenPageCSSAnimationSuspension", "UseDamagingInformationForCompositing"};

void enable_wanted_features(WebKitSettings* settings) {
  glib::Handle<WebKitFeatureList, &webkit_feature_list_unref> features(webkit_settings_get_all_features());
  for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
    const char* id = webkit_feature_get_identifier(feature);
    for (std::string_view wanted : kWantedFeatures) {
      if (id != nullptr && wanted == id) webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
}

// The call the text of a page's message asks for, once it carries the window's token and names a
// command; else why it is refused. Any thread.
std::variant<Invoke, const char*> read_call(const std::string& text, const std::string& token, CallOrigin origin,
                                            std::weak_ptr<PageLink> link) {
  Json message = Json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("token") || !message["token"].is_string() ||
      !same_secret(message["token"].get_ref<const std::string&>(), token)) {
    return "IPC refused: the caller is not the application's page";
  }
  if (!message.contains("cmd") || !message["cmd"].is_string()) return "IPC refused: the call names no command";

  Invoke call;
  call.command = message["cmd"].get<std::string>();
  if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_string()) {
    gsize length = 0;
    glib::Handle<guchar, &g_free> raw(g_base64_decode(bytes->get_ref<const std::string&>().c_str(), &length));
    call.payload = Bytes(raw.get(), raw.get() + length);
  } else if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    call.payload = std::move(*args);
  } else {
    call.payload = Json::object();
  }
  call.origin = std::move(origin);
  call.channel = [link = std::move(link)](const Json& value) -> ChannelRef {
    if (!value.is_object() || value.size() != 1) return nullptr;
    auto id = value.find(kChannelKey);
    if (id == value.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > UINT32_MAX) return nullptr;
    auto page = link.lock();
    return page ? page->channel(id->get<std::uint32_t>()) : nullptr;
  };
  return call;
}

}  // namespace

WebWindow::WebWindow(const WindowConfig& config, WebKitWebContext* context, std::string origin,
                     std::string_view host_script, const Config& app_config, WebWindowHooks hooks,
                     std::shared_ptr<ParkedAnswers> parked)
    : label_(config.label),
      url_(origin + "/" + config.url),
      origin_(std::move(origin)),
      token_(make_call_token()),
      parked_(std::move(parked)),
      link_(std::make_shared<PageLink>()),
      port_(link_),
      app_config_(app_config),
      hooks_(std::move(hooks)) {
  content_ = glib::Object<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  Json boot = {{"token", token_},
               {"label", label_},
               {"version", app_config.version},
               {"name", app_config.product_name},
               {"identifier", app_config.identifier},
               {"road", hooks_.road_commands}};
  std::string source = "(function(__QUENDA_HOST_CONFIG__){";
  source.append(host_script);
  source += "\n})(" + boot.dump() + ");";
  const std::string own_pages = origin_ + "/*";
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  glib::Handle<WebKitUserScript, &webkit_user_script_unref> script(webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(content_.get(), script.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), "quenda", nullptr);
  g_signal_connect(content_.get(), "script-message-with-reply-received::quenda", G_CALLBACK(on_script_message), this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content_.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, g_getenv("QUENDA_DEVTOOLS") != nullptr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  enable_wanted_features(settings);
  choose_compositing(settings);
  const GdkRGBA background = {config.background.r / 255.0, config.background.g / 255.0,
                              config.background.b / 255.0, config.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &background);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  // The engine's own menu speaks its own language and offers page reloads and link windows; the
  // page draws its own menus where it has them. Developers keep the inspector's.
  if (!webkit_settings_get_enable_developer_extras(settings)) {
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                       return TRUE;
                     }),
                     nullptr);
  }
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  gtk_widget_set_size_request(GTK_WIDGET(window_), config.min_width, config.min_height);
  set_resizable(config.resizable);
  if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }", config.background.r,
                config.background.g, config.background.b, config.background.a / 255.0);
  auto provider = glib::Object<GtkCssProvider>::adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (!app_config.icon_rgba.empty() && app_config.icon_size > 0 &&
      app_config.icon_rgba.size() == static_cast<std::size_t>(app_config.icon_size * app_config.icon_size * 4)) {
    glib::Bytes bytes(g_bytes_new(app_config.icon_rgba.data(), app_config.icon_rgba.size()));
    auto icon = glib::Object<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, app_config.icon_size, app_config.icon_size, app_config.icon_size * 4));
    gtk_window_set_icon(window_, icon.get());
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // The view is shown with the window whenever that is shown, so the window alone decides.
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);

  g_signal_connect(view_, "user-message-received", G_CALLBACK(on_page_message), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_gone), this);

  // Calls over the return socket come only from the document the link holds a ring for, which the
  // extension accepted as the app origin's main frame; the token is checked as for any call. The
  // reader may outlive the window, so nothing of it is taken but copies.
  link_->on_call([token = token_, origin = CallOrigin{label_, url_}, parked = parked_,
                  link = std::weak_ptr<PageLink>(link_), route = hooks_.on_road_call](
                     std::string text, std::function<void(const std::string&)> answer) {
    auto read = read_call(text, token, origin, link);
    if (const char* const* refused = std::get_if<const char*>(&read)) {
      answer(std::string(R"({"ok":false,"error":)") + Json(*refused).dump() + "}");
      return;
    }
    Invoke call = std::move(std::get<Invoke>(read));
    call.responder = Responder([answer = std::move(answer), parked, label = origin.window_label](bool ok, Json value) {
      answer(reply_text(ok, std::move(value), *parked, label, Road::Ring));
    });
    if (route) route(std::move(call));
  });
}

WebWindow::~WebWindow() {
  link_->close();
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

void WebWindow::load() { webkit_web_view_load_uri(view_, url_.c_str()); }

bool WebWindow::is_own_page(std::string_view uri) const { return starts_with(uri, origin_ + "/"); }

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (!jsc_value_is_string(value)) {
    reply_refused(reply, "IPC refused: malformed message");
    return TRUE;
  }
  quenda::guarded("uma chamada da pagina", [&] {
    glib::String text(jsc_value_to_string(value));
    w->handle_message(text.str(), reply, jsc_value_get_context(value));
  });
  return TRUE;
}

void WebWindow::handle_message(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* context) {
  // Only the application's own page in the top frame may call: it alone holds the token, and the
  // view must still be showing the application's origin.
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr || !is_own_page(uri)) {
    reply_refused(reply, "IPC refused: the page is not the application's own");
    return;
  }
  auto read = read_call(text, token_, {label_, uri}, link_);
  if (const char* const* refused = std::get_if<const char*>(&read)) {
    reply_refused(reply, *refused);
    return;
  }
  Invoke call = std::move(std::get<Invoke>(read));
  // A responder always delivers once, so the references taken here are given back on the main
  // thread in its answer.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  call.responder = Responder([reply, context, parked = parked_, label = label_](bool ok, Json value) {
    std::string answer = reply_text(ok, std::move(value), *parked, label, Road::Engine);
    on_main([reply, context, answer = std::move(answer)] {
      ScriptReply held(reply);
      auto world = glib::Object<JSCContext>::adopt(context);
      auto result = glib::Object<JSCValue>::adopt(jsc_value_new_string(context, answer.c_str()));
      webkit_script_message_reply_return_value(reply, result.get());
    });
  });
  hooks_.on_call(std::move(call));
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr || !frame_address_allowed(uri, w->origin_)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // New windows never open; links meant for the system browser go through the opener.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // A preview, a blob or any address a frame may show is refused as the top frame's document.
      if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (uri == nullptr || !w->is_own_page(uri)) {
          quenda::log_line("[janela] " + w->label_ + ": documento de fora do aplicativo recusado na janela: " +
                           shown_address(uri));
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED && (uri == nullptr || !w->is_own_page(uri))) {
    // The top frame shows only the application's page, whatever a frame inside it asks for.
    webkit_web_view_stop_loading(view);
    return;
  }
  // A document of the app origin announces itself through the page extension (on_page_message);
  // any other leaves the old page's channels without a page, and is replaced by the application's
  // page at once (about:blank, for one, commits without a response to refuse).
  if (event == WEBKIT_LOAD_COMMITTED && (uri == nullptr || !w->is_own_page(uri))) {
    w->link_->page_replaced();
    quenda::log_line("[janela] " + w->label_ + ": documento de fora do aplicativo na janela (" + shown_address(uri) +
                     "); a pagina do aplicativo volta");
    webkit_web_view_load_uri(view, w->url_.c_str());
  }
}

gboolean WebWindow::on_page_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (g_strcmp0(webkit_user_message_get_name(message), page_port::kDocument) != 0) return FALSE;
  // A new document replaced the page before any of its scripts ran.
  const char* uri = webkit_web_view_get_uri(view);
  w->port_.document_started(message, uri != nullptr && w->is_own_page(uri));
  return TRUE;
}

void WebWindow::on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->link_->page_replaced();
}

GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  w->dispatch(event);
  return event.prevented ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  WindowEvent event{WindowEvent::Kind::Destroyed};
  w->dispatch(event);
  g_signal_handlers_disconnect_by_data(w->window_, w);
  g_signal_handlers_disconnect_by_data(w->view_, w);
  w->link_->close();
  w->window_ = nullptr;
  if (w->hooks_.on_destroyed) w->hooks_.on_destroyed(w->label_);
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  Rect now = w->frame();
  if (now.x != w->last_frame_.x || now.y != w->last_frame_.y) {
    WindowEvent moved{WindowEvent::Kind::Moved, now.x, now.y, now.width, now.height};
    w->dispatch(moved);
  }
  if (now.width != w->last_frame_.width || now.height != w->last_frame_.height) {
    WindowEvent resized{WindowEvent::Kind::Resized, now.x, now.y, now.width, now.height};
    w->dispatch(resized);
    w->link_->send_event("host://resize", {{"width", now.width}, {"height", now.height}});
  }
  w->last_frame_ = now;
  return FALSE;
}

gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* state, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (state->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) {
    Rect now = w->frame();
    w->link_->send_event("host://resize", {{"width", now.width}, {"height", now.height}});
  }
  return FALSE;
}

gboolean WebWindow::on_focus(GtkWidget*, GdkEventFocus* focus, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  WindowEvent event{focus->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused};
  w->dispatch(event);
  // The page holds its looping animations and its cursor's blink while the window lacks the
  // keyboard; minimising or hiding it takes the keyboard away too.
  w->link_->send_event("host://focus", {{"focused", focus->in != 0}});
  return FALSE;
}

gboolean WebWindow::on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  const Json position = {{"x", x}, {"y", y}};
  if (!w->drag_entered_) {
    w->drag_entered_ = true;
    w->link_->send_event("host://drag-drop", {{"type", "enter"}, {"paths", Json::array()}, {"position", position}});
  }
  w->link_->send_event("host://drag-drop", {{"type", "over"}, {"paths", Json::array()}, {"position", position}});
  return FALSE;
}

void WebWindow::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (!w->drag_entered_) return;
  w->drag_entered_ = false;
  w->link_->send_event("host://drag-drop", {{"type", "leave"}, {"paths", Json::array()}, {"position", nullptr}});
}

void WebWindow::on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                             gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  glib::Strv uris(gtk_selection_data_get_uris(data));
  if (!uris) return;
  Json paths = Json::array();
  for (gchar** u = uris.get(); *u != nullptr; ++u) {
    glib::String path(g_filename_from_uri(*u, nullptr, nullptr));
    if (path.get() != nullptr) paths.push_back(path.str());
  }
  w->drag_entered_ = false;
  if (!paths.empty()) {
    w->link_->send_event("host://drag-drop", {{"type", "drop"}, {"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
  }
}

void WebWindow::dispatch(WindowEvent& event) {
  // The handlers are the plug-ins' and the program's; they run inside GTK's signal emission.
  for (auto& handler : handlers_) quenda::guarded("um ouvinte de eventos da janela", [&] { handler(event); });
}

void WebWindow::set_title(const std::string& title) { gtk_window_set_title(window_, title.c_str()); }
std::string WebWindow::title() const {
  const char* t = gtk_window_get_title(window_);
  return t != nullptr ? t : "";
}
void WebWindow::set_resizable(bool resizable) {
  resizable_ = resizable;
  // GTK gives a window it holds fixed the natural size of its content, and the web view's is the
  // laid-out page: a window shown after its page loaded would open as tall as the page. So GTK
  // keeps the window resizable and a fixed window is held at its size by its size limits instead.
  gtk_window_set_resizable(window_, TRUE);
  if (resizable) {
    gtk_window_set_geometry_hints(window_, nullptr, nullptr, static_cast<GdkWindowHints>(0));
    return;
  }
  int width = 0, height = 0;
  gtk_window_get_default_size(window_, &width, &height);
  if (gtk_widget_get_visible(GTK_WIDGET(window_))) gtk_window_get_size(window_, &width, &height);
  GdkGeometry fixed{};
  fixed.min_width = fixed.max_width = width;
  fixed.min_height = fixed.max_height = height;
  gtk_window_set_geometry_hints(window_, nullptr, &fixed, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}
bool WebWindow::resizable() const { return resizable_; }
void WebWindow::set_size(int width, int height) { gtk_window_resize(window_, width, height); }
Rect WebWindow::frame() const {
  Rect r;
  if (window_ == nullptr) return r;
  gtk_window_get_position(window_, &r.x, &r.y);
  gtk_window_get_size(window_, &r.width, &r.height);
  return r;
}
void WebWindow::set_position(int x, int y) { gtk_window_move(window_, x, y); }
void WebWindow::center() {
  auto area = monitor_work_area();
  if (!area) return;
  Rect r = frame();
  gtk_window_move(window_, area->x + (area->width - r.width) / 2, area->y + (area->height - r.height) / 2);
}
bool WebWindow::is_maximized() const { return gtk_window_is_maximized(window_); }
void WebWindow::set_maximized(bool maximized) {
  if (maximized) gtk_window_maximize(window_);
  else gtk_window_unmaximize(window_);
}
bool WebWindow::is_fullscreen() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}
void WebWindow::set_fullscreen(bool fullscreen) {
  if (fullscreen) gtk_window_fullscreen(window_);
  else gtk_window_unfullscreen(window_);
}
bool WebWindow::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
void WebWindow::show() { gtk_widget_show_all(GTK_WIDGET(window_)); }
void WebWindow::present() { gtk_window_present(window_); }
int WebWindow::scale_factor() const { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }
std::optional<Rect> WebWindow::monitor_work_area() const {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk)
                                       : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return Rect{area.x, area.y, area.width, area.height};
}
void WebWindow::close() {
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  dispatch(event);
  if (!event.prevented) destroy();
}
void WebWindow::destroy() {
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}
void WebWindow::on_event(std::function<void(WindowEvent&)> handler) { handlers_.push_back(std::move(handler)); }
void WebWindow::run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}
void WebWindow::reload() { load(); }

}  // namespace host
