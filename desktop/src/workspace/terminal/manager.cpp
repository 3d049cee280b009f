#include "workspace/terminal/manager.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "lib/log.h"
#include "workspace/terminal/agents.h"
#include "workspace/terminal/pty.h"
#include "workspace/terminal/pump_queue.h"
#include "workspace/terminal/queue.h"

namespace quenda::terminal {

namespace {

using Clock = TerminalManager::Clock;
using Bytes = std::vector<std::uint8_t>;

// The reader takes what the terminal holds in pieces of up to this; the pump queue holds as much as
// 32 reads of 16 KiB did, so a stalled consumer holds back no more output than it did.
constexpr std::size_t kReadBytes = 65'536;
constexpr std::size_t kPumpQueueBytes = 524'288;
constexpr std::size_t kBatchBytes = 65'536;
constexpr std::chrono::milliseconds kBatchWindow{4};
constexpr std::size_t kInputQueueSlots = 32;
constexpr std::chrono::seconds kEarlyExit{1};
constexpr std::chrono::milliseconds kExpiryPeriod{250};
constexpr std::chrono::seconds kStatePeriod{5};
// After the process has ended, how long the pump still takes output that was written before the
// end but read after it; a background process that keeps the terminal open is not waited for.
constexpr std::chrono::milliseconds kTailWindow{200};

constexpr std::uint16_t kMinCols = 2, kMaxCols = 500;
constexpr std::uint16_t kMinRows = 1, kMaxRows = 300;

using InputQueue = BoundedQueue<Bytes>;

struct Size {
  std::uint16_t cols;
  std::uint16_t rows;
};

struct Session {
  ViewOwner view_owner;
  std::shared_ptr<InputQueue> input;
  TerminalInfo info;
  Clock::time_point started;
  std::optional<Clock::time_point> lease_expiry;
  std::shared_ptr<Master> master;
  std::shared_ptr<Child> child;
  std::shared_ptr<OutputState> output;
  std::optional<Size> desktop_size;
};

struct SessionTable {
  std::mutex mutex;
  std::map<std::uint32_t, Session> sessions;
  std::uint32_t next_id = 0;
  // Here rather than in the manager: the state thread, which holds only the table, honours it.
  std::atomic<bool> shutting_down{false};
};

// Runs a session thread's body; nothing thrown leaves the thread.
template <class Body>
void run_guarded(const char* what, Body body) noexcept {
  try {
    body();
  } catch (const std::exception& error) {
    log_raw(std::string("[terminais] ") + what + " falhou: " + error.what() + "\n");
  } catch (...) {
    log_raw(std::string("[terminais] ") + what + " falhou\n");
  }
}

template <class Body>
void start_thread(const char* what, Body body) {
  std::thread([what, body = std::move(body)]() mutable { run_guarded(what, std::move(body)); })
      .detach();
}

bool size_in_range(std::uint16_t cols, std::uint16_t rows) {
  return cols >= kMinCols && cols <= kMaxCols && rows >= kMinRows && rows <= kMaxRows;
}

// Resizes the terminal and records the new view. None, changing nothing, when the terminal
// refuses the size.
std::optional<TerminalView> apply_view_lease(Session& session, ViewOwner owner, Size size,
                                             bool new_lease, Clock::time_point now) {
  if (!session.master->resize(size.cols, size.rows)) return std::nullopt;
  TerminalView& view = session.info.view;
  if (new_lease) ++view.lease_id;
  ++view.revision;
  view.cols = size.cols;
  view.rows = size.rows;
  view.remote = owner.remote;
  session.info.cols = size.cols;
  session.info.rows = size.rows;
  session.view_owner = owner;
  session.lease_expiry = owner.remote ? std::optional(now + kRemoteLease) : std::nullopt;
  return view;
}

Size fallback_size(const Session& session) {
  return session.desktop_size.value_or(Size{session.info.cols, session.info.rows});
}

bool lease_is_valid(Session& session, ViewOwner owner, std::uint64_t lease_id,
                    Clock::time_point now) {
  return session.view_owner == owner && session.info.view.lease_id == lease_id &&
         (!session.lease_expiry || *session.lease_expiry > now) &&
         session.output->is_subscriber(owner);
}

// The view back with the desktop when `owner` holds it and no longer consumes the output.
std::optional<TerminalView> revert_view_to_desktop(Session& session, ViewOwner owner,
                                                   Clock::time_point now) {
  if (session.view_owner != owner || session.output->is_subscriber(owner)) return std::nullopt;
  return apply_view_lease(session, ViewOwner::desktop(), fallback_size(session), true, now);
}

// Code points of UTF-8 text that came from JSON, so it is valid.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    points.push_back(point);
    i += length;
  }
  return points;
}

}  // namespace

