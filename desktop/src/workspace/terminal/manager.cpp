/*
 * Runs shells on pseudo-terminals and keeps a table of live sessions, found by id. Starting one
 * opens the terminal and its process, starts the input and output threads, enters the session in
 * the table and only then starts the pump that handles its output; a failure on the way ends the
 * process and leaves no entry. Later calls mostly take what they need from the entry through
 * with_session or under the table's mutex, then act on it. Ending is done in two steps, a hangup
 * first and SIGKILL after kForcedKillDelay.
 */
#include "workspace/terminal/manager.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "lib/display_path.h"
#include "lib/log.h"
#include "lib/utf8.h"
#include "workspace/terminal/pty.h"
#include "workspace/terminal/pump_queue.h"
#include "workspace/terminal/session_table.h"
#include "workspace/terminal/session_threads.h"

namespace quenda::terminal {

namespace {

using Bytes = std::vector<std::uint8_t>;

// spawn raises smaller sizes to these, so a page that reports 0 by 0 before its layout gets a
// terminal of 2 by 1.
constexpr std::uint16_t kMinCols = 2;
constexpr std::uint16_t kMinRows = 1;

}  // namespace

// The signal is written as null when there was none, so the key is present in either case.
host::Json exit_report_json(const ExitReport& report) {
  return host::Json{{"id", report.id},
                    {"code", report.code},
                    {"signal", report.signal ? host::Json(*report.signal) : host::Json(nullptr)},
                    {"early", report.early}};
}

TerminalManager::TerminalManager(Options options) : core_(std::make_shared<Core>()) {
  core_->options = std::move(options);
  // Without an executor from the caller, the core owns a small runtime for the kill timers. It is
  // stored in the core so that it lives as long as the executor taken from it.
  if (!core_->options.timers) {
    core_->own_timers = std::make_unique<host::Runtime>(1, 1);
    core_->options.timers = core_->own_timers->io().get_executor();
  }
}

TerminalManager::~TerminalManager() = default;

bool TerminalManager::shutting_down() const noexcept {
  return core_->table->shutting_down.load();
}

ProcessInspector& TerminalManager::inspector() const { return core_->inspector; }

// Returns a copy made under the mutex, so the caller can go through it while another thread
// changes the list.
std::vector<std::string> TerminalManager::codex_homes_copy() const {
  std::lock_guard lock(core_->metrics.codex_homes_mutex);
  return core_->metrics.codex_homes;
}

// Hands out the shared object without locking; whoever reads codex_homes through it must take
// codex_homes_mutex, as codex_homes_copy does.
MetricsMemory& TerminalManager::metrics_memory() const { return core_->metrics; }

const std::filesystem::path& TerminalManager::home() const { return core_->options.home; }

const std::shared_ptr<journal::TerminalJournal>& TerminalManager::journal() const {
  return core_->options.journal;
}

// Asks for the preferences on each call, so a changed setting applies without a restart. Without a
// source of preferences the defaults are used.
ShellInfo TerminalManager::default_shell() const {
  return resolve_default_shell(core_->options.prefs ? core_->options.prefs() : TerminalPrefs{});
}

// Sessions without a tag are left out, so the set can be smaller than session_count.
std::set<std::string> TerminalManager::live_tags() {
  std::set<std::string> tags;
  std::lock_guard lock(core_->table->mutex);
  for (const auto& [id, session] : core_->table->sessions) {
    if (!session.info.tag.empty()) tags.insert(session.info.tag);
  }
  return tags;
}

// Works in two passes: the first copies what the table holds under its mutex, the second does the
// slower file reads without it.
std::vector<TerminalManager::SessionProbe> TerminalManager::probe_sessions() {
  std::vector<SessionProbe> probes;
  {
    std::lock_guard lock(core_->table->mutex);
    for (const auto& [id, session] : core_->table->sessions) {
      SessionProbe probe;
      probe.id = id;
      probe.tag = session.info.tag;
      if (session.info.pid && *session.info.pid > 0) probe.pid = static_cast<Pid>(*session.info.pid);
      // The terminal itself is asked first. When it gives no group, the second pass takes it from
      // the stat file of the shell, if its pid is known.
      if (auto group = session.master->foreground_group()) probe.foreground_group = static_cast<Pid>(*group);
      probe.last_output = session.output->last_output();
      probes.push_back(std::move(probe));
    }
  }
  for (SessionProbe& probe : probes) {
    if (!probe.foreground_group && probe.pid) {
      probe.foreground_group = core_->inspector.process_foreground_group(*probe.pid);
    }
  }
  return probes;
}

// Folder and shell are settled before anything is started, so these failures need no cleanup. Once
// start_pty succeeds, each error path has to kill the process and close the queues itself.
Outcome<TerminalInfo> TerminalManager::spawn(std::string_view cwd, std::uint16_t cols,
                                             std::uint16_t rows, std::string tag, ViewOwner owner,
                                             host::ChannelRef channel) {
  Core& core = *core_;
  TerminalPrefs prefs = core.options.prefs ? core.options.prefs() : TerminalPrefs{};
  std::optional<std::filesystem::path> folder = resolve_working_folder(cwd, core.options.home);
  if (!folder) return core.failure("native.error.folderNotFoundPath", {{"path", std::string(cwd)}});
  // The search uses the path the child will get, prefix included, so a shell is judged by the
  // environment it will run in.
  ShellChoice choice = choose_runnable_shell(prefs, child_path_value(prefs.path_prefix, core.options.home));
  if (!choice.shell) return core.failure("native.error.noShell", {{"tried", shell_list_text(choice.missing)}});
  const ShellInfo& shell = *choice.shell;
  Size size{std::max(cols, kMinCols), std::max(rows, kMinRows)};
  PtyCommand command =
      build_terminal_command(Purpose::Session, prefs, shell, *folder, core.options.home);

  auto started = start_pty(command, size.cols, size.rows);
  if (auto* failure = std::get_if<PtyFailure>(&started)) {
    bool opening = failure->step == PtyFailure::Step::Open;
    return core.failure(opening ? "native.error.ptyOpen" : "native.error.shellStart",
                        {{"error", failure->text}});
  }
  PtyProcess process = std::get<PtyProcess>(std::move(started));

  std::uint32_t id;
  {
    std::lock_guard lock(core.table->mutex);
    // The number is taken early because the view needs it. It is not given back when a later step
    // fails, so ids can have gaps.
    id = ++core.table->next_id;
  }
  TerminalInfo info;
  info.id = id;
  info.tag = std::move(tag);
  info.cwd = display_path(*folder);
  info.shell = shell.path;
  info.shell_flavor = shell.flavor;
  info.pid = process.child->pid();
  info.cols = size.cols;
  info.rows = size.rows;
  info.view = TerminalView{id, size.cols, size.rows, false, 1, 1};
  auto output = OutputState::create(owner, std::move(channel));
  const std::shared_ptr<journal::TerminalJournal>& journal = core.options.journal;
  // History is stored by tag, so a session without a tag, or a manager without a journal, has
  // none; the code below must accept null.
  std::shared_ptr<journal::HistoryFile> history =
      journal && !info.tag.empty() ? journal->open_history(info.tag) : nullptr;
  // Says which shells were tried when another had to be used. The pump has not started yet, so
  // this line precedes the shell's own output in both the history and the view.
  if (!choice.missing.empty()) {
    const std::string notice = notice_line(
        core.text("native.terminal.shellFallback", {{"tried", shell_list_text(choice.missing)}, {"shell", shell.path}}));
    const Bytes bytes(notice.begin(), notice.end());
    if (history) history->append(bytes);
    output->append_bytes(bytes);
  }
  auto pump_queue = std::make_shared<PumpQueue>(kPumpQueueBytes, 2);
  auto input = std::make_shared<InputQueue>(kInputQueueSlots, 1);

  try {
    start_session_io(pump_queue, input, process);
  } catch (const std::system_error& error) {
    // Threads already started end on their own once the process is gone.
    process.child->signal(SIGKILL);
    process.master->interrupt();
    // No table entry exists to send input and no pump to receive output, so both queue ends are
    // closed here; threads waiting on them would otherwise have no sign to stop.
    input->sender_done();
    pump_queue->receiver_done();
    return core.failure("native.error.shellStart", {{"error", error.what()}});
  }

  {
    std::lock_guard lock(core.table->mutex);
    Session session;
    session.view_owner = ViewOwner::desktop();  // the view is the desktop's, whoever started it
    session.input = input;
    session.info = info;
    session.started = core.now();
    session.master = process.master;
    session.child = process.child;
    session.output = output;
    // A remote owner's size is not recorded as the desktop's.
    if (!owner.remote) session.desktop_size = size;
    // The entry goes in before the pump is started with this id, so a shell that exits at once
    // already has its session in the table.
    core.table->sessions.emplace(id, std::move(session));
  }
  if (journal && !info.tag.empty()) {
    journal->save_meta_if_changed(
        journal::saved_meta_of(info.tag, info.cwd, size.cols, size.rows, std::nullopt));
  }
  // The same cleanup as above, and the entry must also be removed, or the table would keep a
  // session whose output nobody handles.
  try {
    start_session_pump(core_, id, pump_queue, output, process.master, history);
  } catch (const std::system_error& error) {
    log_raw(std::string("[terminais] bomba de saida nao iniciou: ") + error.what() + "\n");
    process.child->signal(SIGKILL);
    process.master->interrupt();
    input->sender_done();
    pump_queue->receiver_done();
    std::lock_guard lock(core.table->mutex);
    core.table->sessions.erase(id);
    return core.failure("native.error.shellStart", {{"error", error.what()}});
  }
  return info;
}

// Takes output and info in one visit to the session, so that attach and acknowledge need no
// reference to the entry afterwards.
Outcome<TerminalManager::Found> TerminalManager::find(std::uint32_t id) {
  return core_->with_session(id, [](Session& session) -> Outcome<Found> { return Found{session.output, session.info}; });
}

Outcome<TerminalInfo> TerminalManager::attach(std::uint32_t id, ViewOwner owner,
                                              host::ChannelRef channel) {
  Outcome<Found> found = find(id);
  if (!found.ok()) return Failure{found.error()};
  // The session can end between the lookup and this call; a refused subscription is reported as an
  // ended session.
  if (!found.value().output->subscribe(owner, std::move(channel))) return core_->session_ended();
  return std::move(found.value().info);
}

std::vector<TerminalInfo> TerminalManager::list() {
  std::vector<TerminalInfo> infos;
  {
    std::lock_guard lock(core_->table->mutex);
    for (const auto& [id, session] : core_->table->sessions) infos.push_back(session.info);
  }
  // Sorted after the lock is released, by id and so in order of creation, whatever order the table
  // has.
  std::sort(infos.begin(), infos.end(),
            [](const TerminalInfo& a, const TerminalInfo& b) { return a.id < b.id; });
  return infos;
}

std::size_t TerminalManager::session_count() {
  std::lock_guard lock(core_->table->mutex);
  return core_->table->sessions.size();
}

Outcome<Done> TerminalManager::acknowledge(std::uint32_t id, ViewOwner owner,
                                           std::uint64_t bytes) {
  Outcome<Found> found = find(id);
  if (!found.ok()) return Failure{found.error()};
  found.value().output->acknowledge(owner, bytes);
  return Done{};
}

// Text is passed on as its UTF-8 bytes. In binary mode each code point stands for one byte: U+00E9
// is sent as the single byte E9, where text mode would send C3 A9.
Outcome<Done> TerminalManager::write_input(std::uint32_t id, std::string_view data, bool binary) {
  if (!binary) {
    return send_input(id, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  Bytes bytes;
  for (char32_t point : utf8_code_points(data)) {
    // The check runs while the bytes are being collected, so one character out of range rejects
    // the whole input and nothing of it is sent. U+20AC is reported as "20AC".
    if (point > 0xFF) {
      char code[16];
      std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(point));
      // Not a catalogue text: it tells the page's own code what it did wrong.
      return Failure{std::string("o caminho binario do terminal so aceita chars ate U+00FF e "
                                 "recebeu U+") + code};
    }
    bytes.push_back(static_cast<std::uint8_t>(point));
  }
  return send_input(id, bytes);
}

// Offers the bytes to the session's queue without waiting for room. A full queue is reported as
// busy, so the caller can try again; a closed one means that the session has ended.
Outcome<Done> TerminalManager::send_input(std::uint32_t id, std::span<const std::uint8_t> bytes) {
  Outcome<std::shared_ptr<InputQueue>> input =
      core_->with_session(id, [](Session& session) -> Outcome<std::shared_ptr<InputQueue>> { return session.input; });
  if (!input.ok()) return Failure{input.error()};
  switch (input.value()->try_push(Bytes(bytes.begin(), bytes.end()))) {
    case InputQueue::Offer::Taken: return Done{};
    case InputQueue::Offer::Full: return core_->failure("native.error.terminalBusy");
    case InputQueue::Offer::Closed: break;
  }
  return core_->session_ended();
}

// Returns as soon as the hangup is sent, not when the process is gone. A shell that ignores it is
// killed later by the timer.
Outcome<Done> TerminalManager::kill(std::uint32_t id) {
  Outcome<std::shared_ptr<Child>> child =
      core_->with_session(id, [](Session& session) -> Outcome<std::shared_ptr<Child>> {
        // The ending process's last output must not wait on a consumer that stopped acknowledging.
        session.output->release_flow_control();
        return session.child;
      });
  if (!child.ok()) return Failure{child.error()};
  child.value()->signal(SIGHUP);
  // The timer keeps itself until it fires; a manager gone by then leaves nothing to end.
  auto timer = std::make_shared<boost::asio::steady_timer>(core_->options.timers, kForcedKillDelay);
  // The handler holds the timer, since destroying it would cancel the wait, but holds the table
  // only weakly. The session is looked up again by id: one that left the table in time gets no
  // signal.
  timer->async_wait([timer, weak_table = std::weak_ptr(core_->table), id](const boost::system::error_code& error) {
    std::shared_ptr<SessionTable> table = weak_table.lock();
    if (error || !table) return;
    std::lock_guard lock(table->mutex);
    auto found = table->sessions.find(id);
    if (found != table->sessions.end()) found->second.child->signal(SIGKILL);
  });
  return Done{};
}

Outcome<std::uint64_t> TerminalManager::set_presentation(std::uint32_t id,
                                                         const host::Json& presentation) {
  std::optional<TerminalPresentation> read = read_presentation(presentation);
  if (!read) return core_->failure("native.error.presentationInvalid");
  return core_->with_session(id, [&](Session& session) -> Outcome<std::uint64_t> {
    std::optional<TerminalPresentation>& held = session.info.presentation;
    // The revision is counted here and replaces whatever the incoming value had: 1 for the first
    // presentation, then one more each time. At the maximum it stays put instead of wrapping to 0
    // and appearing older.
    read->revision = !held ? 1 : held->revision == UINT64_MAX ? UINT64_MAX : held->revision + 1;
    held = std::move(*read);
    return held->revision;
  });
}

// Blocks the calling thread for the whole delay, even when there are no sessions or they end
// sooner.
void TerminalManager::shut_down() {
  // Set before the first signal, so code that asks shutting_down already sees it when sessions
  // begin to end.
  core_->table->shutting_down.store(true);
  std::vector<std::shared_ptr<Child>> children;
  {
    std::lock_guard lock(core_->table->mutex);
    for (auto& [id, session] : core_->table->sessions) {
      // Done before the hangup, as in kill, so that output held back by a slow reader does not
      // delay the end.
      session.output->release_flow_control();
      children.push_back(session.child);
    }
  }
  for (const auto& child : children) child->signal(SIGHUP);
  std::this_thread::sleep_for(kForcedKillDelay);
  std::map<std::uint32_t, Session> remaining;
  {
    std::lock_guard lock(core_->table->mutex);
    // Empties the table in one step and takes in whatever is there now, including a session added
    // during the wait. The sessions are then killed and destroyed without holding the mutex.
    remaining.swap(core_->table->sessions);
  }
  for (auto& [id, session] : remaining) {
    session.child->signal(SIGKILL);
    session.input->sender_done();
  }
}

}  // namespace quenda::terminal
