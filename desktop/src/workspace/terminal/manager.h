// TerminalManager: every live terminal session of the program, shared by the desktop page and the
// remote bridge. A session is a shell in a pseudo-terminal with four threads of its own: the
// output reader, the child waiter, the input writer and the output pump.
//
// Callers name a session by id and act as a ViewOwner: the desktop page, or one bridge
// connection. Every operation answers its value or a failure text ready for the caller, already
// in the user's language.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "host/ipc.h"
#include "workspace/journal/journal.h"
#include "workspace/terminal/info.h"
#include "workspace/terminal/inspector.h"
#include "workspace/terminal/metrics.h"
#include "workspace/terminal/output.h"
#include "workspace/terminal/shell.h"

namespace quenda::terminal {

// A failed operation: the text the caller is answered with.
struct Failure {
  std::string text;
};

// A success without a value.
struct Done {};

template <class T>
class Outcome {
 public:
  Outcome(T value) : result_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : result_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const noexcept { return result_.index() == 0; }
  T& value() { return std::get<0>(result_); }
  const std::string& error() const { return std::get<1>(result_).text; }

 private:
  std::variant<T, Failure> result_;
};

// Substitution arguments of a catalogue message: name and text value.
using MessageArgs = std::vector<std::pair<std::string, std::string>>;
// Looks a catalogue key up in the current language.
using Translate = std::function<std::string(std::string_view key, const MessageArgs& args)>;

// How a session's process ended, as "pty://exit" tells the page.
struct ExitReport {
  std::uint32_t id = 0;
  std::int32_t code = -1;             // -1 when waiting for the process failed
  std::optional<std::string> signal;  // the signal that ended it
  bool early = false;                 // ended less than 1 s after the session started
};

// {id, code, signal, early}, in that order.
host::Json exit_report_json(const ExitReport& report);

inline constexpr std::chrono::seconds kRemoteLease{45};
inline constexpr std::chrono::milliseconds kForcedKillDelay{400};

class TerminalManager {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::filesystem::path home;                      // home folder, else the temporary folder
    std::function<TerminalPrefs()> prefs;            // a copy of the preferences at this moment
    Translate translate;  // texts of the failures; without it a failure answers its catalogue key
    std::function<void(const ExitReport&)> on_exit;  // "pty://exit"
    std::function<void(const TerminalView&)> on_view;  // "pty://view"
    std::function<Clock::time_point()> now;  // monotonic time of leases; the steady clock if empty
    // Saved terminals: history and metadata of tagged sessions. None without a data folder.
    std::shared_ptr<journal::TerminalJournal> journal;
    // Where the manager's timers run (the forced end of a killed session): the program's runtime.
    // A manager made without one runs them on a one-thread runtime of its own.
    boost::asio::any_io_executor timers;
  };

  explicit TerminalManager(Options options = {});
  ~TerminalManager();
  TerminalManager(const TerminalManager&) = delete;
  TerminalManager& operator=(const TerminalManager&) = delete;

  // Starts a shell in `cwd` (blank: the home folder). `owner` and its `channel` are the only
  // consumer of its output; the view starts with the desktop at the given size (at least 2 x 1).
  Outcome<TerminalInfo> spawn(std::string_view cwd, std::uint16_t cols, std::uint16_t rows,
                              std::string tag, ViewOwner owner, host::ChannelRef channel);
  // Makes `channel` the consumer of `owner` for that session and replays its ring into it.
  Outcome<TerminalInfo> attach(std::uint32_t id, ViewOwner owner, host::ChannelRef channel);

  struct Found {
    std::shared_ptr<OutputState> output;
    TerminalInfo info;
  };
  Outcome<Found> find(std::uint32_t id);
  std::vector<TerminalInfo> list();  // in id order
  std::size_t session_count();

  Outcome<Done> acknowledge(std::uint32_t id, ViewOwner owner, std::uint64_t bytes);
  // `data` as UTF-8, or with `binary` one byte per character, each at most U+00FF.
  Outcome<Done> write_input(std::uint32_t id, std::string_view data, bool binary);
  // Queues `bytes` for the shell without waiting; a full queue is refused, not waited on.
  Outcome<Done> send_input(std::uint32_t id, std::span<const std::uint8_t> bytes);
  // Asks the process to end (SIGHUP) and forces it (SIGKILL) 400 ms later if it is still there,
  // from a timer.
  Outcome<Done> kill(std::uint32_t id);

  Outcome<TerminalView> claim_view(std::uint32_t id, ViewOwner owner, std::uint16_t cols,
                                   std::uint16_t rows);
  Outcome<TerminalView> renew_view(std::uint32_t id, ViewOwner owner, std::uint64_t lease_id,
                                   std::uint16_t cols, std::uint16_t rows);
  Outcome<TerminalView> release_view(std::uint32_t id, ViewOwner owner, std::uint64_t lease_id);
  // The desktop's size: used now when the desktop holds the view, else once it returns.
  Outcome<Done> resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows);
  // Gives back to the desktop every view that connection held and is no longer subscribed to.
  void release_remote_views(std::uint64_t connection);
  // The new presentation's revision. `presentation` is the value read from the caller.
  Outcome<std::uint64_t> set_presentation(std::uint32_t id, const host::Json& presentation);

  // Starts the timer that gives expired remote views back to the desktop: a pass every 250 ms
  // while a remote connection holds some view, none while only the desktop does. It holds only
  // the session table, weakly, and ends once the manager is gone.
  void start_view_expiry();

  // The program's exit: from now on sessions end without saving anything; every shell is asked to
  // end, and 400 ms later every session still there is removed and its process killed.
  void shut_down();
  bool shutting_down() const noexcept;

  // The process inspector of this manager's metrics pass.
  ProcessInspector& inspector() const;
  // The configuration folders of the Codex agents the last metrics pass found, ascending.
  std::vector<std::string> codex_homes_copy() const;
  MetricsMemory& metrics_memory() const;
  const std::filesystem::path& home() const;

  const std::shared_ptr<journal::TerminalJournal>& journal() const;
  std::set<std::string> live_tags();
  // The shell a new terminal would start, from the preferences of this moment.
  ShellInfo default_shell() const;

  // Starts "terminais-estado": every 5 s, the saved metadata of every tagged session gets the
  // agent session running in it. It holds only the session table, weakly, and ends once the
  // manager is gone; from the program's exit on it writes nothing, so the agent recorded before
  // the exit stays resumable. Without a journal nothing is started.
  void start_state_thread();

  // What the metrics pass needs of each live session, in id order.
  struct SessionProbe {
    std::uint32_t id = 0;
    std::string tag;
    std::optional<Pid> pid;
    std::optional<Pid> foreground_group;
    std::optional<Clock::time_point> last_output;
  };
  std::vector<SessionProbe> probe_sessions();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace quenda::terminal