struct TerminalManager::Core {
  Options options;
  std::shared_ptr<SessionTable> table = std::make_shared<SessionTable>();
  ProcessInspector inspector;
  MetricsMemory metrics;

  Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }

  std::string text(std::string_view key, const MessageArgs& args = {}) const {
    return options.translate ? options.translate(key, args) : std::string(key);
  }
  Failure failure(std::string_view key, const MessageArgs& args = {}) const {
    return Failure{text(key, args)};
  }
  Failure session_ended() const { return failure("native.error.sessionEnded"); }

  void emit_views(const std::vector<TerminalView>& views) const {
    if (!options.on_view) return;
    for (const TerminalView& view : views) options.on_view(view);
  }
};

namespace {

using Core = TerminalManager::Core;

void read_pty_output(const std::shared_ptr<PumpQueue>& queue, const std::shared_ptr<Master>& master) {
  Bytes buffer(kReadBytes);
  while (true) {
    std::size_t count = master->read(buffer);
    if (count == 0) break;
    if (!queue->push_output(std::span(buffer).first(count))) break;
  }
  queue->sender_done();
}

void wait_pty_child(const std::shared_ptr<PumpQueue>& queue, const std::shared_ptr<Child>& child) {
  queue->push_exit(ExitStatus{child->wait()});
  queue->sender_done();
}

void write_pty_input(const std::shared_ptr<InputQueue>& queue, const std::shared_ptr<Master>& master) {
  while (std::optional<Bytes> bytes = queue->pop()) {
    if (!master->write_all(*bytes)) break;
  }
  queue->receiver_done();
}

void save_ended_session(Core& core, const Session& session) {
  const std::shared_ptr<journal::TerminalJournal>& journal = core.options.journal;
  // At the program's exit the metadata keeps the agent session, to be resumed after the restart.
  if (!journal || session.info.tag.empty() || core.table->shutting_down.load()) return;
  Size size = fallback_size(session);
  journal->save_meta_if_changed(
      journal::saved_meta_of(session.info.tag, session.info.cwd, size.cols, size.rows, std::nullopt));
}

// The end of a session, once its process has ended and its last output is delivered.
void finish_session(Core& core, std::uint32_t id, const ExitStatus& status,
                    const std::shared_ptr<OutputState>& output, Master& master) {
  ExitReport report{id, -1, std::nullopt, false};
  if (status.exit) {
    report.code = static_cast<std::int32_t>(status.exit->code);
    report.signal = status.exit->signal;
  }
  std::optional<Session> removed;
  {
    std::lock_guard lock(core.table->mutex);
    auto found = core.table->sessions.find(id);
    if (found != core.table->sessions.end()) {
      removed = std::move(found->second);
      core.table->sessions.erase(found);
    }
  }
  if (removed) {
    report.early = core.now() - removed->started < kEarlyExit;
    removed->input->sender_done();
    save_ended_session(core, *removed);
  }
  output->close();
  // The reader and writer may be waiting on a terminal that a background process keeps open.
  master.interrupt();
  removed.reset();
  if (core.options.on_exit) core.options.on_exit(report);
  output->append_message(exit_message(report.code, report.early, report.signal));
}

void pump_output(const std::shared_ptr<Core>& core, std::uint32_t id,
                 const std::shared_ptr<PumpQueue>& queue, const std::shared_ptr<OutputState>& output,
                 const std::shared_ptr<Master>& master,
                 std::shared_ptr<journal::HistoryFile> history) {
  std::optional<ExitStatus> exit;
  Clock::time_point tail_end = Clock::time_point::max();
  auto take_exit = [&] {
    if (exit) return false;
    exit = queue->take_exit();
    if (exit) tail_end = Clock::now() + kTailWindow;
    return exit.has_value();
  };
  Bytes batch;
  batch.reserve(kBatchBytes);
  while (true) {
    // Past the tail window nothing more is taken, even from a background process that keeps the
    // terminal busy: the session ends now.
    if (exit && Clock::now() >= tail_end) break;
    queue->wait(1, tail_end);
    if (take_exit()) continue;
    if (queue->take_output(batch, kBatchBytes) == 0) {
      if (queue->ended() || Clock::now() >= tail_end) break;
      continue;
    }
    // Output that was already waiting joins the batch even when the window has passed.
    Clock::time_point deadline = Clock::now() + kBatchWindow;
    while (batch.size() < kBatchBytes && !exit) {
      queue->wait(kBatchBytes - batch.size(), deadline);
      std::size_t taken = queue->take_output(batch, kBatchBytes);
      if (take_exit() || (taken == 0 && (Clock::now() >= deadline || queue->ended()))) break;
    }
    if (history) history->append(batch);
    output->wait_for_room();
    output->append_bytes(batch);
    batch.clear();
  }
  history.reset();
  queue->receiver_done();
  // A queue that closed without an exit status means the waiter could not run: no exit step.
  if (exit) finish_session(*core, id, *exit, output, *master);
}

void expire_terminal_views(std::weak_ptr<SessionTable> weak_table,
                           std::function<void(const TerminalView&)> on_view,
                           std::function<Clock::time_point()> now_of) {
  while (true) {
    std::this_thread::sleep_for(kExpiryPeriod);
    std::shared_ptr<SessionTable> table = weak_table.lock();
    if (!table) return;
    std::vector<TerminalView> views;
    {
      std::lock_guard lock(table->mutex);
      Clock::time_point now = now_of ? now_of() : Clock::now();
      for (auto& [id, session] : table->sessions) {
        if (!session.view_owner.remote) continue;
        bool expired = session.lease_expiry && *session.lease_expiry <= now;
        if (!expired && session.output->is_subscriber(session.view_owner)) continue;
        if (auto view = apply_view_lease(session, ViewOwner::desktop(), fallback_size(session),
                                         true, now)) {
          views.push_back(*view);
        }
      }
    }
    table.reset();
    if (on_view) {
      for (const TerminalView& view : views) on_view(view);
    }
  }
}

// One tagged session as the state thread saw it.
struct StateSnapshot {
  std::uint32_t id;
  std::string tag;
  std::string cwd;
  Size size;
  std::optional<int> pid;
};

std::optional<journal::AgentSession> agent_in_terminal(const std::optional<int>& shell,
                                                       ProcessDetailsCache& cache,
                                                       const std::filesystem::path& home,
                                                       std::vector<Pid>& seen) {
  if (!shell || *shell <= 0) return std::nullopt;
  auto shell_pid = static_cast<Pid>(*shell);
  ProcessInspector& inspector = shared_process_inspector();
  inspector.refresh_process_table();
  std::vector<Pid> pids{shell_pid};
  for (Pid pid : inspector.process_descendants(shell_pid)) pids.push_back(pid);
  seen.insert(seen.end(), pids.begin(), pids.end());
  std::lock_guard lock(cache.mutex);
  std::optional<DetectedSession> detected = detect_agent_session(shell_pid, pids, cache, home);
  if (!detected) return std::nullopt;
  return std::move(detected->session);
}

void watch_terminal_state(std::weak_ptr<SessionTable> weak_table,
                          std::shared_ptr<journal::TerminalJournal> journal,
                          std::filesystem::path home) {
  set_current_thread_name("terminais-estado");
  // The thread's own: it keeps only the processes of its last pass.
  ProcessDetailsCache cache;
  while (true) {
    std::this_thread::sleep_for(kStatePeriod);
    std::shared_ptr<SessionTable> table = weak_table.lock();
    if (!table) return;
    std::vector<StateSnapshot> snapshots;
    {
      std::lock_guard lock(table->mutex);
      for (const auto& [id, session] : table->sessions) {
        if (!journal::valid_terminal_tag(session.info.tag)) continue;
        snapshots.push_back(
            {id, session.info.tag, session.info.cwd, fallback_size(session), session.info.pid});
      }
    }
    std::vector<Pid> seen;
    // A pass that fails leaves the metadata as it was; the next one tries again.
    run_guarded("passagem do estado dos terminais", [&] {
      for (StateSnapshot& snapshot : snapshots) {
        std::optional<journal::AgentSession> agent = agent_in_terminal(snapshot.pid, cache, home, seen);
        auto still_current = [&] {
          // During the exit the agents are being ended: what this pass found must not replace the
          // agent session recorded before.
          if (table->shutting_down.load()) return false;
          std::lock_guard lock(table->mutex);
          auto found = table->sessions.find(snapshot.id);
          return found != table->sessions.end() && found->second.info.pid == snapshot.pid;
        };
        journal->save_meta_if_changed(
            journal::saved_meta_of(snapshot.tag, snapshot.cwd, snapshot.size.cols, snapshot.size.rows,
                                   std::move(agent)),
            still_current);
      }
    });
    std::lock_guard lock(cache.mutex);
    std::erase_if(cache.entries, [&](const auto& entry) {
      return std::find(seen.begin(), seen.end(), entry.first) == seen.end();
    });
  }
}

}  // namespace

