/*
 * Shows native GTK dialogs for two callers: the page's script dialogs, which arrive as a web view
 * signal, and the plug-in commands for messages and file choosing. In both cases the code builds a
 * dialog, connects its "response" signal, shows it and returns at once; the answer is given later,
 * in the handler, when the main loop delivers the user's choice. The handlers are captureless
 * function pointers, so whatever they need travels as the signal's owned data or as named data on
 * the dialog object. A handler gives its answer before it lets go of the dialog.
 */
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/glib_glue.h"
#include "host/plugins/args.h"
#include "host/plugins/plugins.h"
#include "lib/guarded.h"

namespace host::plugins {

namespace {

// An unknown or empty kind falls back to the plain information icon instead of failing the call.
GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// The page's alert, confirm and prompt, shown as native dialogs without blocking the main loop.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  // The type decides the buttons and whether there is a text field, and the response handler asks
  // for it again to know which kind of answer to store.
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // For a view that sits in no window this returns the topmost widget, possibly the view itself,
  // hence the GTK_IS_WINDOW test before it is used as a parent.
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  const bool asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  // The page's message is passed as an argument to "%s", not as the format, so a text such as "50%
  // done" is shown as written.
  GtkWidget* box = gtk_message_dialog_new(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
                                          static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          asks ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                          webkit_script_dialog_get_message(dialog));
  // Stays null for everything but a prompt.
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    // Together with the default response set below, this makes Enter in the field count as
    // pressing OK.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // The handler cannot capture the field, so it finds it again under this name. Storing null is
  // the same as storing nothing.
  g_object_set_data(G_OBJECT(box), "quenda-entry", entry);
  // WebKit's dialog must outlive this signal handler, because the user answers after it has
  // returned. The extra reference taken here is the handler's data, and the unref named in the
  // template argument is its counterpart.
  glib::connect_owning<&webkit_script_dialog_unref>(
      box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
                     auto* dialog = static_cast<WebKitScriptDialog*>(data);
                     // Cancel, Escape and closing the box arrive as other response codes, so they
                     // all count as a refusal.
                     const bool ok = response == GTK_RESPONSE_OK;
                     switch (webkit_script_dialog_get_dialog_type(dialog)) {
                       case WEBKIT_SCRIPT_DIALOG_CONFIRM:
                       case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                         webkit_script_dialog_confirm_set_confirmed(dialog, ok);
                         break;
                       case WEBKIT_SCRIPT_DIALOG_PROMPT: {
                         auto* entry = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(box), "quenda-entry"));
                         // A cancelled prompt hands over null, which the page can tell from the
                         // empty string that OK on an empty field gives.
                         webkit_script_dialog_prompt_set_text(dialog, ok && entry ? gtk_entry_get_text(GTK_ENTRY(entry)) : nullptr);
                         break;
                       }
                       default:
                         break;
                     }
                     // Tells WebKit that the answer is complete and the page's script may go on,
                     // so the confirmation or text has to be set before this.
                     webkit_script_dialog_close(dialog);
                     // Comes last because the text read above belongs to the entry, which is
                     // destroyed along with the box.
                     gtk_widget_destroy(GTK_WIDGET(box));
                   }),
      webkit_script_dialog_ref(dialog));
  gtk_widget_show_all(box);
  // TRUE marks the signal as handled, which keeps WebKit from showing its own dialog as well.
  return TRUE;
}

// One choice in the chooser's file type list, with extensions already turned into glob patterns.
struct Filter {
  std::string name;
  std::vector<std::string> patterns;  // "*.md"
};

