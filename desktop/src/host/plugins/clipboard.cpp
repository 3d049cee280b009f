#include <gtk/gtk.h>

#include "host/plugins/args.h"
#include "host/plugins/plugins.h"

namespace host::plugins {

namespace {

// The system clipboard (not the primary selection), read and written by the program itself: the
// web engine lets a page read it only after asking the user, and the page's keys must paste at
// once.
class ClipboardPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "clipboard"; }
  bool handle(App&, Window& window, std::string_view command, Invoke& call) override {
    GtkClipboard* clipboard =
        gtk_widget_get_clipboard(GTK_WIDGET(window.gtk_window()), GDK_SELECTION_CLIPBOARD);
    if (command == "read_text") {
      // Null when the clipboard holds no text; the owner may take a while to answer.
      gtk_clipboard_request_text(
          clipboard,
          [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
            if (text != nullptr) responder->resolve(Json(std::string(text)));
            else responder->resolve(nullptr);
          },
          new Responder(call.responder));
      return true;
    }
    if (command == "write_text") {
      const Json& args = call_args(call);
      auto text = args.find("text");
      if (text == args.end() || !text->is_string()) {
        call.responder.reject("write_text needs a text");
        return true;
      }
      const std::string& value = text->get_ref<const std::string&>();
      gtk_clipboard_set_text(clipboard, value.data(), static_cast<gint>(value.size()));
      gtk_clipboard_store(clipboard);
      call.responder.resolve(nullptr);
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_clipboard() { return std::make_unique<ClipboardPlugin>(); }

}  // namespace host::plugins