host::Json exit_report_json(const ExitReport& report) {
  return host::Json{{"id", report.id},
                    {"code", report.code},
                    {"signal", report.signal ? host::Json(*report.signal) : host::Json(nullptr)},
                    {"early", report.early}};
}

TerminalManager::TerminalManager(Options options) : core_(std::make_shared<Core>()) {
  core_->options = std::move(options);
}

TerminalManager::~TerminalManager() = default;

bool TerminalManager::shutting_down() const noexcept {
  return core_->table->shutting_down.load();
}

ProcessInspector& TerminalManager::inspector() const { return core_->inspector; }

std::vector<std::string> TerminalManager::codex_homes_copy() const {
  std::lock_guard lock(core_->metrics.codex_homes_mutex);
  return core_->metrics.codex_homes;
}

MetricsMemory& TerminalManager::metrics_memory() const { return core_->metrics; }

const std::filesystem::path& TerminalManager::home() const { return core_->options.home; }

const std::shared_ptr<journal::TerminalJournal>& TerminalManager::journal() const {
  return core_->options.journal;
}

ShellInfo TerminalManager::default_shell() const {
  return resolve_default_shell(core_->options.prefs ? core_->options.prefs() : TerminalPrefs{});
}

std::set<std::string> TerminalManager::live_tags() {
  std::set<std::string> tags;
  std::lock_guard lock(core_->table->mutex);
  for (const auto& [id, session] : core_->table->sessions) {
    if (!session.info.tag.empty()) tags.insert(session.info.tag);
  }
  return tags;
}

