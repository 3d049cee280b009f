#include "workspace/browser/owner.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

namespace quenda::browser {

namespace {

using Json = nlohmann::json;

template <class T>
bool read_count(const Json& record, const char* key, T& out) {
  auto it = record.find(key);
  if (it == record.end()) return true;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(it->get<std::uint64_t>());
  return true;
}

bool read_text(const Json& record, const char* key, std::string& out) {
  auto it = record.find(key);
  if (it == record.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::string file_text(const std::filesystem::path& file, bool& ok) {
  std::ifstream in(file, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return {};
  try {
    // A folder opens, then fails to read: the stream reports that by throwing.
    std::string text(std::istreambuf_iterator<char>(in), {});
    ok = !in.bad();
    return text;
  } catch (const std::ios_base::failure&) {
    ok = false;
    return {};
  }
}

// The process's command-line arguments; none when they cannot be read.
std::optional<std::string> command_line_of(std::uint32_t pid) {
  bool ok = false;
  std::string args = file_text("/proc/" + std::to_string(pid) + "/cmdline", ok);
  if (!ok) return std::nullopt;
  return args;
}

bool names_profile(const std::string& args, const std::string& profile) {
  std::size_t start = 0;
  while (start < args.size()) {
    const std::size_t end = std::min(args.find('\0', start), args.size());
    if (std::string_view(args).substr(start, end - start).find(profile) != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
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
  std::uint32_t pid = 0;
  if (!read_count(value, "appPid", owner.app_pid) || !read_count(value, "chromiumPid", owner.chromium_pid) ||
      !read_count(value, "port", owner.port) || !read_text(value, "sessionId", owner.session_id) ||
      !read_text(value, "cwd", owner.cwd) || !read_count(value, "pid", pid)) {
    return std::nullopt;
  }
  if (value.contains("pid")) owner.pid = pid;
  return owner;
}

std::optional<Owner> read_owner_file(const std::filesystem::path& file) {
  bool ok = false;
  const std::string text = file_text(file, ok);
  return ok ? parse_owner(text) : std::nullopt;
}

bool process_alive(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()) &&
         ::kill(static_cast<pid_t>(pid), 0) == 0;
}

void release_panel_port(const std::filesystem::path& panel_dir, std::string_view session_id, std::uint32_t app_pid) {
  const auto owner = read_owner_file(panel_dir / "owner.json");
  if (!owner || owner->session_id != session_id || owner->app_pid != app_pid) return;
  std::error_code ignored;
  std::filesystem::remove(panel_dir / "port", ignored);
  std::filesystem::remove(panel_dir / "owner.json", ignored);
}

void sweep_stale_browser_sessions(const std::filesystem::path& base_dir, const std::filesystem::path& home_dir) {
  std::error_code error;
  std::filesystem::directory_iterator entries(base_dir, error);
  if (error) return;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const std::filesystem::path profile = entries->path() / "profile";
    const auto owner = read_owner_file(profile / "owner.json");
    if (!owner || owner->app_pid == self || process_alive(owner->app_pid)) continue;
    if (process_alive(owner->chromium_pid)) {
      // A Chromium whose process id now belongs to some other program is left alone.
      if (auto args = command_line_of(owner->chromium_pid); args && names_profile(*args, profile.string())) {
        ::kill(-static_cast<pid_t>(owner->chromium_pid), SIGKILL);
      }
    }
    std::error_code ignored;
    std::filesystem::remove(profile / "owner.json", ignored);
    if (!owner->cwd.empty()) release_panel_port(std::filesystem::path(owner->cwd) / ".dev-browser-panel",
                                                owner->session_id, owner->app_pid);
    release_panel_port(home_dir / ".dev-browser-panel", owner->session_id, owner->app_pid);
  }
}

}  // namespace quenda::browser
