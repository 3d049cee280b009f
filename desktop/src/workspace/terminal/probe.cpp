/*
 * Starts a shell on a small terminal of its own, keeps the first piece of output and tears the
 * shell down again. Folder and shell are resolved first, so bad input ends in a translated Failure
 * before any process exists. A reader thread then does a single read and passes the result back
 * through a promise. It shares the master and the promise with the caller by shared pointer, so
 * probe_shell can return without waiting for it.
 */
#include "workspace/terminal/probe.h"

#include <csignal>
#include <future>

#include "lib/guarded.h"
#include "lib/utf8.h"
#include "workspace/terminal/pty.h"

namespace quenda::terminal {

namespace {

constexpr std::chrono::milliseconds kFirstOutputWait{1600};
constexpr std::size_t kProbeReadBytes = 4096;

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  std::size_t first = text.find_first_not_of(blanks);
  // An all-blank text has no character to start from, and substr would throw at npos.
  if (first == std::string_view::npos) return {};
  // For "  sh " the first kept index is 2 and the last 3, so the length is 3 - 2 + 1 = 2.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Ends the probed shell: a hang-up first, then a kill for a shell that ignores it.
void end_probe(Child& child) {
  child.signal(SIGHUP);
  // The wait blocks, so it runs on a thread of its own where it can be timed. Capturing `child` by
  // reference holds because this function does not return before that thread is done with it.
  auto waited = std::async(std::launch::async, [&child] { return child.wait(); });
  if (waited.wait_for(kForcedKillDelay) != std::future_status::ready) child.signal(SIGKILL);
  waited.wait();
}

}  // namespace

Outcome<host::Json> probe_shell(const TerminalPrefs& prefs, std::string_view shell,
                                std::string_view cwd, const std::filesystem::path& home,
                                const Translate& translate) {
  std::string_view trimmed_cwd = trim(cwd);
  std::optional<std::filesystem::path> folder = resolve_working_folder(trimmed_cwd, home);
  if (!folder) {
    return Failure{translate("native.error.folderNotFoundPath", {{"path", std::string(trimmed_cwd)}})};
  }
  TerminalPrefs probed = prefs;
  probed.shell = std::string(trim(shell));
  probed.args.clear();
  ShellInfo info = resolve_default_shell(probed);
  if (trim(info.path).empty()) return Failure{translate("native.error.shellPathRequired", {})};

  PtyCommand command = build_terminal_command(Purpose::Probe, probed, info, *folder, home);
  auto started = start_pty(command, 80, 12);
  if (auto* failure = std::get_if<PtyFailure>(&started)) {
    bool opening = failure->step == PtyFailure::Step::Open;
    return Failure{translate(opening ? "native.error.ptyOpen" : "native.error.shellStart",
                             {{"error", failure->text}})};
  }
  PtyProcess process = std::get<PtyProcess>(std::move(started));

  // The reader owns its side; once the shell is gone its read returns and it ends by itself.
  auto first_output = std::make_shared<std::promise<std::string>>();
  std::future<std::string> output = first_output->get_future();
  spawn_guarded_thread("leitor da sondagem", [master = process.master, first_output] {
    try {
      std::string bytes(kProbeReadBytes, '\0');
      std::size_t count = master->read(
          std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
      bytes.resize(count);
      first_output->set_value(std::move(bytes));
    } catch (...) {
      first_output->set_value({});  // counts as a shell that printed nothing
    }
  });

  std::string printed;
  // After a timeout `printed` stays empty, and whatever the reader still delivers goes into a
  // promise nobody looks at.
  if (output.wait_for(kFirstOutputWait) == std::future_status::ready) printed = output.get();
  end_probe(*process.child);
  // A process the shell left behind may still hold the slave side open, which would keep the
  // reader waiting; the interrupt ends its read regardless.
  process.master->interrupt();
  return host::Json{{"shell", shell_info_json(info)}, {"output", lossy_utf8(printed)}};
}

}  // namespace quenda::terminal
