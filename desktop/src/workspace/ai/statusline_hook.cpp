/*
 * Writes the embedded script into the home folder and then points the Claude profiles at it.
 * install_claude_hook makes the script executable before it touches settings, so that a changed
 * settings file names a script that is already there. It builds one setting and hands it to
 * set_up_profile for each folder that claude_profile_folders finds. Running it again leaves alone
 * the settings that already hold this setting.
 */
#include "workspace/ai/statusline_hook.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/atomic_file.h"
#include "lib/read_file.h"
#include "lib/utf8.h"
#include "workspace/terminal/resume.h"

// Just the addresses of these two symbols matter: the script's length is the distance between
// them, and no terminating zero is relied on.
extern "C" const char quenda_statusline_script_begin[];
extern "C" const char quenda_statusline_script_end[];

namespace quenda::ai {

namespace {

namespace fs = std::filesystem;
using terminal::Failure;

// Settings are rewritten with their keys sorted; nlohmann::json keeps objects in key order.
using Settings = nlohmann::json;

std::string system_text(int error) { return std::strerror(error); }

// Settings past this size are not the agent's own file.
constexpr std::size_t kSettingsLimit = 8 << 20;

std::string failed(std::string_view what, const fs::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + system_text(error);
}

// Where a write to `file` lands: the end of its chain of links, so that a settings.json kept by a
// dotfile manager stays a link to the file the manager keeps.
fs::path link_target(const fs::path& file) {
  fs::path current = file;
  // The limit of 40 hops ends a circle of links, which would otherwise be followed forever.
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code error;
    // A missing file is not a link, so a link to a file that does not exist yet still leads to
    // that name, and the write creates it there.
    if (!fs::is_symlink(current, error)) break;
    fs::path next = fs::read_symlink(current, error);
    if (error) break;
    // A relative target counts from the link's own folder: ~/.claude/settings.json pointing to
    // ../dots/s.json gives ~/.claude/../dots/s.json.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return current;
}

// A copy of the settings as they were, beside them; an earlier backup of the same second is never
// overwritten.
std::optional<std::string> back_up(const fs::path& settings) {
  using namespace std::chrono;
  const auto seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  const std::string base = "settings.json.bak-" + std::to_string(std::max<long long>(seconds, 0));
  for (int attempt = 0;; ++attempt) {
    // The first backup of a second has the plain name, the next ones end in -1, -2 and so on.
    const fs::path backup = settings.parent_path() / (attempt == 0 ? base : base + "-" + std::to_string(attempt));
    std::error_code error;
    // With copy_options::none an existing target is an error and is not replaced. That one error
    // moves the loop to the next suffix; others end it.
    if (fs::copy_file(settings, backup, fs::copy_options::none, error)) return std::nullopt;
    if (error != std::errc::file_exists) {
      return "copiar " + settings.string() + " para " + backup.string() + ": " + error.message();
    }
  }
}

struct ProfileFolder {
  std::string name;
  fs::path path;
};

// ~/.claude (a link to a folder counts), then the ~/.claude-* folders in path order.
std::vector<ProfileFolder> claude_profile_folders(const fs::path& home) {
  std::vector<ProfileFolder> folders;
  std::error_code error;
  if (fs::is_directory(home / ".claude", error)) folders.push_back({".claude", home / ".claude"});
  std::vector<ProfileFolder> named;
  for (fs::directory_iterator it(home, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(".claude-") || !is_valid_utf8(name)) continue;
    std::error_code type_error;
    // symlink_status does not follow links, so a ~/.claude-* link is passed over, unlike a linked
    // ~/.claude above.
    if (it->symlink_status(type_error).type() != fs::file_type::directory || type_error) continue;
    named.push_back({name, it->path()});
  }
  // Directory order is unspecified; sorting keeps the reported lists in the same order from run to
  // run.
  std::sort(named.begin(), named.end(), [](const ProfileFolder& a, const ProfileFolder& b) { return a.path < b.path; });
  std::move(named.begin(), named.end(), std::back_inserter(folders));
  return folders;
}

// Installed also covers a profile that already held this very setting; Kept means its settings
// were left alone.
enum class SetUp { Installed, Kept };

terminal::Outcome<SetUp> set_up_profile(const fs::path& folder, const Settings& setting) {
  const fs::path file = folder / "settings.json";
  Settings settings = Settings::object();
  bool found = false;
  const RegularFileBytes read = read_regular_file(file, {.limit = kSettingsLimit});
  if (!read.bytes) {
    // A missing file is normal for a fresh profile and goes on with an empty object.
    if (read.error != ENOENT) return Failure{failed("ler", file, read.error)};
  } else {
    // With exceptions turned off, bad JSON comes back as a discarded value. Such a file is kept,
    // since a rewrite would lose what it holds.
    settings = Settings::parse(*read.bytes, nullptr, false);
    if (settings.is_discarded() || !settings.is_object()) return SetUp::Kept;
    found = true;
  }

  if (auto current = settings.find("statusLine"); current != settings.end() && !current->is_null()) {
    // Compared as JSON values, so spacing and key order in the file make no difference.
    return *current == setting ? SetUp::Installed : SetUp::Kept;
  }
  if (found) {
    std::error_code error;
    if (fs::is_regular_file(file, error)) {
      // The backup has to exist before the write below; when it fails, the settings stay
      // unchanged.
      if (std::optional<std::string> backup_failure = back_up(file)) return Failure{*backup_failure};
    }
  }
  settings["statusLine"] = setting;
  // Aimed at the end of the links, because replacing settings.json itself could put a plain file
  // where the link was. The other keys read above are written back with the new one.
  if (std::optional<std::string> write_failure = write_file_atomic(link_target(file), settings.dump(2) + "\n", {.keep_mode = true})) {
    return Failure{*write_failure};
  }
  return SetUp::Installed;
}

}  // namespace

std::string_view statusline_script() {
  return {quenda_statusline_script_begin,
          static_cast<std::size_t>(quenda_statusline_script_end - quenda_statusline_script_begin)};
}

host::Json hook_install_json(const HookInstall& install) {
  host::Json answer = host::Json::object();
  answer["hookPath"] = install.hook_path;
  answer["installed"] = install.installed;
  answer["kept"] = install.kept;
  answer["profiles"] = install.profiles;
  return answer;
}

host::Json statusline_setting(const fs::path& script) {
  host::Json setting = host::Json::object();
  setting["command"] = terminal::shell_word(script.native(), terminal::ShellFlavor::Posix);
  setting["padding"] = 0;
  setting["type"] = "command";
  return setting;
}

terminal::Outcome<HookInstall> install_claude_hook(const fs::path& home) {
  // Claude Code reads the command from JSON text, which holds only UTF-8.
  if (!is_valid_utf8(home.native())) {
    return Failure{"a pasta pessoal " + lossy_utf8(home.native()) + " nao e um caminho UTF-8"};
  }
  const fs::path script = home / ".quenda" / "claude-statusline.py";
  std::error_code error;
  fs::create_directories(script.parent_path(), error);
  if (error) return Failure{"criar " + script.parent_path().string() + ": " + error.message()};
  const std::optional<std::string> installed = read_file(script);
  // A script that is missing or cannot be read counts as different and is written again.
  if (!installed || *installed != statusline_script()) {
    if (std::optional<std::string> write_failure = write_file_atomic(script, statusline_script())) {
      return Failure{*write_failure};
    }
  }
  // Done even when the script was not rewritten, which gives back execute bits lost since the last
  // install.
  if (::chmod(script.c_str(), 0755) != 0) return Failure{failed("ajustar permissoes de", script, errno)};

  HookInstall install;
  install.hook_path = script.string();
  const Settings setting = Settings(statusline_setting(script));
  for (const ProfileFolder& folder : claude_profile_folders(home)) {
    install.profiles.push_back(folder.name);
    terminal::Outcome<SetUp> outcome = set_up_profile(folder.path, setting);
    // The first failure ends the run. Profiles handled before it keep their new settings, but
    // their counts are not reported.
    if (!outcome.ok()) return Failure{outcome.error()};
    if (outcome.value() == SetUp::Installed) {
      ++install.installed;
    } else {
      install.kept.push_back(folder.name);
    }
  }
  return install;
}

}  // namespace quenda::ai