// Reads the filters leniently: a missing or non-array list gives none, entries that are not
// objects are skipped, and so are extensions that are not strings. For example {"name": "Text",
// "extensions": ["md", 5]} becomes the name "Text" with the single pattern "*.md".
std::vector<Filter> read_filters(const Json& options) {
  std::vector<Filter> out;
  auto filters = options.find("filters");
  if (filters == options.end() || !filters->is_array()) return out;
  for (const auto& f : *filters) {
    if (!f.is_object()) continue;
    Filter filter{text_member(f, "name"), {}};
    if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
      for (const auto& e : *exts) {
        if (e.is_string()) filter.patterns.push_back("*." + e.get<std::string>());
      }
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// Serves both "open" and "save". The page gets null on cancel, an array of paths when several may
// be chosen, and otherwise one path.
void run_chooser(Window& window, Invoke& call, bool save) {
  // Everything is read before anything is made, so a bad argument leaves nothing behind.
  const Json& options = record_member(call_args(call), "options");
  const bool directory = flag_member(options, "directory");
  // Several files make sense only when opening, so the option is ignored for a save. In the same
  // way, saving takes precedence over "directory" when the action is chosen below.
  const bool multiple = !save && flag_member(options, "multiple");
  const std::string title = text_member(options, "title");
  const std::string path = text_member(options, "defaultPath");
  const std::vector<Filter> filters = read_filters(options);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), window.gtk_window(),
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (!path.empty()) {
    // When saving, a default path that is not an existing folder is split into folder and
    // suggested name: "/home/ana/notes.md" opens "/home/ana" with "notes.md" filled in. An
    // existing folder, or the default path of an open dialog, is used whole as the starting
    // folder.
    if (save && !g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      glib::String dir(g_path_get_dirname(path.c_str()));
      glib::String base(g_path_get_basename(path.c_str()));
      gtk_file_chooser_set_current_folder(fc, dir.get());
      gtk_file_chooser_set_current_name(fc, base.get());
    } else {
      gtk_file_chooser_set_current_folder(fc, path.c_str());
    }
  }
  for (const Filter& f : filters) {
    // The chooser takes over the floating filter.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(fc, filter);
  }
  // The flag is packed into the pointer itself, so nothing needs freeing. False is stored as null
  // and reads back as 0.
  g_object_set_data(G_OBJECT(chooser), "quenda-multiple", GINT_TO_POINTER(multiple));
  // The responder goes with the chooser, which lives until it answers.
  glib::connect_owning<&glib::destroy<Responder>>(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        // The reference the chooser was made with goes once this answer is given.
        auto made = glib::Object<GtkNativeDialog>::adopt(dialog);
        quenda::guarded("a escolha de arquivos", [&] {
          const Responder& responder = *static_cast<const Responder*>(data);
          GtkFileChooser* fc = GTK_FILE_CHOOSER(dialog);
          const bool many = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(dialog), "quenda-multiple")) != 0;
          // Anything but acceptance, closing the dialog included, resolves with null: cancelling
          // is a normal outcome, not an error.
          if (response != GTK_RESPONSE_ACCEPT) {
            responder.resolve(nullptr);
          } else if (many) {
            Json paths = Json::array();
            glib::StringList files(gtk_file_chooser_get_filenames(fc));
            // The JSON array copies each path, so the list and its strings can be released when
            // the block ends.
            for (GSList* f = files.get(); f != nullptr; f = f->next) paths.push_back(static_cast<char*>(f->data));
            responder.resolve(paths);
          } else {
            glib::String path(gtk_file_chooser_get_filename(fc));
            // GTK gives no file name for a choice without a local path; the page then receives
            // null.
            responder.resolve(path.get() != nullptr ? Json(path.str()) : Json());
          }
        });
      }),
      new Responder(call.responder));
  // Returns without waiting; the handler above runs once the user has answered.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Answers true for OK or Yes and false for any other response, so a "YesNo" box closed from its
// title bar reads as No.
void run_message(Window& window, Invoke& call) {
  const std::string text = text_arg(call, "message");
  const std::string title = text_arg(call, "title");
  const std::string kind = text_arg(call, "kind");
  const std::string buttons = text_member(call_args(call), "buttons", "Ok");
  // An unrecognised value gets the single OK button, the same as the default "Ok".
  GtkButtonsType type = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL : buttons == "YesNo" ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
  GtkWidget* box = gtk_message_dialog_new(window.gtk_window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          message_type(kind), type, "%s", text.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  // The responder goes with the box: a box closed some other way answers the call as dropped.
  glib::connect_owning<&glib::destroy<Responder>>(
      box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
        quenda::guarded("a caixa de mensagem", [&] {
          static_cast<const Responder*>(data)->resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
        });
        gtk_widget_destroy(GTK_WIDGET(box));
      }),
      new Responder(call.responder));
  gtk_widget_show_all(box);
}

// Routes the dialog commands and hooks script dialogs for each window as it is created. A command
// it does not know returns false with the responder untouched.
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
