#include "cmd/run.h"

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdlib>
#include <optional>
#include <thread>

#include "async/within.h"
#include "cmd/process.h"
#include "identity/onion_key.h"
#include "identity/store.h"
#include "logx/file_read.h"
#include "logx/rotating_file.h"
#include "sidecar/serve.h"
#include "statedir/lock.h"
#include "tor/supervisor.h"

namespace quenda::tunnel {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t log_maximum_bytes = 2 * 1024 * 1024;
constexpr int log_backups = 5;
constexpr auto tor_check_limit = 10s;

void say(int fd, std::string_view line) {
  std::string text(line);
  text += '\n';
  write_all(fd, text);
}

struct Flags {
  std::string state_dir;
  long long parent_pid = 0;
  std::string log_level = "info";
  std::string log_file;
  std::string tor_bin;
};

// Single-hyphen long flags ("-state-dir") are the same as double-hyphen ones; values are left
// alone, and so is everything after a lone "--".
std::vector<std::string> long_flags(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool value_next = false;
  bool flags_over = false;
  for (const auto& arg : args) {
    if (flags_over || value_next) {
      out.push_back(arg);
      value_next = false;
      continue;
    }
    if (arg == "--") {
      flags_over = true;
      out.push_back(arg);
      continue;
    }
    std::string flag = arg;
    if (flag.size() > 2 && flag[0] == '-' && flag[1] != '-') flag = "-" + flag;
    if (flag.rfind("--", 0) == 0 && flag.find('=') == std::string::npos && flag != "--help") {
      value_next = true;
    }
    out.push_back(flag);
  }
  return out;
}

// Parses the flags of `word`: nullopt when the command must end with 2 (the parser has written
// its message and usage where it has one).
std::optional<Flags> parse_flags(const std::string& word, const std::vector<std::string>& args,
                                 bool serve, int error_fd) {
  Flags flags;
  CLI::App app("quenda-tunnel " + word, word);
  app.allow_extras();
  app.add_option("--state-dir", flags.state_dir, "diretório de estado");
  if (serve) {
    app.add_option("--parent-pid", flags.parent_pid, "PID do processo pai");
    app.add_option("--log-level", flags.log_level, "nível info ou debug");
    app.add_option("--log-file", flags.log_file, "arquivo de log");
  }
  app.add_option("--tor-bin", flags.tor_bin, "executável do Tor embutido");
  std::vector<std::string> reversed = long_flags(args);
  std::reverse(reversed.begin(), reversed.end());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    write_all(error_fd, app.help());
    return std::nullopt;
  } catch (const CLI::ParseError& error) {
    write_all(error_fd, std::string(error.what()) + "\n" + app.help());
    return std::nullopt;
  }
  auto rest = app.remaining();
  if (!rest.empty()) {
    if (rest.front().size() > 1 && rest.front()[0] == '-' && rest.front() != "--") {
      write_all(error_fd, "flag provided but not defined: " + rest.front() + "\n" + app.help());
    }
    return std::nullopt;
  }
  if (flags.state_dir.empty()) return std::nullopt;
  return flags;
}

std::string html_safe(const std::string& encoded) {
  std::string out;
  for (char c : encoded) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

int run(const std::vector<std::string>& args, Streams streams,
        const std::function<bool(pid_t)>& alive) {
  if (args.empty()) {
    say(streams.error, "uso: quenda-tunnel <serve-stdio|doctor|version>");
    return 2;
  }
  const std::string& word = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "version") {
    if (!rest.empty()) return 2;
    say(streams.output, std::string("quenda-tunnel ") + program_version);
    say(streams.output, std::string("netlibVersion ") + netlib_version);
    return 0;
  }
  if (word == "serve-stdio") return run_serve(rest, streams, alive);
  if (word == "doctor") return run_doctor(rest, streams);
  say(streams.error, "comando desconhecido");
  return 2;
}

