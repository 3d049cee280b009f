/*
 * Answers one call from a paired phone by turning a method name and JSON arguments into work on
 * terminals, preferences, usage data or files. The dispatcher takes a strong hold on the
 * application and passes the call to dispatch_remote_call, which screens the name, builds a
 * RemoteCall for this one call and turns exceptions into failure texts. Inside, run picks the
 * branch by name, and managed states are looked up on first use. Owner-aware terminal calls use an
 * owner made from the session's connection id, while subscribing, acknowledging and killing also
 * consult the session's channel registry under its lock.
 */
#include "commands/remote_calls.h"

#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/phone_files.h"
#include "bridge/remote_arguments.h"
#include "bridge/remote_channel.h"
#include "commands/bodies.h"
#include "i18n/catalog.h"
#include "workspace/terminal/manager.h"

namespace quenda::commands {

namespace {

using Json = nlohmann::json;
using bridge::RemoteArguments;
using bridge::RemoteFailure;
using bridge::RemoteOutcome;
using terminal::Outcome;

// A managed state the call cannot run without was never registered.
struct Unmanaged {
  std::string_view state;
};

// The lookup goes by the type T alone; `key` only names the state in the failure text. The caller
// receives shared ownership, so the state stays alive for as long as the pointer is kept.
template <class T>
std::shared_ptr<T> state_of(host::AppHandle& app, std::string_view key) {
  std::shared_ptr<T> held = app.state<T>();
  if (!held) throw Unmanaged{key};
  return held;
}

RemoteFailure fail(std::string_view key) { return RemoteFailure{i18n::tr(key)}; }

// The value of a page command's body, turned into the phone's form (keys in ascending order, as
// every bridge frame has them).
RemoteOutcome outcome_of(Result<TextError>&& result) {
  if (!result.ok()) return RemoteFailure{std::move(result.error().text)};
  return Json(result.value());
}

// For calls made straight on the terminal manager: `write` runs only on success, and its result is
// converted to the bridge's JSON type here.
template <class T, class Write>
RemoteOutcome outcome_of(Outcome<T>&& outcome, Write write) {
  if (!outcome.ok()) return RemoteFailure{outcome.error()};
  return Json(write(outcome.value()));
}

// The work of one call, with what every method of it may need.
class RemoteCall {
 public:
  RemoteCall(const std::shared_ptr<host::AppHandle>& app, const std::shared_ptr<bridge::BridgeSession>& session,
             const Json& args)
      : app_(app),
        session_(session),
        args_(args),
        caller_{app, {}},
        owner_(terminal::ViewOwner::remote_connection(session->connection_id())) {}

