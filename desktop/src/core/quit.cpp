/*
 * Decides whether the program ends at once or asks first. A close request on the main window is
 * held and goes to confirm_quit, which either exits or posts a GTK dialog to the main loop; the
 * dialog's response handler then exits or only closes the dialog. One atomic flag, set before the
 * dialog is posted and cleared by the answer, keeps a second dialog from opening. Signals skip the
 * question and exit directly.
 */
#include "core/quit.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <csignal>
#include <string>
#include <utility>

#include "i18n/catalog.h"
#include "core/window.h"
#include "lib/log.h"

namespace quenda {

namespace {

// Set while a confirmation is showing.
std::atomic<bool> prompt_open{false};

// Positive, so it cannot collide with GTK's own response ids, which are negative;
// quit_answer_confirms compares the button text only for ids from 0 up.
constexpr int kConfirmResponse = 1;

struct PendingAnswer {
  std::shared_ptr<host::AppHandle> app;
  std::string confirm_text;
};

// Works out the answer while the dialog and its buttons still exist, then destroys it. A response
// that belongs to no button, as when the dialog's window is closed, gives a null widget and an
// empty text, and its negative id does not confirm.
void quit_dialog_answer(GtkDialog* dialog, int response, gpointer data) {
  auto* pending = static_cast<PendingAnswer*>(data);
  std::string button_text;
  if (GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response); GTK_IS_BUTTON(button)) {
    if (const char* label = gtk_button_get_label(GTK_BUTTON(button))) button_text = label;
  }
  const bool confirmed = quit_answer_confirms(response, button_text, pending->confirm_text);
  prompt_open.store(false);
  if (confirmed) pending->app->exit(0);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_quit_dialog(const std::shared_ptr<host::AppHandle>& app, const QuitPrompt& prompt) {
  host::Window* main = app->window("main");
  GtkWidget* dialog = gtk_message_dialog_new(main != nullptr ? main->gtk_window() : nullptr,
                                             GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                             "%s", prompt.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", prompt.message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), prompt.cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), prompt.confirm.c_str(), kConfirmResponse);
  gtk_window_set_title(GTK_WINDOW(dialog), prompt.title.c_str());
  auto* pending = new PendingAnswer{app, prompt.confirm};
  // The signal connection owns `pending`: GLib runs the deleter when the closure goes away with
  // the dialog.
  g_signal_connect_data(dialog, "response", G_CALLBACK(quit_dialog_answer), pending,
                        [](gpointer data, GClosure*) { delete static_cast<PendingAnswer*>(data); },
                        GConnectFlags{});
  gtk_widget_show_all(dialog);
}

struct SignalQuit {
  // Weak, because these structs are never freed and a strong pointer would keep the app alive for
  // good.
  std::weak_ptr<host::AppHandle> app;
  const char* name;
};

gboolean quit_on_signal(gpointer data) {
  const auto* quit = static_cast<const SignalQuit*>(data);
  // The exit runs once; a signal that comes again while it runs is only noted.
  static std::atomic<bool> asked{false};
  if (asked.exchange(true)) {
    log_line(std::string("sinal ") + quit->name + " recebido de novo: a saida ja esta em curso");
    // Keeping the source keeps GLib's handler installed, so a repeated signal does not cut the
    // running exit short.
    return G_SOURCE_CONTINUE;
  }
  log_line(std::string("sinal ") + quit->name + " recebido: saindo como pelo comando de sair");
  if (auto app = quit->app.lock()) app->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void quit_on_signals(const std::shared_ptr<host::AppHandle>& app) {
  // The sources live as long as the program: their data is never freed.
  for (auto [number, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    g_unix_signal_add(number, quit_on_signal, new SignalQuit{app, name});
  }
}

QuitPrompt quit_prompt(std::size_t sessions, const DataFolderState& data_folder) {
  const std::string count = sessions == 1 ? i18n::tr("native.quit.openOne")
                                          : i18n::tr("native.quit.openMany", {{"count", sessions}});
  const std::string detail =
      data_folder.writable
          ? i18n::tr("native.quit.detail")
          : i18n::tr("native.quit.detailUnsaved", {{"folder", data_folder.path}, {"reason", data_folder.reason}});
  return {i18n::tr("native.quit.title"), count + " " + detail, i18n::tr("native.quit.confirm"),
          i18n::tr("native.quit.cancel")};
}

bool quit_answer_confirms(int response, const std::string& button_text, const std::string& confirm_text) {
  if (response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK) return true;
  return response >= 0 && button_text == confirm_text;
}

void confirm_quit(const std::shared_ptr<host::AppHandle>& app, const SessionCount& sessions) {
  // An unset function is treated like a missing terminal manager: there is nothing to ask about.
  const std::optional<std::size_t> open = sessions ? sessions() : std::nullopt;
  if (!open || *open == 0) {
    app->exit(0);
    return;
  }
  // The exchange tests and claims in one step, so of two simultaneous calls only the first goes on
  // to the dialog.
  if (prompt_open.exchange(true)) return;
  const QuitPrompt prompt = quit_prompt(*open, probe_data_folder(app->dirs().data));
  host::on_main([app, prompt] { show_quit_dialog(app, prompt); });
}

void on_main_window_event(const std::shared_ptr<host::AppHandle>& app, const std::string& window_label,
                          const SessionCount& sessions, host::WindowEvent& event) {
  switch (event.kind) {
    case host::WindowEvent::Kind::CloseRequested:
      // Held even when nothing is open; confirm_quit then ends the program itself.
      event.prevent_close();
      confirm_quit(app, sessions);
      break;
    case host::WindowEvent::Kind::Resized:
    case host::WindowEvent::Kind::Focused:
      if (host::Window* window = app->window(window_label)) focus_web_view(*window);
      break;
    default:
      break;
  }
}

}  // namespace quenda
