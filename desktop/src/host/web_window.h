// A GTK window holding one WebKit web view that shows the application's page and carries its IPC.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/app.h"
#include "host/glib_glue.h"
#include "host/page_link.h"
#include "host/page_port.h"
#include "host/parked_answers.h"

namespace host {

struct WebWindowHooks {
  // A page call that passed the origin and token checks.
  std::function<void(Invoke call)> on_call;
  // The same for a call that came over the page's return socket, on the thread that reads it.
  std::function<void(Invoke call)> on_road_call;
  // The commands the page sends that way.
  std::vector<std::string> road_commands;
  // The window is gone.
  std::function<void(const std::string& label)> on_destroyed;
};

class WebWindow final : public Window {
 public:
  // `origin` is the page's own origin ("quenda://localhost"); `host_script` the page side of the host;
  // `parked` keeps the answers too large for one IPC reply until the page fetches them.
  // Throws std::system_error when no call token can be drawn from the random source.
  WebWindow(const WindowConfig& config, WebKitWebContext* context, std::string origin,
            std::string_view host_script, const Config& app_config, WebWindowHooks hooks,
            std::shared_ptr<ParkedAnswers> parked);
  ~WebWindow() override;

  const std::string& label() const override { return label_; }
  void set_title(const std::string& title) override;
  std::string title() const override;
  void set_resizable(bool resizable) override;
  bool resizable() const override;
  void set_size(int width, int height) override;
  Rect frame() const override;
  void set_position(int x, int y) override;
  void center() override;
  bool is_maximized() const override;
  void set_maximized(bool maximized) override;
  bool is_fullscreen() const override;
  void set_fullscreen(bool fullscreen) override;
  bool is_visible() const override;
  void show() override;
  void present() override;
  int scale_factor() const override;
  std::optional<Rect> monitor_work_area() const override;
  void close() override;
  void destroy() override;
  void on_event(std::function<void(WindowEvent&)> handler) override;
  void run_script(const std::string& script) override;
  void reload() override;
  GtkWindow* gtk_window() const override { return window_; }
  WebKitWebView* web_view() const override { return view_; }

  // Starts loading the configured page.
  void load();
  std::shared_ptr<PageLink> link() const { return link_; }

 private:
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
  static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint time, gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint info, guint time,
                           gpointer self);

  void handle_message(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* context);
  bool is_own_page(std::string_view uri) const;
  void dispatch(WindowEvent& event);

  std::string label_;
  std::string url_;
  std::string origin_;
  std::string token_;
  std::shared_ptr<ParkedAnswers> parked_;
  std::shared_ptr<PageLink> link_;
  PagePort port_;
  const Config& app_config_;
  WebWindowHooks hooks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  glib::Object<WebKitUserContentManager> content_;
  std::vector<std::function<void(WindowEvent&)>> handlers_;
  Rect last_frame_;
  bool drag_entered_ = false;
  bool resizable_ = true;  // what the program asked for; GTK itself always lets it be resized
};

}  // namespace host
