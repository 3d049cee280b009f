// The usage overlay's commands: its whole state for the page, a refresh, its preferences and
// visibility, bringing an agent session's terminal forward, and opening its settings.
#include "commands/bodies.h"

#include <gtk/gtk.h>

#include <utility>

#include "host/app.h"
#include "host/runtime.h"
#include "notch/account_list.h"
#include "notch/notch_prefs.h"
#include "notch/refresh.h"
#include "notch/sessions.h"

namespace quenda::commands::body {

namespace {

constexpr std::string_view kMainWindow = "main";

// Raises the main window out of the minimised state, shows it and gives it the focus.
void bring_main_window_forward(const std::shared_ptr<host::AppHandle>& app) {
  // GTK may be used only from the main thread, while notch_focus_session runs as a runtime task.
  // The closure holds its own shared pointer, so the application is still there when it runs.
  host::on_main([app] {
    host::Window* window = app->window(kMainWindow);
    if (window == nullptr) return;
    // Restored before it is shown and presented. Without a GTK window only this step is skipped.
    if (GtkWindow* gtk = window->gtk_window()) gtk_window_deiconify(gtk);
    window->show();
    window->present();
  });
}

// The first session with that id, profile by profile in id order.
const notch::NotchSession* first_session(const notch::SessionMap& feed, const std::string& id) {
  for (const auto& [profile, sessions] : feed) {
    for (const notch::NotchSession& session : sessions) {
      // Should two profiles hold the same id, the earlier profile wins. The pointer leads into
      // feed itself, so it is valid only while the map stays unchanged; a caller reading the
      // shared feed must hold its mutex for as long as it uses the result.
      if (session.id == id) return &session;
    }
  }
  return nullptr;
}

}  // namespace

Result<TextError> notch_state(const Caller& caller, NotchState& notch) {
  const NotchPreferences prefs = notch::notch_prefs_snapshot(*caller.app);
  const std::vector<notch::AgentAccount> all = notch::cached_accounts(notch);
  // Two lists are kept: the one arranged by the preferences feeds "profiles", while the full one
  // goes out as "allProfiles".
  const std::vector<notch::AgentAccount> visible = notch::arrange_notch_accounts(all, prefs);
  notch::SessionMap feed;
  {
    // The lock covers just the copy, so building the JSON does not hold up other users of the
    // feed. Sessions and activity are both written from this one copy and therefore agree with
    // each other.
    std::lock_guard lock(notch.feed->mutex);
    // Before any feed has been stored the map is empty, and the state is still answered.
    feed = notch.feed->value.stored_feed.value_or(notch::SessionMap{});
  }
  Answer accounts = Answer::array();
  for (const notch::AgentAccount& account : all) accounts.push_back(notch::account_json(account));
  return Answer{{"prefs", notch_prefs_json(prefs)},
                {"profiles", notch::snapshot_list_json(notch::visible_snapshots(*notch.usage, visible))},
                {"sessions", notch::sessions_json(feed)},
                {"activity", notch::activity_json(feed)},
                {"allProfiles", std::move(accounts)}};
}

Result<TextError> notch_refresh(const Caller&, NotchState& notch, std::optional<std::string> profile_id) {
  notch::refresh_usage(notch, profile_id);
  return Answer(nullptr);
}

Result<TextError> notch_set_prefs(const Caller& caller, PrefsState& prefs, NotchState& notch, host::Json next) {
  NotchPreferences wanted;
  try {
    // The whole value is parsed before anything is saved, so a malformed one leaves the stored
    // preferences as they were.
    wanted = notch_prefs_from_json(next);
  } catch (const PrefsReadError& error) {
    return TextError{error.what()};
  }
  // Replaces only the notch part of the record; the other preferences keep the values they hold at
  // the time of the update.
  auto saved = prefs.update([&wanted](Preferences& record) { record.notch = wanted; });
  // A failed save returns here, before the event and the refresh, so preferences that were not
  // stored are not announced.
  if (auto* failure = std::get_if<std::string>(&saved)) return TextError{std::move(*failure)};
  notch::emit_notch_prefs(*caller.app);
  notch::refresh_usage(notch);
  // Answers with the parsed preferences written out again, not with the JSON the page sent.
  return Answer(notch_prefs_json(wanted));
}

Result<TextError> notch_set_visibility(const Caller& caller, PrefsState& prefs, NotchState&, host::Json visibility) {
  NotchVisibility wanted;
  try {
    wanted = notch_visibility_from_json(visibility);
  } catch (const PrefsReadError& error) {
    return TextError{error.what()};
  }
  // Here a returned value means failure and an empty one success; the page then gets the
  // visibility's name back.
  if (auto failure = notch::prefs_set_notch_visibility(*caller.app, prefs, wanted)) return TextError{std::move(*failure)};
  return Answer(notch_visibility_name(wanted));
}

Result<TextError> notch_focus_session(const Caller& caller, NotchState& notch, std::string session_id) {
  std::optional<std::string> tag;
  {
    std::lock_guard lock(notch.feed->mutex);
    if (const auto& stored = notch.feed->value.stored_feed) {
      // The tag is copied out while the mutex is held, because the session pointer leads into the
      // shared feed and may not be used after the lock ends.
      if (const notch::NotchSession* session = first_session(*stored, session_id)) tag = session->pty_tag;
    }
  }
  // Without a stored feed or a matching session the answer is false, with no event sent and the
  // window left alone.
  if (!tag) return Answer(false);
  caller.app->emit("notch://focus-session", {{"ptyTag", *tag}});
  bring_main_window_forward(caller.app);
  // True means that a tag was found and announced. It does not promise a raised window:
  // bring_main_window_forward quietly does nothing if the main window is gone.
  return Answer(true);
}

Result<TextError> notch_open_settings(const Caller& caller) {
  // Only sends the event, with a null payload; unlike notch_focus_session it does not bring the
  // main window forward itself.
  caller.app->emit("notch://open-settings", nullptr);
  return Answer(nullptr);
}

}  // namespace quenda::commands::body