  // Arguments are read into locals, one statement each, because C++ leaves the evaluation order of
  // function arguments open. When both `id` and `cols` are bad in a claim, `id` is therefore the
  // one reported, since its reader throws first.
  RemoteOutcome run(std::string_view method) {
    if (method == "pty_ack") return ack();
    if (method == "pty_list") return outcome_of(body::pty_list(caller_, terminals()));
    if (method == "pty_kill") return kill();
    if (method == "pty_write") {
      const auto id = args_.u32("id");
      auto data = args_.text("data");
      const bool binary = args_.flag("binary");
      return outcome_of(body::pty_write(caller_, terminals(), id, std::move(data), binary));
    }
    if (method == "pty_spawn") return subscribe(Subscription::spawn);
    if (method == "pty_attach") return subscribe(Subscription::attach);
    if (method == "pty_metrics") return outcome_of(body::pty_metrics(caller_, terminals()));
    if (method == "pty_view_claim") {
      const auto id = args_.u32("id");
      const auto cols = args_.u16("cols");
      const auto rows = args_.u16("rows");
      // The manager is called here with the phone's owner instead of through the page's body,
      // which would claim the view for the desktop. The change has already been made, or refused,
      // when view_change starts.
      return view_change(terminals().claim_view(id, owner_, cols, rows));
    }
    if (method == "pty_view_renew") {
      const auto id = args_.u32("id");
      const auto lease = args_.u64("leaseId");
      const auto cols = args_.u16("cols");
      const auto rows = args_.u16("rows");
      return view_change(terminals().renew_view(id, owner_, lease, cols, rows));
    }
    if (method == "pty_view_release") {
      const auto id = args_.u32("id");
      const auto lease = args_.u64("leaseId");
      return view_change(terminals().release_view(id, owner_, lease));
    }
    if (method == "pty_presentation") {
      const auto id = args_.u32("id");
      host::Json presentation = args_.presentation("presentation");
      return outcome_of(body::pty_presentation(caller_, terminals(), id, std::move(presentation)));
    }
    if (method == "pty_launch_agent") {
      const auto id = args_.u32("id");
      auto agent = args_.text("agent");
      auto profile = args_.text("profile");
      return outcome_of(body::pty_launch_agent(caller_, terminals(), id, std::move(agent), std::move(profile)));
    }
    if (method == "agent_profiles") {
      // The temporary shared pointer lives until the end of the full expression, so the
      // dereferenced cache stays valid while the body runs.
      return outcome_of(body::agent_profiles(caller_, prefs(), *state_of<UsageCache>(*app_, "usage"), terminals()));
    }
    if (method == "agent_profile_select") {
      auto agent = args_.text("agent");
      auto id = args_.text("id");
      return outcome_of(body::agent_profile_select(caller_, prefs(), std::move(agent), std::move(id)));
    }
    if (method == "agent_profile_create") {
      auto agent = args_.text("agent");
      auto name = args_.text("name");
      return outcome_of(body::agent_profile_create(caller_, std::move(agent), std::move(name)));
    }
    if (method == "ai_usage") {
      return outcome_of(body::ai_usage(caller_, *state_of<UsageCache>(*app_, "usage"), terminals()));
    }
    if (method == "list_dirs") {
      auto path = args_.optional_text("path");
      return outcome_of(body::list_dirs(caller_, prefs(), std::move(path)));
    }
    if (method == "list_repo_dirs") return outcome_of(body::list_repo_dirs(caller_, prefs()));
    if (method == "pty_files_list") return phone_files(Files::list);
    if (method == "pty_file_read") return phone_files(Files::read);
    // Reached by a name that is_remote_method accepts but no branch above handles. A new remote
    // method needs both.
    return fail("native.error.desktopOnly");
  }

 private:
  enum class Subscription { spawn, attach };
  enum class Files { list, read };

  // Looked up once and then kept in the member, so the returned reference stays valid for the rest
  // of the call. Throws Unmanaged when the state was never registered, which dispatch_remote_call
  // turns into a failure text.
  TerminalManager& terminals() {
    if (!terminals_) terminals_ = state_of<TerminalManager>(*app_, "terminals");
    return *terminals_;
  }
  PrefsState& prefs() {
    if (!prefs_) prefs_ = state_of<PrefsState>(*app_, "prefs");
    return *prefs_;
  }

  // Acknowledgements count only for the terminal this connection registered, on its channel.
  RemoteOutcome ack() {
    const auto id = args_.u32("id");
    // Optional: without it, being registered is enough for the terminal's acknowledgement to
    // count.
    const auto channel = args_.optional_u32("channel");
    const auto bytes = args_.u64("bytes");
    TerminalManager& manager = terminals();
    bridge::ChannelRegistry& registry = session_->channel_registry();
    // Held until the return, so the registration checked below cannot change under the same lock
    // before the manager has counted the bytes.
    auto held = registry.lock();
    const auto registered = registry.channel_of(id);
    // A stale acknowledgement is answered with null, not an error, and never reaches the manager.
    // If terminal 7 is registered on channel 3, one naming channel 4 is dropped here, while one
    // naming channel 3 or none goes on.
    if (!registered || (channel && *channel != *registered)) return Json(nullptr);
    return outcome_of(manager.acknowledge(id, owner_, bytes), [](terminal::Done) { return Json(nullptr); });
  }

  RemoteOutcome kill() {
    const auto id = args_.u32("id");
    Result<TextError> killed = body::pty_kill(caller_, terminals(), id);
    // Only a successful kill frees the entry; after a failed one the subscription still occupies
    // its channel. The registry is locked after the manager call has returned, so the two are not
    // held together here.
    if (killed.ok()) {
      bridge::ChannelRegistry& registry = session_->channel_registry();
      auto held = registry.lock();
      registry.remove(id);
    }
    return outcome_of(std::move(killed));
  }