std::vector<TerminalManager::SessionProbe> TerminalManager::probe_sessions() {
  std::vector<SessionProbe> probes;
  {
    std::lock_guard lock(core_->table->mutex);
    for (const auto& [id, session] : core_->table->sessions) {
      SessionProbe probe;
      probe.id = id;
      probe.tag = session.info.tag;
      if (session.info.pid && *session.info.pid > 0) probe.pid = static_cast<Pid>(*session.info.pid);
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

Outcome<TerminalInfo> TerminalManager::spawn(std::string_view cwd, std::uint16_t cols,
                                             std::uint16_t rows, std::string tag, ViewOwner owner,
                                             host::ChannelRef channel) {
  Core& core = *core_;
  TerminalPrefs prefs = core.options.prefs ? core.options.prefs() : TerminalPrefs{};
  ShellInfo shell = resolve_default_shell(prefs);
  std::optional<std::filesystem::path> folder = resolve_working_folder(cwd, core.options.home);
  if (!folder) return core.failure("native.error.folderNotFoundPath", {{"path", std::string(cwd)}});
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
  auto output = std::make_shared<OutputState>(owner, std::move(channel));
  const std::shared_ptr<journal::TerminalJournal>& journal = core.options.journal;
  std::shared_ptr<journal::HistoryFile> history =
      journal && !info.tag.empty() ? journal->open_history(info.tag) : nullptr;
  auto pump_queue = std::make_shared<PumpQueue>(kPumpQueueBytes, 2);
  auto input = std::make_shared<InputQueue>(kInputQueueSlots, 1);

  try {
    start_thread("leitor do terminal", [pump_queue, master = process.master] {
      read_pty_output(pump_queue, master);
    });
    start_thread("espera do processo", [pump_queue, child = process.child] {
      wait_pty_child(pump_queue, child);
    });
    start_thread("escrita do terminal", [input, master = process.master] {
      write_pty_input(input, master);
    });
  } catch (const std::system_error& error) {
    // Threads already started end on their own once the process is gone.
    process.child->signal(SIGKILL);
    process.master->interrupt();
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
    if (!owner.remote) session.desktop_size = size;
    core.table->sessions.emplace(id, std::move(session));
  }
  if (journal && !info.tag.empty()) {
    journal->save_meta_if_changed(
        journal::saved_meta_of(info.tag, info.cwd, size.cols, size.rows, std::nullopt));
  }
  try {
    start_thread("bomba de saida",
                 [core = core_, id, pump_queue, output, master = process.master, history] {
                   pump_output(core, id, pump_queue, output, master, history);
                 });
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

Outcome<TerminalManager::Found> TerminalManager::find(std::uint32_t id) {
  std::lock_guard lock(core_->table->mutex);
  auto found = core_->table->sessions.find(id);
  if (found == core_->table->sessions.end()) return core_->session_ended();
  return Found{found->second.output, found->second.info};
}

Outcome<TerminalInfo> TerminalManager::attach(std::uint32_t id, ViewOwner owner,
                                              host::ChannelRef channel) {
  Outcome<Found> found = find(id);
  if (!found.ok()) return Failure{found.error()};
  if (!found.value().output->subscribe(owner, std::move(channel))) return core_->session_ended();
  return std::move(found.value().info);
}

std::vector<TerminalInfo> TerminalManager::list() {
  std::vector<TerminalInfo> infos;
  {
    std::lock_guard lock(core_->table->mutex);
    for (const auto& [id, session] : core_->table->sessions) infos.push_back(session.info);
  }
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

Outcome<Done> TerminalManager::write_input(std::uint32_t id, std::string_view data, bool binary) {
  if (!binary) {
    return send_input(id, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  Bytes bytes;
  for (char32_t point : code_points(data)) {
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

Outcome<Done> TerminalManager::send_input(std::uint32_t id, std::span<const std::uint8_t> bytes) {
  std::shared_ptr<InputQueue> input;
  {
    std::lock_guard lock(core_->table->mutex);
    auto found = core_->table->sessions.find(id);
    if (found == core_->table->sessions.end()) return core_->session_ended();
    input = found->second.input;
  }
  switch (input->try_push(Bytes(bytes.begin(), bytes.end()))) {
    case InputQueue::Offer::Taken: return Done{};
    case InputQueue::Offer::Full: return core_->failure("native.error.terminalBusy");
    case InputQueue::Offer::Closed: break;
  }
  return core_->session_ended();
}

Outcome<Done> TerminalManager::kill(std::uint32_t id) {
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(core_->table->mutex);
    auto found = core_->table->sessions.find(id);
    if (found == core_->table->sessions.end()) return core_->session_ended();
    // The ending process's last output must not wait on a consumer that stopped acknowledging.
    found->second.output->release_flow_control();
    child = found->second.child;
  }
  child->signal(SIGHUP);
  std::weak_ptr<SessionTable> weak_table = core_->table;
  start_thread("fim forcado", [weak_table, id] {
    std::this_thread::sleep_for(kForcedKillDelay);
    std::shared_ptr<SessionTable> table = weak_table.lock();
    if (!table) return;
    std::lock_guard lock(table->mutex);
    auto found = table->sessions.find(id);
    if (found != table->sessions.end()) found->second.child->signal(SIGKILL);
  });
  return Done{};
}

Outcome<TerminalView> TerminalManager::claim_view(std::uint32_t id, ViewOwner owner,
                                                  std::uint16_t cols, std::uint16_t rows) {
  if (!size_in_range(cols, rows)) return core_->failure("native.error.terminalSize");
  TerminalView view;
  {
    std::lock_guard lock(core_->table->mutex);
    auto found = core_->table->sessions.find(id);
    if (found == core_->table->sessions.end()) return core_->session_ended();
    Session& session = found->second;
    if (!session.output->is_subscriber(owner)) {
      return core_->failure("native.error.subscribeBeforeControl");
    }
    std::optional<TerminalView> applied =
        apply_view_lease(session, owner, {cols, rows}, true, core_->now());
    if (!applied) return core_->failure("native.error.terminalResize");
    if (!owner.remote) session.desktop_size = Size{cols, rows};
    view = *applied;
  }
  core_->emit_views({view});
  return view;
}

Outcome<TerminalView> TerminalManager::renew_view(std::uint32_t id, ViewOwner owner,
                                                  std::uint64_t lease_id, std::uint16_t cols,
                                                  std::uint16_t rows) {
  if (!size_in_range(cols, rows)) return core_->failure("native.error.terminalSize");
  TerminalView view;
  {
    std::lock_guard lock(core_->table->mutex);
    auto found = core_->table->sessions.find(id);
    if (found == core_->table->sessions.end()) return core_->session_ended();
    Session& session = found->second;
    Clock::time_point now = core_->now();
    if (!lease_is_valid(session, owner, lease_id, now)) {
      return core_->failure("native.error.controlExpired");
    }
    std::optional<TerminalView> applied = apply_view_lease(session, owner, {cols, rows}, false, now);
    if (!applied) return core_->failure("native.error.terminalResize");
    if (!owner.remote) session.desktop_size = Size{cols, rows};
    view = *applied;
  }
  core_->emit_views({view});
  return view;
}

Outcome<TerminalView> TerminalManager::release_view(std::uint32_t id, ViewOwner owner,
                                                    std::uint64_t lease_id) {
  TerminalView view;
  {
    std::lock_guard lock(core_->table->mutex);
    auto found = core_->table->sessions.find(id);
    if (found == core_->table->sessions.end()) return core_->session_ended();
    Session& session = found->second;
    Clock::time_point now = core_->now();
    if (!lease_is_valid(session, owner, lease_id, now)) {
      return core_->failure("native.error.controlExpired");
    }
    std::optional<TerminalView> applied =
        apply_view_lease(session, ViewOwner::desktop(), fallback_size(session), true, now);
    if (!applied) return core_->failure("native.error.terminalResize");
    view = *applied;
  }
  core_->emit_views({view});
  return view;
}

Outcome<Done> TerminalManager::resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) {
  TerminalView view;
  {
    std::lock_guard lock(core_->table->mutex);
    auto found = core_->table->sessions.find(id);
    if (found == core_->table->sessions.end()) return core_->session_ended();
    Session& session = found->second;
    Size size{std::min(std::max(cols, kMinCols), kMaxCols),
              rows == 0 ? kMinRows : std::min(rows, kMaxRows)};
    session.desktop_size = size;
    if (session.view_owner.remote) return Done{};
    if (size.cols == session.info.cols && size.rows == session.info.rows) return Done{};
    std::optional<TerminalView> applied =
        apply_view_lease(session, ViewOwner::desktop(), size, false, core_->now());
    if (!applied) return core_->failure("native.error.terminalResize");
    view = *applied;
  }
  core_->emit_views({view});
  return Done{};
}

void TerminalManager::release_remote_views(std::uint64_t connection) {
  std::vector<TerminalView> views;
  {
    std::lock_guard lock(core_->table->mutex);
    Clock::time_point now = core_->now();
    for (auto& [id, session] : core_->table->sessions) {
      if (auto view = revert_view_to_desktop(session, ViewOwner::remote_connection(connection), now)) {
        views.push_back(*view);
      }
    }
  }
  core_->emit_views(views);
}

Outcome<std::uint64_t> TerminalManager::set_presentation(std::uint32_t id,
                                                         const host::Json& presentation) {
  std::optional<TerminalPresentation> read = read_presentation(presentation);
  if (!read) return core_->failure("native.error.presentationInvalid");
  std::lock_guard lock(core_->table->mutex);
  auto found = core_->table->sessions.find(id);
  if (found == core_->table->sessions.end()) return core_->session_ended();
  std::optional<TerminalPresentation>& held = found->second.info.presentation;
  read->revision = !held ? 1 : held->revision == UINT64_MAX ? UINT64_MAX : held->revision + 1;
  held = std::move(*read);
  return held->revision;
}

void TerminalManager::start_view_expiry() {
  start_thread("expiracao das vistas",
               [weak = std::weak_ptr(core_->table), on_view = core_->options.on_view,
                now = core_->options.now] { expire_terminal_views(weak, on_view, now); });
}

void TerminalManager::start_state_thread() {
  if (!core_->options.journal) return;
  start_thread("estado dos terminais",
               [weak = std::weak_ptr(core_->table), journal = core_->options.journal,
                home = core_->options.home] { watch_terminal_state(weak, journal, home); });
}

void TerminalManager::shut_down() {
  core_->table->shutting_down.store(true);
  std::vector<std::shared_ptr<Child>> children;
  {
    std::lock_guard lock(core_->table->mutex);
    for (auto& [id, session] : core_->table->sessions) {
      session.output->release_flow_control();
      children.push_back(session.child);
    }
  }
  for (const auto& child : children) child->signal(SIGHUP);
  std::this_thread::sleep_for(kForcedKillDelay);
  std::map<std::uint32_t, Session> remaining;
  {
    std::lock_guard lock(core_->table->mutex);
    remaining.swap(core_->table->sessions);
  }
  for (auto& [id, session] : remaining) {
    session.child->signal(SIGKILL);
    session.input->sender_done();
  }
}

}  // namespace quenda::terminal
