// The Claude Code status-line hook: a script in ~/.quenda that Claude Code runs at every turn,
// which keeps the plan usage of its profile where the usage reader finds it, and the statusLine
// setting in every Claude profile's settings.json that names the script.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/ipc.h"
#include "workspace/terminal/manager.h"

namespace quenda::ai {

// The script's text as this program carries it.
std::string_view statusline_script();

struct HookInstall {
  std::string hook_path;              // the script's path as text
  std::uint64_t installed = 0;        // profiles whose settings now name the script
  std::vector<std::string> kept;      // profiles left alone: foreign or unreadable settings
  std::vector<std::string> profiles;  // every profile folder looked at, in order
};

// {hookPath, installed, kept, profiles}.
host::Json hook_install_json(const HookInstall& install);

// The statusLine setting that runs `script`: the path is one posix shell word, bare for an
// ordinary path, quoted when it holds blanks or shell characters.
host::Json statusline_setting(const std::filesystem::path& script);

// Writes the script to home/.quenda/claude-statusline.py (only when its content differs; mode
// 0755) and sets statusLine in the settings.json of ~/.claude and of every ~/.claude-* folder.
// A settings file is rewritten only when it has no status line yet, after a backup beside it; a
// file that does not read as a JSON object, or names another status line, is left as it is and
// reported in `kept`. A settings.json that is a link is rewritten where it points.
terminal::Outcome<HookInstall> install_claude_hook(const std::filesystem::path& home);

}  // namespace quenda::ai
