// Quitting with terminals open, in a real window: one warning dialog at a time with the
// catalogue's texts, answered here by pressing its buttons.
#include <gtest/gtest.h>

#include "commands/states.h"
#include "core/quit.h"
#include "core/terminal_sessions.h"
#include "core_window_support.h"
#include "i18n/catalog.h"

namespace quenda {
namespace {

using testing::WindowHarness;
using namespace std::chrono_literals;

// Drives the quit question through a real window and real GTK dialogs, first from the window's
// close request and then from the page's command. These helpers find the visible message dialogs,
// read their texts and press their buttons, while the test spins the main loop between steps so
// that GTK can act. Only the list is freed here: the dialogs belong to GTK, so the pointers are
// good only while a dialog is open and must be fetched again for the next one.
std::vector<GtkMessageDialog*> open_dialogs() {
  std::vector<GtkMessageDialog*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it != nullptr; it = it->next) {
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      found.push_back(GTK_MESSAGE_DIALOG(it->data));
    }
  }
  g_list_free(all);
  return found;
}

std::string text_property(GtkMessageDialog* dialog, const char* name) {
  // g_object_get hands back a newly allocated copy of a string property, which the caller has to
  // free; a null value becomes an empty string.
  gchar* value = nullptr;
  g_object_get(dialog, name, &value, nullptr);
  std::string text = value != nullptr ? value : "";
  g_free(value);
  return text;
}

// Takes a terminal's output and drops it.
class Sink : public host::Channel {
 public:
  // Reports every send as delivered and the channel as open, so the terminal has no reason to
  // treat its viewer as gone.
  bool send_json(const host::Json&) override { return true; }
  bool send_bytes(std::span<const std::uint8_t>) override { return true; }
  bool closed() const override { return false; }
  std::uint32_t id() const override { return 1; }
};

// Presses the dialog's button whose label is `label`.
void press(GtkMessageDialog* dialog, const std::string& label) {
  // The dialog gives its buttons the responses Cancel and 1. The label decides between them, so
  // pressing also proves that the button carries the expected translation.
  for (int response : {int(GTK_RESPONSE_CANCEL), 1}) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button != nullptr && label == gtk_button_get_label(GTK_BUTTON(button))) {
      gtk_button_clicked(GTK_BUTTON(button));
      return;
    }
  }
  ADD_FAILURE() << "no button " << label;
}

TEST(Quit, open_shell_is_asked_about_once_and_only_confirm_exits) {
  // Declared before the harness because both hooks capture them by reference and they must outlive
  // the application.
  std::optional<int> exit_code;
  std::shared_ptr<TerminalManager> terminals;
  WindowHarness h(
      [&](host::App& app) {
        terminal::TerminalManager::Options options;
        options.home = app.dirs().home.value_or(app.dirs().temp);
        options.prefs = [] { return terminal::TerminalPrefs{}; };
        terminals = std::make_shared<TerminalManager>(std::move(options));
        app.states().manage(terminals);
        std::shared_ptr<host::AppHandle> handle = app.shared_from_this();
        // The count is taken when a close is requested, not when the hook runs, so a shell spawned
        // later is still seen.
        const SessionCount count = [handle] { return open_terminal_sessions(*handle); };
        app.window("main")->on_event([handle, count](host::WindowEvent& event) {
          on_main_window_event(handle, "main", count, event);
        });
      },
      [&](host::App&, host::RunEvent& event) {
        // Records the code of an exit request; while this stays empty, no exit has been asked for.
        if (event.kind == host::RunEvent::Kind::ExitRequested) exit_code = event.code;
      });
  h.wait_for_page();
  ASSERT_TRUE(terminals);
  auto shell = terminals->spawn("", 80, 24, "", terminal::ViewOwner::desktop(), std::make_shared<Sink>());
  ASSERT_TRUE(shell.ok()) << shell.error();
  ASSERT_EQ(open_terminal_sessions(*h.app), 1u);
  i18n::set_locale_index("pt-BR");

  h.main().close();
  h.main().close();  // a second request while the dialog is open
  ASSERT_TRUE(WindowHarness::spin_until([] { return !open_dialogs().empty(); }));
  // Keeps the loop running after the first dialog appears, so that a second one caused by the
  // repeated close would have time to show before the count.
  WindowHarness::spin_for(200ms);
  auto dialogs = open_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(text_property(dialogs[0], "text"), "Sair do Quenda?");
  EXPECT_EQ(text_property(dialogs[0], "secondary-text"),
            "Há 1 terminal aberto. " + i18n::translate("pt-BR", "native.quit.detail"));
  press(dialogs[0], "Cancelar");
  ASSERT_TRUE(WindowHarness::spin_until([] { return open_dialogs().empty(); }));
  // Leaves time for a late exit before checking that Cancel kept the application, its window and
  // the exit code untouched.
  WindowHarness::spin_for(100ms);
  EXPECT_FALSE(exit_code.has_value());
  EXPECT_FALSE(h.app->exited());
  EXPECT_NE(h.app->window("main"), nullptr);

  // In English this time, asked from the page, twice while the dialog is open. The page tells the
  // native side its language as it boots, so the language is chosen there, not set under it.
  h.page("localStorage.setItem('quenda_language', 'en'); setTimeout(() => location.reload()); return null;");
  // The locale changes only when the reloaded page reports it, so this also shows that the new
  // page has started.
  ASSERT_TRUE(WindowHarness::spin_until([] { return i18n::current_locale() == "en"; }, 90s));
  h.wait_for_page();
  // The command answers null without waiting for the dialog, which lets the page ask again while
  // the question is still open.
  EXPECT_EQ(h.page("return await window.__QUENDA_HOST__.invoke('app_request_quit')"), nullptr);
  ASSERT_TRUE(WindowHarness::spin_until([] { return !open_dialogs().empty(); }));
  EXPECT_EQ(h.page("return await window.__QUENDA_HOST__.invoke('app_request_quit')"), nullptr);
  WindowHarness::spin_for(200ms);
  dialogs = open_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(text_property(dialogs[0], "text"), "Quit Quenda?");
  EXPECT_TRUE(text_property(dialogs[0], "secondary-text").starts_with("There is 1 open terminal. Quitting ends"));
  EXPECT_FALSE(exit_code.has_value());
  press(dialogs[0], "Quit");
  ASSERT_TRUE(WindowHarness::spin_until([&] { return exit_code.has_value(); }));
  EXPECT_EQ(*exit_code, 0);
  // The test's own pointer to the manager outlives the harness, so the shell is ended here, while
  // the temporary home still exists.
  terminals->shut_down();
}

}  // namespace
}  // namespace quenda
