#include "workspace/browser/owner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/child.h"
#include "lib/fd.h"
#include "lib/log.h"
#include "lib/read_file.h"
#include "lib/utf8.h"

namespace quenda::browser {

namespace {

using Json = nlohmann::json;

constexpr const char* kOwnerFile = "owner.json";
constexpr const char* kPortFile = "port";
// An owner record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kOwnerFileLimit = 64 * 1024;

std::string system_text(int error) { return std::strerror(error); }

template <class T>
bool read_count(const Json& record, const char* key, T& out) {
  auto it = record.find(key);
  if (it == record.end()) return true;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(it->get<std::uint64_t>());
  return true;
}

template <class T>
bool read_optional_count(const Json& record, const char* key, std::optional<T>& out) {
  T value = 0;
  if (!read_count(record, key, value)) return false;
  if (record.contains(key)) out = value;
  return true;
}

bool read_text(const Json& record, const char* key, std::string& out) {
  auto it = record.find(key);
  if (it == record.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The folder itself, never a link in its place.
Fd open_real_folder(const std::filesystem::path& folder) {
  return Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The bytes of the regular file `name` right inside the open folder; nothing for a link, a FIFO,
// a device, a folder or a file past the limit.
std::optional<std::string> read_in_folder(int folder, const char* name) {
  Fd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string text;
  if (read_up_to(fd.get(), kOwnerFileLimit, text) != 0) return std::nullopt;
  return text;
}

std::optional<Owner> read_owner_in(int folder) {
  const auto text = read_in_folder(folder, kOwnerFile);
  return text ? parse_owner(*text) : std::nullopt;
}

// Replaces `name` inside the open folder with `bytes`: a new temporary file, renamed over the name,
// so what stands at the name (a link included) is replaced, never written through.
std::optional<std::string> replace_in_folder(int folder, const std::string& name, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::string temporary;
  Fd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    temporary = ".quenda-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
    fd = Fd(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return "criar " + temporary + ": " + system_text(errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::unlinkat(folder, temporary.c_str(), 0);
      return "gravar " + temporary + ": " + system_text(error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (!fd.close() || ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder, temporary.c_str(), 0);
    return "gravar " + name + ": " + system_text(error);
  }
  return std::nullopt;
}

// Creates `folder` with its missing parents; its text of failure, or nothing. The last level may
// be a link to a folder here: callers that must refuse one open it with open_real_folder.
std::optional<std::string> make_folders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return error.message();
  return std::nullopt;
}

bool names_profile(const std::string& args, const std::string& profile) {
  std::size_t start = 0;
  while (start < args.size()) {
    const std::size_t end = std::min(args.find('\0', start), args.size());
    if (lossy_utf8(std::string_view(args).substr(start, end - start)).find(profile) != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks and ")".
struct ProcStat {
  pid_t group = 0;
  std::uint64_t start = 0;
};

std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
  const auto text = read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  const std::size_t name_end = text->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  // Field 3 (the state) comes first after the name; the group is field 5, the start time field 22.
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*text).substr(name_end + 1);
  while (!rest.empty()) {
    const std::size_t begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() < 20) return std::nullopt;
  ProcStat stat;
  try {
    stat.group = static_cast<pid_t>(std::stol(std::string(fields[2])));
    stat.start = std::stoull(std::string(fields[19]));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return stat;
}

int send_pidfd_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

bool pidfd_ended(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  return ::poll(&ended, 1, 0) != 0;
}

// Kills the Chromium a dead desktop left running, when the process at its recorded id is still
// that browser: it leads its own group, started when the record says (when the record says), and
// runs on the session's profile. The process is held by a pidfd from before those checks, so they
// cannot be about a process that took the id in between; it is stopped first, so that its group
// (which cannot change hands while its leader exists) is killed whole.
void kill_stale_browser(const Owner& owner, const std::filesystem::path& profile) {
  const std::uint32_t pid = owner.chromium_pid;
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return;
  const Fd pidfd = open_pidfd(static_cast<int>(pid));
  if (!pidfd) return;
  const auto stat = read_proc_stat(pid);
  const auto args = read_file("/proc/" + std::to_string(pid) + "/cmdline", 1 << 20);
  if (!stat || !args || stat->group != static_cast<pid_t>(pid)) return;
  if (owner.chromium_start && *owner.chromium_start != stat->start) return;
  if (!names_profile(*args, lossy_utf8(profile.native()))) return;
  if (pidfd_ended(pidfd.get()) || send_pidfd_signal(pidfd.get(), SIGSTOP) != 0) return;
  if (pidfd_ended(pidfd.get())) return;
  ::kill(-static_cast<pid_t>(pid), SIGKILL);
  send_pidfd_signal(pidfd.get(), SIGKILL);
  log_line("browser de sessao abandonada encerrado: sessao " + lossy_utf8(owner.session_id) + ", pid " +
           std::to_string(pid));
}

}  // namespace

std::optional<Owner> parse_owner(std::string_view text) {
  bool repeated = false;
  std::set<std::string> seen;
  const Json value = Json::parse(
      text,
      [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth == 1 && event == Json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second) {
          repeated = true;
        }
        return true;
      },
      false);
  if (repeated || value.is_discarded() || !value.is_object()) return std::nullopt;
  Owner owner;
  if (!read_count(value, "appPid", owner.app_pid) || !read_count(value, "chromiumPid", owner.chromium_pid) ||
      !read_count(value, "port", owner.port) || !read_text(value, "sessionId", owner.session_id) ||
      !read_text(value, "cwd", owner.cwd) || !read_optional_count(value, "pid", owner.pid) ||
      !read_optional_count(value, "chromiumStartTime", owner.chromium_start)) {
    return std::nullopt;
  }
  return owner;
}

std::optional<Owner> read_owner_file(const std::filesystem::path& file) {
  const Fd folder = open_real_folder(file.parent_path());
  if (!folder) return std::nullopt;
  const auto text = read_in_folder(folder.get(), file.filename().c_str());
  return text ? parse_owner(*text) : std::nullopt;
}

std::string owner_json(const Owner& owner) {
  nlohmann::ordered_json record{{"appPid", owner.app_pid},
                                {"chromiumPid", owner.chromium_pid},
                                {"port", owner.port},
                                {"sessionId", lossy_utf8(owner.session_id)},
                                {"cwd", lossy_utf8(owner.cwd)}};
  if (owner.pid) record["pid"] = *owner.pid;
  if (owner.chromium_start) record["chromiumStartTime"] = *owner.chromium_start;
  return record.dump(2);
}

std::optional<std::string> write_owner_file(const std::filesystem::path& file, const Owner& owner) {
  if (auto failure = make_folders(file.parent_path())) return failure;
  const Fd folder = open_real_folder(file.parent_path());
  if (!folder) return file.parent_path().string() + ": " + system_text(errno);
  return replace_in_folder(folder.get(), file.filename().string(), owner_json(owner));
}

bool process_alive(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()) &&
         ::kill(static_cast<pid_t>(pid), 0) == 0;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  const auto stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start;
}

PanelClaim claim_panel_port(const std::filesystem::path& panel_dir, const Owner& owner) {
  if (const Fd existing = open_real_folder(panel_dir)) {
    if (const auto held = read_owner_in(existing.get());
        held && (held->session_id != owner.session_id || held->app_pid != owner.app_pid) &&
        (process_alive(held->app_pid) || process_alive(held->chromium_pid) || (held->pid && process_alive(*held->pid)))) {
      return Held{*held};
    }
  }
  if (auto failure = make_folders(panel_dir)) return ClaimFailed{*failure};
  const Fd folder = open_real_folder(panel_dir);
  if (!folder) return ClaimFailed{panel_dir.string() + ": " + system_text(errno)};
  if (auto failure = replace_in_folder(folder.get(), kPortFile, std::to_string(owner.port) + "\n")) {
    return ClaimFailed{*failure};
  }
  if (auto failure = replace_in_folder(folder.get(), kOwnerFile, owner_json(owner))) return ClaimFailed{*failure};
  return Claimed{};
}

void release_panel_port(const std::filesystem::path& panel_dir, std::string_view session_id, std::uint32_t app_pid) {
  const Fd folder = open_real_folder(panel_dir);
  if (!folder) return;
  const auto owner = read_owner_in(folder.get());
  if (!owner || owner->session_id != session_id || owner->app_pid != app_pid) return;
  ::unlinkat(folder.get(), kPortFile, 0);
  ::unlinkat(folder.get(), kOwnerFile, 0);
}

void make_panel_downloads(const std::filesystem::path& panel_dir) {
  if (make_folders(panel_dir)) return;
  const Fd folder = open_real_folder(panel_dir);
  if (folder) ::mkdirat(folder.get(), "downloads", 0777);
}

void sweep_stale_browser_sessions(const std::filesystem::path& base_dir, const std::filesystem::path& home_dir) {
  std::error_code error;
  std::filesystem::directory_iterator entries(base_dir, error);
  if (error) return;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const std::filesystem::path profile = entries->path() / "profile";
    const auto owner = read_owner_file(profile / kOwnerFile);
    if (!owner || owner->app_pid == self || process_alive(owner->app_pid)) continue;
    // A record copied into another session's folder names a browser that is not this session's.
    if (process_alive(owner->chromium_pid) && owner->session_id == entries->path().filename().native()) {
      kill_stale_browser(*owner, profile);
    }
    std::error_code ignored;
    std::filesystem::remove(profile / kOwnerFile, ignored);
    if (!owner->cwd.empty()) release_panel_port(std::filesystem::path(owner->cwd) / ".dev-browser-panel",
                                                owner->session_id, owner->app_pid);
    release_panel_port(home_dir / ".dev-browser-panel", owner->session_id, owner->app_pid);
  }
}

}  // namespace quenda::browser
