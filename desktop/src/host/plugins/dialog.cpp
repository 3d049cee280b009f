#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/plugins/args.h"
#include "host/plugins/plugins.h"

namespace host::plugins {

namespace {

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// The page's alert, confirm and prompt, shown as native dialogs without blocking the main loop.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  const bool asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
                                          static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          asks ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                          webkit_script_dialog_get_message(dialog));
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  g_object_set_data(G_OBJECT(box), "quenda-entry", entry);
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
                     auto* dialog = static_cast<WebKitScriptDialog*>(data);
                     const bool ok = response == GTK_RESPONSE_OK;
                     switch (webkit_script_dialog_get_dialog_type(dialog)) {
                       case WEBKIT_SCRIPT_DIALOG_CONFIRM:
                       case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                         webkit_script_dialog_confirm_set_confirmed(dialog, ok);
                         break;
                       case WEBKIT_SCRIPT_DIALOG_PROMPT: {
                         auto* entry = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(box), "quenda-entry"));
                         webkit_script_dialog_prompt_set_text(dialog, ok && entry ? gtk_entry_get_text(GTK_ENTRY(entry)) : nullptr);
                         break;
                       }
                       default:
                         break;
                     }
                     webkit_script_dialog_close(dialog);
                     webkit_script_dialog_unref(dialog);
                     gtk_widget_destroy(GTK_WIDGET(box));
                   }),
                   dialog);
  gtk_widget_show_all(box);
  return TRUE;
}

void add_filters(GtkFileChooser* chooser, const Json& options) {
  auto filters = options.find("filters");
  if (filters == options.end() || !filters->is_array()) return;
  for (const auto& f : *filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
    if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
      for (const auto& e : *exts) {
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void run_chooser(Window& window, Invoke& call, bool save) {
  const Json& args = call_args(call);
  const Json options = args.contains("options") && args["options"].is_object() ? args["options"] : Json::object();
  const bool directory = options.value("directory", false);
  const bool multiple = !save && options.value("multiple", false);
  const std::string title = options.value("title", std::string());
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), window.gtk_window(),
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (auto path = options.value("defaultPath", std::string()); !path.empty()) {
    if (save && !g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gchar* dir = g_path_get_dirname(path.c_str());
      gchar* base = g_path_get_basename(path.c_str());
      gtk_file_chooser_set_current_folder(fc, dir);
      gtk_file_chooser_set_current_name(fc, base);
      g_free(dir);
      g_free(base);
    } else {
      gtk_file_chooser_set_current_folder(fc, path.c_str());
    }
  }
  add_filters(fc, options);
  auto* responder = new Responder(call.responder);
  g_object_set_data(G_OBJECT(chooser), "quenda-multiple", GINT_TO_POINTER(multiple));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
                     GtkFileChooser* fc = GTK_FILE_CHOOSER(dialog);
                     const bool many = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(dialog), "quenda-multiple")) != 0;
                     if (response != GTK_RESPONSE_ACCEPT) {
                       responder->resolve(nullptr);
                     } else if (many) {
                       Json paths = Json::array();
                       GSList* files = gtk_file_chooser_get_filenames(fc);
                       for (GSList* f = files; f != nullptr; f = f->next) {
                         paths.push_back(static_cast<char*>(f->data));
                         g_free(f->data);
                       }
                       g_slist_free(files);
                       responder->resolve(paths);
                     } else {
                       gchar* path = gtk_file_chooser_get_filename(fc);
                       responder->resolve(path != nullptr ? Json(path) : Json());
                       g_free(path);
                     }
                     g_object_unref(dialog);
                   }),
                   responder);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void run_message(Window& window, Invoke& call) {
  const Json& args = call_args(call);
  const std::string text = text_arg(call, "message");
  const std::string title = text_arg(call, "title");
  const std::string buttons = args.value("buttons", std::string("Ok"));
  GtkButtonsType type = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL : buttons == "YesNo" ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
  GtkWidget* box = gtk_message_dialog_new(window.gtk_window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          message_type(text_arg(call, "kind")), type, "%s", text.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  auto* responder = new Responder(call.responder);
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
                     std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
                     responder->resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     gtk_widget_destroy(GTK_WIDGET(box));
                   }),
                   responder);
  gtk_widget_show_all(box);
}

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  void on_window_created(App&, Window& window) override {
    g_signal_connect(window.web_view(), "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  }
  bool handle(App&, Window& window, std::string_view command, Invoke& call) override {
    if (command == "message") run_message(window, call);
    else if (command == "open") run_chooser(window, call, false);
    else if (command == "save") run_chooser(window, call, true);
    else return false;
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_dialog() { return std::make_unique<DialogPlugin>(); }

}  // namespace host::plugins