  // Starts a terminal, or attaches to one, with its output on the phone's channel. The registry
  // stays locked throughout, so two subscriptions of this connection never pass its checks
  // together; the terminals' own locks come after it.
  RemoteOutcome subscribe(Subscription kind) {
    TerminalManager& manager = terminals();
    bridge::ChannelRegistry& registry = session_->channel_registry();
    auto held = registry.lock();
    if (session_->closed()) return fail("native.error.bridgeDisconnected");
    const std::uint32_t number = args_.channel("onOutput");
    host::ChannelRef channel = bridge::create_remote_channel(session_, number);
    std::optional<std::uint32_t> attach_id;
    // Stays empty for a spawn, which has no terminal id yet; both checks below depend on that.
    if (kind == Subscription::attach) attach_id = args_.u32("id");

    // Comes before the two checks, so entries dropped here neither hold a channel nor count
    // towards the limit.
    registry.prune(manager, session_->connection_id());
    // One channel carries one terminal. If channel 3 is held by terminal 7, attaching 7 to it
    // again passes and attaching 5 is refused. For a spawn `attach_id` is empty and compares
    // unequal to any holder, so a taken channel refuses it.
    if (auto holder = registry.terminal_on(number); holder && holder != attach_id) {
      return fail("native.error.channelOwned");
    }
    // At the limit a spawn is refused, but attaching to a terminal that already has an entry
    // passes, because it needs no further place.
    if (registry.size() >= bridge::kMaxChannels && !(attach_id && registry.contains(*attach_id))) {
      return fail("native.error.channelLimit");
    }

    // The variable needs some outcome to start with; both branches replace it.
    Outcome<terminal::TerminalInfo> subscribed = terminal::Failure{};
    if (attach_id) {
      subscribed = manager.attach(*attach_id, owner_, std::move(channel));
    } else {
      // Read only after the checks, so a taken channel is reported ahead of a bad size. A reader
      // that throws here leaves before anything is spawned, and unwinding releases the registry
      // lock.
      auto cwd = args_.text("cwd");
      auto tag = args_.optional_text("tag");
      const auto cols = args_.u16("cols");
      const auto rows = args_.u16("rows");
      // The cursor position is checked for the phone's sake and not used, as for the page.
      (void)args_.optional_u16("cursorRow");
      (void)args_.optional_u16("cursorCol");
      subscribed = manager.spawn(cwd, cols, rows, tag.value_or(""), owner_, std::move(channel));
    }
    if (!subscribed.ok()) return RemoteFailure{subscribed.error()};
    const std::uint32_t id = subscribed.value().id;
    // Entered only after success, so a refused spawn or attach leaves no entry behind. A spawned
    // terminal's id is not known before this point either.
    registry.assign(id, number);
    // A connection that closed meanwhile has already given its terminals back; this one too.
    if (session_->closed()) detach(manager, id);
    return Json(terminal::info_json(subscribed.value()));
  }

  // A look at the files of a terminal this connection is subscribed to. The access is checked
  // again afterwards: a phone that let go of the terminal meanwhile gets the refusal instead.
  RemoteOutcome phone_files(Files kind) {
    const auto id = args_.u32("id");
    TerminalManager& manager = terminals();
    const std::uint64_t connection = session_->connection_id();
    auto access = bridge::check_files_access(manager, id, connection);
    if (auto* refused = std::get_if<bridge::PhoneFileRefusal>(&access)) return RemoteFailure{std::move(refused->text)};
    // Refers into `access`, so that variable must stay alive and unchanged while the files are
    // looked at; the second check writes to a variable of its own.
    const std::string& working_folder = std::get<std::string>(access);
    const std::optional<std::filesystem::path>& home = app_->dirs().home;
    if (!home) return fail("native.error.projectsUnavailable");
    // A copy, taken once, so the whole look works with the same set of project roots.
    const std::vector<std::string> roots = prefs().snapshot().project_roots;

    Json value;
    if (kind == Files::list) {
      // A listing may leave `path` out and then passes an empty one, whereas a read insists on it.
      const std::string path = args_.optional_text("path").value_or("");
      auto listing = bridge::list_files_for_phone(*home, roots, working_folder, path);
      if (auto* refused = std::get_if<bridge::PhoneFileRefusal>(&listing)) return RemoteFailure{std::move(refused->text)};
      value = bridge::to_json(std::get<bridge::PhoneFileListing>(listing));
    } else {
      const std::string path = args_.text("path");
      auto content = bridge::read_file_for_phone(*home, roots, working_folder, path);
      if (auto* refused = std::get_if<bridge::PhoneFileRefusal>(&content)) return RemoteFailure{std::move(refused->text)};
      value = bridge::to_json(std::get<bridge::PhoneFileContent>(content));
    }
    // Runs after the file work and before the value is handed over, so on a refusal the listing or
    // content already gathered is dropped.
    auto still = bridge::check_files_access(manager, id, connection);
    if (auto* refused = std::get_if<bridge::PhoneFileRefusal>(&still)) return RemoteFailure{std::move(refused->text)};
    return value;
  }

