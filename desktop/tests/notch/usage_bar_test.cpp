// The usage bar's commands, its refresh with the limit alerts, and the poll loop's schedule, over a
// home folder of real agent folders, a stand-in for the usage readers and injected clocks. The
// alerts also go through a real notification service on the private session bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "commands/bodies.h"
#include "host/glib_glue.h"
#include "i18n/catalog.h"
#include "notch/account_list.h"
#include "notch/alerts.h"
#include "notch/refresh.h"
#include "notch_fixture.h"

namespace quenda::notch {
namespace {

using namespace std::chrono_literals;
using testing::NotchWorld;
using Json = nlohmann::ordered_json;
namespace body = commands::body;

// The command bodies are called directly, without a window in between, so this stands for the
// window "main" at the app's own address.
commands::Caller caller_of(const NotchWorld& world) { return {world.app, {"main", "quenda://localhost/"}}; }

// Leaves pty_tag unset, so the session has no terminal until a test gives it a tag; the focus test
// needs both kinds.
NotchSession session_of(std::string id, std::string profile_id) {
  NotchSession session;
  session.id = std::move(id);
  session.profile_id = std::move(profile_id);
  return session;
}

// Keeps the order of the list, so comparing the result with a vector checks order and count as
// well as membership. The entries must hold a text "id": the const operator[] does not add a
// missing key, and the conversion throws on another type.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> ids;
  for (const Json& entry : list) ids.push_back(entry["id"]);
  return ids;
}

// No refresh runs in this test, so what the state says about usage comes from the accounts found
// in the home folder and the preferences alone.
TEST(UsageBarState, answers_every_account_before_any_feed_cycle_and_hides_only_from_profiles) {
  NotchWorld world;
  auto answer = body::notch_state(caller_of(world), *world.notch);
  ASSERT_TRUE(answer.ok());
  const Json& state = answer.value();
  EXPECT_EQ(ids_of(state["allProfiles"]), (std::vector<std::string>{"claude", "claude-work", "codex"}));
  // Comparing the dumps as text makes the order of the members count too, and tells a member that
  // is null from one that is absent.
  EXPECT_EQ(state["allProfiles"][1].dump(),
            Json({{"id", "claude-work"}, {"provider", "claude"}, {"slug", "Work"},
                  {"configDir", (world.home.path() / ".claude-Work").string()}, {"account", nullptr},
                  {"accountKey", nullptr}, {"plan", nullptr}, {"label", "Work"}, {"duplicate", false}})
                .dump());
  // An account without a reading still gets an entry, marked stale since 0 and without windows, so
  // the list has its full length from the first answer.
  ASSERT_EQ(state["profiles"].size(), 3u);
  for (const Json& placeholder : state["profiles"]) {
    EXPECT_EQ(placeholder["status"].dump(), R"({"kind":"stale","sinceMs":0})");
    EXPECT_TRUE(placeholder["windows"].empty());
  }
  EXPECT_EQ(state["sessions"].dump(), "{}");
  EXPECT_EQ(state["activity"].dump(), "{}");
  EXPECT_EQ(state["prefs"], notch_prefs_json(NotchPreferences{}));

  // Turning an account off filters "profiles" but leaves it in "allProfiles". A change that
  // filtered both would drop the account from the answer altogether.
  world.set_notch_prefs([](NotchPreferences& prefs) { prefs.profiles["claude-work"].enabled = false; });
  const Json hidden = body::notch_state(caller_of(world), *world.notch).value();
  EXPECT_EQ(ids_of(hidden["profiles"]), (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(ids_of(hidden["allProfiles"]), (std::vector<std::string>{"claude", "claude-work", "codex"}));
}

// The first two accounts share the key "k", but only `main` carries the duplicate flag. The
// arranging works from that flag, which the test sets by hand since no folder is scanned here.
TEST(UsageBarAccounts, duplicates_aliases_and_order_follow_the_preferences) {
  AgentAccount main{"claude", "/h/.claude", "me", std::nullopt, "me@x", "k"};
  main.duplicate = true;
  AgentAccount work{"claude-work", "/h/.claude-Work", "Work", "Work", "me@x", "k"};
  AgentAccount codex{"codex", "/h/.codex", "Codex"};
  codex.provider = Agent::Codex;
  const std::vector<AgentAccount> found{main, work, codex};
  auto ids = [](const std::vector<AgentAccount>& list) {
    std::vector<std::string> out;
    for (const auto& account : list) out.push_back(account.id + ":" + account.label);
    return out;
  };

  NotchPreferences prefs;
  // With default preferences the flagged duplicate is left out and the others keep the order in
  // which they were found.
  EXPECT_EQ(ids(arrange_notch_accounts(found, prefs)), (std::vector<std::string>{"claude-work:Work", "codex:Codex"}));
  // Setting an alias, even a blank one, brings the duplicate back. The blank is not used as a
  // name, so the label stays the account's own "me".
  prefs.profiles["claude"].alias = "   ";
  EXPECT_EQ(ids(arrange_notch_accounts(found, prefs)),
            (std::vector<std::string>{"claude:me", "claude-work:Work", "codex:Codex"}))
      << "a blank alias keeps the duplicate and its label";
  prefs.profiles["claude"].alias = "  Home ";
  // A repeated id counts at its last place: codex stands at 0 and 2, so claude-work at 1 comes
  // before it. The id missing from the order, claude, goes to the end, and its alias is trimmed to
  // "Home".
  prefs.order = {"codex", "claude-work", "codex"};
  EXPECT_EQ(ids(arrange_notch_accounts(found, prefs)),
            (std::vector<std::string>{"claude-work:Work", "codex:Codex", "claude:Home"}));
  // The profile entry is erased as well, so the alias cannot be what keeps the duplicate visible;
  // the switch alone has to do it.
  prefs.hide_default_when_duplicate = false;
  prefs.profiles.erase("claude");
  EXPECT_TRUE(notch_account_visible(main, prefs));
}

TEST(UsageBarAccounts, a_new_folder_shows_only_once_the_list_is_a_minute_old) {
  NotchWorld world;
  // The list has to be filled before the new folder exists. Otherwise the next call would scan for
  // the first time and find four accounts at once.
  EXPECT_EQ(cached_accounts(*world.notch).size(), 3u);
  testing::write_file(world.home.path() / ".codex-b" / "auth.json", "{}");
  // The age is measured on the injected clock: at 59,999 ms the kept list of three still answers,
  // and one millisecond more makes 60,000 and a new scan.
  world.clocks->advance(59'999ms);
  EXPECT_EQ(cached_accounts(*world.notch).size(), 3u);
  world.clocks->advance(1ms);
  EXPECT_EQ(cached_accounts(*world.notch).size(), 4u);
}

// Covers two ways of having nothing to read: an id that matches no account, and accounts that are
// all turned off. In neither case may an empty list be published, and for the unknown id the
// command still answers ok.
TEST(UsageBarRefresh, an_unknown_or_absent_account_reads_and_emits_nothing) {
  NotchWorld world;
  ASSERT_TRUE(body::notch_refresh(caller_of(world), *world.notch, "nobody").ok());
  EXPECT_TRUE(world.reader->reads().empty());
  EXPECT_TRUE(world.events("notch://usage").empty());

  world.set_notch_prefs([](NotchPreferences& prefs) {
    for (const char* id : {"claude", "claude-work", "codex"}) prefs.profiles[id].enabled = false;
  });
  refresh_usage(*world.notch);
  EXPECT_TRUE(world.reader->reads().empty());
  EXPECT_TRUE(world.events("notch://usage").empty());
}

TEST(UsageBarRefresh, one_account_drops_its_backoff_and_kept_reading_then_all_visible_are_published) {
  NotchWorld world;
  {
    // The lock sits in a block of its own so that it is released before refresh_usage works on the
    // same state.
    std::lock_guard lock(world.notch->usage->mutex);
    world.notch->usage->value.backoff["claude-work"] = 99;
    // codex is the control: its backoff must survive, which shows that refreshing one account
    // clears nothing for the others.
    world.notch->usage->value.backoff["codex"] = 99;
    world.notch->usage->value.claude_readings["claude-work"] = {};
  }
  world.reader->set("claude-work", 0.25);
  refresh_usage(*world.notch, "claude-work");
  // One batch holding one id: the other two accounts are not read, even though they are published
  // below.
  EXPECT_EQ(world.reader->reads(), (std::vector<std::vector<std::string>>{{"claude-work"}}));
  {
    std::lock_guard lock(world.notch->usage->mutex);
    EXPECT_FALSE(world.notch->usage->value.backoff.contains("claude-work"));
    EXPECT_TRUE(world.notch->usage->value.backoff.contains("codex"));
    EXPECT_FALSE(world.notch->usage->value.claude_readings.contains("claude-work"));
  }
  // A single event carries the three visible accounts, not just the one that was read, so a
  // listener can replace its whole list. Index 1 is claude-work with the new figure of 0.25.
  const auto usage = world.events("notch://usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(ids_of(usage[0]), (std::vector<std::string>{"claude", "claude-work", "codex"}));
  EXPECT_EQ(usage[0][1]["windows"][0]["usedFraction"], 0.25);
}

// The notifications of a run of refreshes in which claude-work's headline window goes through
// `figures`, with the 80 % and 100 % alerts and the renewal alert on.
std::vector<std::pair<std::string, std::string>> alerts_over(const std::vector<double>& figures,
                                                             bool muted_after_first = false) {
  // A new world for each run means empty trackers, so the first figure in `figures` is the first
  // evaluation and can only be recorded.
  NotchWorld world;
  world.set_notch_prefs([](NotchPreferences& prefs) { prefs.alerts = {true, true, true}; });
  for (std::size_t step = 0; step < figures.size(); ++step) {
    // Muting starts before the second refresh, so the first figure is still recorded while the
    // account is unmuted.
    if (step == 1 && muted_after_first) {
      world.set_notch_prefs([](NotchPreferences& prefs) { prefs.profiles["claude-work"].muted = true; });
    }
    world.reader->set("claude-work", figures[step]);
    // Goes through the whole refresh, from the reader to the notification, rather than calling the
    // evaluation directly.
    refresh_usage(*world.notch);
  }
  return *world.shown;
}

using Shown = std::vector<std::pair<std::string, std::string>>;

TEST(UsageBarAlerts, crossings_are_told_once_and_the_state_at_start_only_recorded) {
  // The expected texts below are the Portuguese ones, so the locale has to be set before any alert
  // is written.
  i18n::set_locale_index("pt-BR");
  const std::pair<std::string, std::string> at80{"Claude \u00B7 Work está em 80%",
                                                 "80% do limite da sessão atual já foi usado."};
  const std::pair<std::string, std::string> limit{"Claude \u00B7 Work chegou ao limite",
                                                  "O limite da sessão atual acabou. Ele volta na renovação."};
  // The jump from 0.5 to 1.0 passes both levels in one step, and both are told, the 80 % one
  // first.
  EXPECT_EQ(alerts_over({0.5, 1.0}), (Shown{at80, limit}));
  // Starting at 0.95 puts the 80 % level in the record without a notification, so the step to 1.0
  // tells only the limit.
  EXPECT_EQ(alerts_over({0.95, 1.0}), (Shown{limit})) << "the first evaluation only records";
  // 0.9 is recorded as past 80 %, 0.75 takes that level back without counting as a renewal, and
  // 0.85 therefore crosses it again.
  EXPECT_EQ(alerts_over({0.9, 0.75, 0.85}), (Shown{at80})) << "a fall that is no renewal lowers the level";
  EXPECT_EQ(alerts_over({0.5, 1.0, 0.5}, true), Shown{}) << "muted";
  const std::pair<std::string, std::string> renewed{"Claude \u00B7 Work renovou",
                                                    "O limite da sessão atual está disponível de novo."};
  // The fall from 0.5 to 0.05 counts as a renewal, and the peak of 0.5 is high enough to tell it.
  // In the next case the peak is 0.1, so the fall to 0.0 stays silent.
  EXPECT_EQ(alerts_over({0.5, 0.05}), (Shown{renewed}));
  EXPECT_EQ(alerts_over({0.1, 0.0}), Shown{}) << "no renewal alert after a peak under 0.15";
}

TEST(UsageBarAlerts, a_muted_account_keeps_its_tracker_so_unmuting_replays_nothing) {
  // The trackers belong to the caller and carry over from one evaluation to the next; they are
  // what remembers the levels already passed.
  std::map<std::string, AlertTracker> trackers;
  ProviderSnapshot snapshot;
  snapshot.id = "claude";
  snapshot.provider = "claude";
  snapshot.headline_id = "session";
  NotchPreferences prefs;
  prefs.alerts = {true, true, true};
  prefs.profiles["claude"].muted = true;
  // Both levels are passed while the account is muted. Nothing is returned, but the tracker moves
  // on, which the next evaluation depends on.
  for (double used : {0.2, 0.9, 1.0}) {
    snapshot.windows = {{"session", std::nullopt, "session", used, 5000, std::nullopt}};
    EXPECT_TRUE(evaluate_limit_alerts(trackers, {snapshot}, prefs).empty());
  }
  prefs.profiles["claude"].muted = false;
  // The figure is still 1.0 and both levels are already recorded, so unmuting has nothing new to
  // tell. If muted accounts were skipped before their tracker was updated, this would tell stale
  // crossings.
  EXPECT_TRUE(evaluate_limit_alerts(trackers, {snapshot}, prefs).empty());
  snapshot.windows[0].resets_at_ms = 6000;  // a later reset counts as renewal even without a fall
  const auto renewed = evaluate_limit_alerts(trackers, {snapshot}, prefs);
  // The reset moves from 5000 to 6000 while the figure stays at 1.0. The renewal clears the
  // recorded levels, and the same evaluation then crosses both again, so the order is renewal, 80
  // %, limit.
  ASSERT_EQ(renewed.size(), 3u);
  EXPECT_EQ(renewed[0].kind, LimitAlert::Kind::Reset);
  EXPECT_EQ(renewed[1].kind, LimitAlert::Kind::Threshold);
  EXPECT_EQ(renewed[2].kind, LimitAlert::Kind::LimitReached);
}

TEST(UsageBarAlerts, window_names_follow_label_and_duration) {
  struct Case {
    std::string label;
    std::optional<std::uint64_t> duration;
    std::string name;
  };
  // Durations are in milliseconds: 1,800,000 / 60,000 gives 30 min, 18,000,000 gives 5 h and
  // 172,800,000 gives 2 d, while exactly 7 and 30 days have words of their own. A missing
  // duration, or one as short as 999 ms, falls back to the session's name, and an unknown label
  // such as "Opus" is used as it stands.
  for (const Case& c : std::vector<Case>{{"session", {}, "da sessão atual"},
                                         {"weeklyAll", {}, "de todos os modelos"},
                                         {"duration", {}, "da sessão atual"},
                                         {"duration", 999, "da sessão atual"},
                                         {"duration", 1'800'000, "de 30 min"},
                                         {"duration", 18'000'000, "de 5 h"},
                                         {"duration", 604'800'000, "semanal"},
                                         {"duration", 2'592'000'000, "mensal"},
                                         {"duration", 172'800'000, "de 2 d"},
                                         {"Opus", {}, "Opus"}}) {
    LimitWindow window{"w", std::nullopt, c.label, 0.5, std::nullopt, c.duration};
    EXPECT_EQ(alert_window_label(window, "pt-BR"), c.name) << c.label;
  }
}

// python3-dbusmock's notification service on the test's private session bus, ended with the test.
class NotificationService {
 public:
  // The child is replaced by the Python service. If that cannot be started it leaves with 127
  // through _exit, without running the test program's exit handlers, and wait_until_ready then
  // runs out of time.
  NotificationService() {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
      ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--template", "notification_daemon",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Connecting after the fork keeps the bus connection in the parent alone. g_bus_get_sync hands
    // over a reference, which adopt takes without adding another.
    bus_ = host::glib::Object<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  }
  ~NotificationService() {
    // A failed fork leaves -1 here, and kill with -1 would signal every process it may reach.
    // Waiting after the signal reaps the child, so no zombie is left and the service is gone
    // before the next test.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Asks again every 50 ms for up to 30 s, because the service takes the bus name some time after
  // the process starts.
  bool wait_until_ready() {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (!notify_calls().empty() || ready()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The (title, body) of every Notify call the service got.
  std::vector<std::pair<std::string, std::string>> notify_calls() {
    std::vector<std::pair<std::string, std::string>> calls;
    // The mock records the calls it gets, and GetCalls returns them as (time, method, arguments).
    // An error or a reply of another type gives null, which reads as no calls.
    GVariant* reply = g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.Notifications",
                                                  "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
                                                  "GetCalls", nullptr, G_VARIANT_TYPE("(a(tsav))"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return calls;
    GVariantIter* list = nullptr;
    g_variant_get(reply, "(a(tsav))", &list);
    guint64 stamp = 0;
    const gchar* method = nullptr;
    GVariantIter* args = nullptr;
    // g_variant_iter_loop frees `args` before the next round, and `method` is borrowed from the
    // list, so the body frees neither. Using continue is fine, but leaving the loop early would
    // leak the current `args`.
    while (g_variant_iter_loop(list, "(t&sav)", &stamp, &method, &args)) {
      if (std::string_view(method) != "Notify") continue;
      std::vector<std::string> texts;
      GVariant* arg = nullptr;
      // The arguments are walked on a copy, which is freed here, while `args` itself stays with
      // the loop.
      GVariantIter* copy = g_variant_iter_copy(args);
      while ((arg = g_variant_iter_next_value(copy)) != nullptr) {
        // The elements of "av" are variants wrapping the value, so they must be unwrapped before
        // the type test; both references are dropped in each round.
        GVariant* inner = g_variant_get_variant(arg);
        // Notify takes a text, a number, three texts, then a list, a dictionary and a number.
        // Keeping just the texts leaves four, with the title at 2 and the body at 3.
        if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) texts.emplace_back(g_variant_get_string(inner, nullptr));
        g_variant_unref(inner);
        g_variant_unref(arg);
      }
      g_variant_iter_free(copy);
      if (texts.size() >= 4) calls.emplace_back(texts[2], texts[3]);  // app name, icon, title, body
    }
    g_variant_iter_free(list);
    g_variant_unref(reply);
    return calls;
  }

 private:
  // Asks the bus itself who owns the name, which does not start a service as a call to the name
  // could.
  bool ready() {
    GVariant* reply = g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  pid_t pid_ = -1;
  host::glib::Object<GDBusConnection> bus_;
};

TEST(UsageBarAlerts, reach_the_session_bus_notification_service_with_their_texts) {
  i18n::set_locale_index("pt-BR");
  NotificationService service;
  ASSERT_TRUE(service.wait_until_ready());
  // With false the world sends its alerts to the session bus instead of collecting them in
  // `shown`, so the service must already own its name.
  NotchWorld world(false);
  // The renewal alert is off here; the two steps below raise just the 80 % and limit alerts.
  world.set_notch_prefs([](NotchPreferences& prefs) { prefs.alerts = {true, true, false}; });
  world.reader->set("claude-work", 0.5);
  refresh_usage(*world.notch);
  world.reader->set("claude-work", 1.0);
  refresh_usage(*world.notch);
  // Nothing waits here, so the Notify calls must have gone out by the time refresh_usage returns.
  EXPECT_EQ(service.notify_calls(),
            (Shown{{"Claude \u00B7 Work está em 80%", "80% do limite da sessão atual já foi usado."},
                   {"Claude \u00B7 Work chegou ao limite", "O limite da sessão atual acabou. Ele volta na renovação."}}));
}

TEST(UsagePoll, reads_every_minute_while_busy_every_five_idle_and_right_after_a_stored_reset) {
  NotchUsageState usage;
  const auto start = std::chrono::steady_clock::time_point(10'000s);
  const std::uint64_t wall = 1'800'000'000'000;
  EXPECT_TRUE(usage_refresh_due(usage, false, start, wall)) << "never read";
  // From here the interval counts from `start`: 60 s while busy, 300 s while idle, with the exact
  // second already due.
  usage.last_refresh = start;
  EXPECT_FALSE(usage_refresh_due(usage, true, start + 59s, wall + 59'000));
  EXPECT_TRUE(usage_refresh_due(usage, true, start + 60s, wall + 60'000));
  EXPECT_FALSE(usage_refresh_due(usage, false, start + 299s, wall + 299'000));
  EXPECT_TRUE(usage_refresh_due(usage, false, start + 300s, wall + 300'000));

  ProviderSnapshot stored;
  // The stored window resets 100 s after `start`, on the wall clock, while the interval is
  // measured on the steady clock. That is why both times are passed in.
  stored.windows = {{"session", std::nullopt, "session", 0.9, wall + 100'000, std::nullopt}};
  // usage_refresh_due gets no preferences, so any stored snapshot can bring the next reading
  // forward, even one of an account that is not shown.
  usage.snapshots["hidden-too"] = stored;
  EXPECT_FALSE(usage_refresh_due(usage, false, start + 99s, wall + 99'000));
  // Idle, the next reading would come at 300 s; the reset that passed at 100 s makes it due by 120
  // s.
  EXPECT_TRUE(usage_refresh_due(usage, false, start + 120s, wall + 120'000));
  // A reading made at the moment of the reset already covers it. Without this comparison the same
  // reset would ask for a reading on every tick.
  usage.last_refresh = start + 100s;  // the reset is not after the last reading
  EXPECT_FALSE(usage_refresh_due(usage, false, start + 120s, wall + 120'000));
}

TEST(UsagePoll, the_loop_reads_at_start_then_on_its_schedule_until_stopped) {
  NotchWorld world;
  world.reader->set("claude", 0.1);
  // The run has to be started before the thread, since the loop goes on until that run is stopped.
  ASSERT_TRUE(world.notch->run->start());
  // std::thread copies its argument, but the pointers inside the copy still lead to the same feed,
  // usage and run, so the changes made below reach the loop.
  std::thread poll(usage_poll_loop, *world.notch);
  // Waits in real time, with a limit, because the loop ticks in real time while the injected clock
  // decides whether a reading is due.
  auto reads_reach = [&](std::size_t count) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (world.reader->reads().size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // EXPECT rather than ASSERT from here on: returning early would destroy a thread not yet joined,
  // which ends the whole test program.
  EXPECT_TRUE(reads_reach(1));
  std::this_thread::sleep_for(300ms);  // several ticks of 50 ms: nothing is due
  EXPECT_EQ(world.reader->reads().size(), 1u);
  {
    // Busy must be set before the clock moves, since 60 s is enough for a reading only while an
    // agent is busy; idle it would take 300 s.
    std::lock_guard lock(world.notch->feed->mutex);
    world.notch->feed->value.any_busy = true;
  }
  world.clocks->advance(60s);
  EXPECT_TRUE(reads_reach(2));
  // The stop has to come before the join, or the join would wait for a loop that does not end.
  world.notch->run->stop();
  poll.join();
}

TEST(UsageBarPrefs, set_prefs_saves_answers_and_refreshes_and_a_refusal_or_failed_save_changes_nothing) {
  NotchWorld world;
  // An empty object is a valid request in which every field takes its default, so the answer
  // equals a default record.
  auto answer = body::notch_set_prefs(caller_of(world), *world.prefs, *world.notch, Json::object());
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), notch_prefs_json(NotchPreferences{}));
  EXPECT_TRUE(std::filesystem::exists(world.config.path() / "preferences.json"));
  EXPECT_EQ(world.events("notch://prefs").size(), 1u);
  EXPECT_EQ(world.reader->reads().size(), 1u);

  // One bad field refuses the whole request: the visibility beside it is not applied either, and
  // the held record still equals the defaults.
  auto refused = body::notch_set_prefs(caller_of(world), *world.prefs, *world.notch,
                                       Json{{"resetTimeFormat", "Remaining"}, {"visibility", "hidden"}});
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(world.prefs->snapshot().notch, NotchPreferences{});

  // A plain file where a folder is needed makes the save below it fail, whatever rights the test
  // runs with.
  testing::write_file(world.config.path() / "blocked", "x");
  auto blocked = std::make_shared<PrefsState>(default_preferences(), world.config.path() / "blocked" / "preferences.json");
  auto failed = body::notch_set_prefs(caller_of(world), *blocked, *world.notch, Json{{"visibility", "hidden"}});
  EXPECT_FALSE(failed.ok());
  // The held record keeps its old visibility, and the two counts below are still those of the
  // first, successful call.
  EXPECT_EQ(blocked->snapshot().notch.visibility, NotchVisibility::Open);
  EXPECT_EQ(world.events("notch://prefs").size(), 1u) << "a failed save emits nothing";
  EXPECT_EQ(world.reader->reads().size(), 1u) << "and refreshes nothing";
}

TEST(UsageBarPrefs, set_visibility_takes_only_the_three_words) {
  NotchWorld world;
  auto answer = body::notch_set_visibility(caller_of(world), *world.prefs, *world.notch, "collapsed");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), "collapsed");
  // The words are matched with their case, and a refused one leaves the earlier "collapsed" in
  // place.
  EXPECT_FALSE(body::notch_set_visibility(caller_of(world), *world.prefs, *world.notch, "Hidden").ok());
  EXPECT_EQ(world.prefs->snapshot().notch.visibility, NotchVisibility::Collapsed);
}

TEST(UsageBarFocus, a_session_without_a_terminal_answers_false_and_the_first_profile_wins) {
  NotchWorld world;
  EXPECT_EQ(body::notch_focus_session(caller_of(world), *world.notch, "x.1").value(), false) << "no feed yet";
  NotchSession loose = session_of("x.1", "b");
  NotchSession tagged_b = session_of("x.2", "b");
  tagged_b.pty_tag = "tag-b";
  NotchSession tagged_a = session_of("x.2", "a");
  tagged_a.pty_tag = "tag-a";
  {
    // Session x.2 stands under both profiles, with a different tag in each, so the tag in the
    // event shows which profile was picked.
    std::lock_guard lock(world.notch->feed->mutex);
    world.notch->feed->value.stored_feed = SessionMap{{"a", {tagged_a}}, {"b", {loose, tagged_b}}};
  }
  EXPECT_EQ(body::notch_focus_session(caller_of(world), *world.notch, "x.1").value(), false);
  // Answering false must also mean that no window is told to focus anything.
  EXPECT_TRUE(world.events("notch://focus-session").empty());
  EXPECT_EQ(body::notch_focus_session(caller_of(world), *world.notch, "x.2").value(), true);
  const auto focus = world.events("notch://focus-session");
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_EQ(focus[0], Json({{"ptyTag", "tag-a"}}));

  ASSERT_TRUE(body::notch_open_settings(caller_of(world)).ok());
  // Exactly one event, whose payload is null: the braces make a list with one null entry, not an
  // empty list.
  EXPECT_EQ(world.events("notch://open-settings"), std::vector<host::Json>{nullptr});
}

}  // namespace
}  // namespace quenda::notch
