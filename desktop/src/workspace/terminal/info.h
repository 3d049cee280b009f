// The records that describe a live terminal to the pages and the phones: its descriptor, who
// holds its view at which size, and how the pages present it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/ipc.h"
#include "workspace/terminal/shell.h"

namespace quenda::terminal {

struct TerminalView {
  std::uint32_t id = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool remote = false;        // "remote" when a bridge connection holds the view, else "local"
  std::uint64_t lease_id = 1;  // changes when the view is taken, not on a renew or resize
  std::uint64_t revision = 1;  // rises with every change of the view
};

inline constexpr std::size_t kPresentationNameChars = 120;
inline constexpr std::size_t kPresentationSubtitleChars = 240;
inline constexpr std::size_t kPresentationColorBytes = 32;
inline constexpr std::uint32_t kPresentationOrderMax = 100'000;

struct TerminalPresentation {
  std::string name;
  std::string subtitle;
  std::optional<std::string> color;
  bool pinned = false;
  std::uint32_t order = 0;
  std::uint64_t revision = 0;  // set by the manager, whatever the caller gave
};

// Reads {name, subtitle, color?, pinned, order, revision?} strictly (no unknown member) and checks
// its rules: lengths, no control characters in the texts, a colour of A-Z a-z 0-9 "#" "-", an
// order of at most 100000. None when any of that fails.
std::optional<TerminalPresentation> read_presentation(const host::Json& value);

struct TerminalInfo {
  std::uint32_t id = 0;
  std::string tag;    // empty without one
  std::string cwd;    // display text
  std::string shell;
  ShellFlavor shell_flavor = ShellFlavor::Posix;
  std::optional<int> pid;
  bool alive = true;
  std::optional<std::int32_t> exit_code;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  TerminalView view;
  std::optional<TerminalPresentation> presentation;
};

// The page's forms, members in declaration order.
host::Json view_json(const TerminalView& view);
host::Json info_json(const TerminalInfo& info);
// The phones' forms: the same members, written in ascending order of their names.
nlohmann::json view_value(const TerminalView& view);
nlohmann::json info_value(const TerminalInfo& info);

}  // namespace quenda::terminal