int run_serve(const std::vector<std::string>& args, Streams streams,
              const std::function<bool(pid_t)>& alive, NetworkConfig network) {
  // Temporary files older than this were left by an earlier run.
  auto started = std::chrono::system_clock::now();
  auto flags = parse_flags("serve-stdio", args, true, streams.error);
  if (!flags) return 2;
  if (flags->parent_pid <= 0 || !alive(static_cast<pid_t>(flags->parent_pid))) return 2;
  if (!flags->tor_bin.empty() && flags->tor_bin.front() != '/') {
    say(streams.error, "o caminho do Tor precisa ser absoluto");
    return 2;
  }
  Paths paths;
  try {
    paths = prepare(flags->state_dir);
  } catch (const StateError&) {
    say(streams.error, "não foi possível preparar o diretório de estado");
    return 2;
  }
  StateLock lock;
  try {
    lock = StateLock::acquire(::getpid(), paths);
  } catch (const StateOwned&) {
    say(streams.error, "o núcleo do túnel já está em execução");
    return 2;
  } catch (const StateError& error) {
    // The same line as for another owner, and why: a FIFO or a folder at the lock's path, say.
    say(streams.error, "o núcleo do túnel já está em execução");
    say(streams.error, error.what());
    return 2;
  }
  // While the lock is held nobody else writes here: whatever temporary file is left is a killed
  // run's, and goes before anything else in the folders is read.
  SweptTemporaries swept = remove_stale_temporaries(
      {paths.root, paths.tor},
      {state_temporary_prefix, identity::identity_temporary_prefix,
       identity::onion_temporary_prefix},
      started);
  std::string log_path = flags->log_file.empty() ? paths.log.native() : flags->log_file;
  if (log_path.front() != '/') {
    say(streams.error, "o caminho do log precisa ser absoluto");
    return 2;
  }
  std::optional<RotatingFile> file;
  try {
    file.emplace(log_path, log_maximum_bytes, log_backups);
  } catch (const std::exception& error) {
    say(streams.error, "não foi possível abrir o log do túnel");
    say(streams.error, error.what());
    return 2;
  }
  // Standard error first, then the file; a line that standard error refuses still reaches the
  // file.
  int error_fd = streams.error;
  Logger logger([error_fd, &file](std::string_view line) {
    write_all(error_fd, line);
    try {
      file->write(line);
    } catch (const std::exception&) {
      // The line still reached standard error and the ring.
    }
  });
  try {
    logger.set_level(flags->log_level);
  } catch (const std::invalid_argument&) {
    say(streams.error, "o nível de log precisa ser info ou debug");
    return 2;
  }
  for (const auto& removed : swept.removed) {
    logger.info("arquivo temporário de uma execução interrompida removido",
                {{"path", removed.native()}});
  }
  for (const auto& failure : swept.failures) {
    logger.warn("arquivo temporário de uma execução interrompida não removido",
                {{"error", failure}});
  }
  report_refused_files([&logger](const FileRefused& refused) {
    logger.warn("arquivo recusado",
                {{"path", refused.path().native()}, {"reason", refused.reason()}});
  });
  struct StopReports {
    ~StopReports() { report_refused_files({}); }
  } stop_reports;

  // A closed output must end the session through its orderly path, not kill the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_pipe {};
  ::sigaction(SIGPIPE, &ignore, &previous_pipe);

  Cancellation stop;
  boost::asio::io_context signal_io;
  boost::asio::signal_set signals(signal_io, SIGINT, SIGTERM);
  signals.async_wait([&stop](const boost::system::error_code& error, int) {
    if (!error) stop.cancel();
  });
  std::thread signal_task([&signal_io] { signal_io.run(); });

  ServeOptions options;
  options.paths = paths;
  options.input = streams.input;
  options.output = streams.output;
  options.logger = &logger;
  options.parent_pid = static_cast<pid_t>(flags->parent_pid);
  options.process_alive = alive;
  options.hello_timeout = 5s;
  options.tor_executable = flags->tor_bin;
  // The STUN servers of a net.start that names none: QUENDA_TUNNEL_STUN, comma-separated
  // host:port texts ("" for none), else the two public servers. Closed networks and test runs,
  // which must not reach outside, set it.
  if (!network.stun_servers) {
    if (const char* listed = std::getenv("QUENDA_TUNNEL_STUN")) {
      std::vector<std::string> servers;
      std::string_view rest(listed);
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        if (!item.empty()) servers.emplace_back(item);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      network.stun_servers = std::move(servers);
    }
  }
  // QUENDA_TUNNEL_PORTMAP=off: no port mapper, so nothing is asked of the gateway. Test runs on
  // the machine's own network, which must not reach its router, set it.
  if (!network.new_port_mapper) {
    const char* setting = std::getenv("QUENDA_TUNNEL_PORTMAP");
    if (setting != nullptr && std::string_view(setting) == "off") {
      network.new_port_mapper = [](boost::asio::any_io_executor, std::uint16_t,
                                   LogFunction) -> std::unique_ptr<PortMapper> {
        throw std::runtime_error("port mapping is off (QUENDA_TUNNEL_PORTMAP=off)");
      };
    }
  }
  options.network = std::move(network);
  // A session that cannot end in order still gives the lock and the log back on its way out.
  options.exit_process = [&file, &lock](int code) {
    file->close();
    try {
      lock.release();
    } catch (const StateError&) {
      // The kernel lock goes with the process; a file left behind is taken over.
    }
    ::_exit(code);
  };
  int code = serve(stop, std::move(options));

  signals.cancel();
  signal_io.stop();
  signal_task.join();
  ::sigaction(SIGPIPE, &previous_pipe, nullptr);
  file->close();
  try {
    lock.release();
  } catch (const StateError& error) {
    logger.warn("state lock not released", {{"error", error.what()}});
  }
  return code;
}

namespace {

// The banner of the Tor program at `executable`, through the same version check the supervisor
// uses, within its time limit; nullopt when it is no Tor that runs.
std::optional<std::string> check_tor(const std::string& executable) {
  boost::asio::io_context context;
  auto banner = boost::asio::co_spawn(
      context, async::within(tor_check_limit, tor::tor_version(executable)), boost::asio::use_future);
  context.run();
  try {
    return banner.get();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

int run_doctor(const std::vector<std::string>& args, Streams streams) {
  auto flags = parse_flags("doctor", args, false, streams.error);
  if (!flags) return 2;
  nlohmann::json report;
  report["version"] = program_version;
  report["stateDir"] = flags->state_dir;
  bool ok = true;
  try {
    Paths paths = prepare(flags->state_dir);
    report["checks"]["state"] = {{"ok", true}, {"path", paths.root.native()}};
    if (!flags->tor_bin.empty()) {
      if (auto version = check_tor(flags->tor_bin)) {
        report["checks"]["tor"] = {{"ok", true}, {"version", *version}};
      } else {
        report["checks"]["tor"] = {{"message", "O Tor embutido não foi encontrado ou não abriu."},
                                   {"ok", false}};
        ok = false;
      }
    }
  } catch (const StateError&) {
    report["checks"]["state"] = {{"message", "O diretório de estado não está disponível."},
                                 {"ok", false}};
    ok = false;
  }
  report["ok"] = ok;
  say(streams.output,
      html_safe(report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  return ok ? 0 : 1;
}

}  // namespace quenda::tunnel