  // A terminal that can no longer be found has no output to unsubscribe from and is skipped. The
  // views are released by connection, not by `id`, so that step runs either way.
  void detach(TerminalManager& manager, std::uint32_t id) {
    auto found = manager.find(id);
    if (found.ok()) found.value().output->unsubscribe(owner_);
    manager.release_remote_views(session_->connection_id());
  }

  // A view changed for a connection that closed meanwhile goes back to the desktop at once.
  RemoteOutcome view_change(Outcome<terminal::TerminalView>&& changed) {
    // Has to follow the change: released any earlier, a view claimed by a closed connection would
    // stay with it. The phone's answer still describes the view as the manager returned it.
    if (session_->closed()) bridge::release_connection_views(terminals(), session_->connection_id());
    return outcome_of(std::move(changed), [](const terminal::TerminalView& view) { return terminal::view_json(view); });
  }

  // These two refer to the arguments of dispatch_remote_call, so a RemoteCall must not outlive
  // that call or be kept for later work.
  const std::shared_ptr<host::AppHandle>& app_;
  const std::shared_ptr<bridge::BridgeSession>& session_;
  RemoteArguments args_;
  Caller caller_;
  terminal::ViewOwner owner_;
  std::shared_ptr<TerminalManager> terminals_;
  std::shared_ptr<PrefsState> prefs_;
};

}  // namespace

RemoteOutcome dispatch_remote_call(const std::shared_ptr<host::AppHandle>& app,
                                   const std::shared_ptr<bridge::BridgeSession>& session, std::string_view method,
                                   const Json& args) {
  // Names outside the remote list stop here, before any argument is read or state looked up.
  if (!bridge::is_remote_method(method)) return fail("native.error.desktopOnly");
  try {
    // The order of the handlers matters: JSON errors derive from std::exception and must be caught
    // before it. Unmanaged does not derive from it, so without its own handler it would escape.
    return RemoteCall(app, session, args).run(method);
  } catch (const bridge::ArgumentInvalid& bad) {
    return RemoteFailure{i18n::tr("native.error.argumentInvalid", {{"name", bad.name}})};
  } catch (const Unmanaged& missing) {
    return RemoteFailure{"estado não registrado para `" + std::string(method) + "`: " + std::string(missing.state)};
  } catch (const Json::exception&) {
    return fail("native.error.responseEncoding");
  } catch (const std::exception& e) {
    return RemoteFailure{"command `" + std::string(method) + "` failed: " + e.what()};
  }
}

bridge::RemoteCallDispatcher remote_call_dispatcher(std::weak_ptr<host::AppHandle> app) {
  return [app = std::move(app)](const std::shared_ptr<bridge::BridgeSession>& session, const std::string& method,
                                const Json& args) -> RemoteOutcome {
    // The strong reference lasts for the whole call, so the application cannot be destroyed while
    // the work runs. Once it is gone, the phone is told that the bridge is disconnected.
    auto held = app.lock();
    if (!held || !session) return fail("native.error.bridgeDisconnected");
    return dispatch_remote_call(held, session, method, args);
  };
}

}  // namespace quenda::commands
