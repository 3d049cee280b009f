/*
 * Remembers where windows stood and whether they were fullscreen, in a JSON file in the config
 * folder keyed by window label. Creating a window reads the file into states_ if that has not been
 * tried yet, starts tracking the window, and puts it back in its recorded state unless its label
 * is in not_restored_. Window events then change states_ in memory only; the file is written at
 * program exit or on the save_window_state command.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <variant>

#include "host/plugins/args.h"
#include "host/plugins/plugins.h"
#include "lib/atomic_file.h"
#include "lib/log.h"
#include "lib/read_file.h"

namespace host::plugins {

WindowStatePlugin::WindowStatePlugin(std::vector<std::string> not_restored) : not_restored_(std::move(not_restored)) {}

namespace {

// A few windows' positions; anything larger is no file of ours.
constexpr std::size_t kFileLimit = 64 * 1024;

// The recorded state of one window: members that are missing keep their defaults. Answers why the
// entry does not read, or the state.
std::variant<WindowStatePlugin::State, std::string> read_state(const Json& entry) {
  if (!entry.is_object()) return std::string("nao e um objeto");
  WindowStatePlugin::State state;
  for (auto [key, out] : {std::pair{"x", &state.x}, std::pair{"y", &state.y}}) {
    auto it = entry.find(key);
    if (it == entry.end()) continue;
    // The range is tested as a double before the conversion, since a value outside int has no
    // defined result there. A fraction passes and is cut: 10.7 becomes 10.
    if (!it->is_number() || it->get<double>() < INT_MIN || it->get<double>() > INT_MAX) {
      return std::string(key) + " nao e um numero de pixels";
    }
    *out = it->get<int>();
  }
  if (auto it = entry.find("fullscreen"); it != entry.end()) {
    if (!it->is_boolean()) return std::string("fullscreen nao e verdadeiro nem falso");
    state.fullscreen = it->get<bool>();
  }
  return state;
}

}  // namespace

void WindowStatePlugin::load(App& app) {
  if (!app.dirs().config) return;
  // Set before the read, so a missing or unreadable file is tried once and not again for every new
  // window. Without a config folder file_ stays empty.
  file_ = *app.dirs().config / kFileName;
  const quenda::RegularFileBytes read = quenda::read_regular_file(*file_, {.limit = kFileLimit, .follow_links = false});
  if (!read.bytes) {
    // No file yet is the first run; anything else is worth a line.
    if (read.error != ENOENT) {
      quenda::log_line("estado das janelas em " + file_->string() + " ignorado: " + quenda::refusal_reason(read.error, kFileLimit));
    }
    return;
  }
  const Json recorded = Json::parse(*read.bytes, nullptr, false);
  // Text that is not JSON parses to a discarded value, which is no object either, so this one test
  // covers both cases.
  if (!recorded.is_object()) {
    quenda::log_line("estado das janelas em " + file_->string() + " ignorado: nao e um objeto JSON");
    return;
  }
  for (const auto& [label, entry] : recorded.items()) {
    auto state = read_state(entry);
    if (auto* why = std::get_if<std::string>(&state)) {
      quenda::log_line("estado da janela " + label + " em " + file_->string() + " ignorado: " + *why);
      continue;
    }
    states_[label] = std::get<State>(state);
  }
}

void WindowStatePlugin::on_window_created(App& app, Window& window) {
  if (!file_) load(app);
  // Tracking comes before the skip test: a window that is not restored here still has its state
  // recorded, and restore_state can apply it later.
  track(window);
  const bool skip = std::find(not_restored_.begin(), not_restored_.end(), window.label()) != not_restored_.end();
  if (!skip) restore(window);
}

void WindowStatePlugin::on_setup(App&) {}

void WindowStatePlugin::track(Window& window) {
  std::string label = window.label();
  Window* w = &window;
  window.on_event([this, label, w](WindowEvent& event) {
    // A move while fullscreen or maximized is left out, so x and y keep the last place of the
    // normal window. Moving to 40,60 and then going fullscreen records 40,60 with fullscreen true.
    if (event.kind == WindowEvent::Kind::Moved && !w->is_fullscreen() && !w->is_maximized()) {
      auto& s = states_[label];
      s.x = event.x;
      s.y = event.y;
    } else if (event.kind == WindowEvent::Kind::Resized || event.kind == WindowEvent::Kind::CloseRequested) {
      states_[label].fullscreen = w->is_fullscreen();
    }
  });
}

bool WindowStatePlugin::restore(Window& window) {
  auto it = states_.find(window.label());
  if (it == states_.end()) return false;
  // The position goes first, while the window is not yet asked to be fullscreen.
  window.set_position(it->second.x, it->second.y);
  window.set_fullscreen(it->second.fullscreen);
  return true;
}

std::optional<WindowStatePlugin::State> WindowStatePlugin::recorded(const std::string& label) const {
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

bool WindowStatePlugin::save(App& app) {
  if (!file_ && app.dirs().config) file_ = *app.dirs().config / kFileName;
  if (!file_) return false;
  Json out = Json::object();
  // Labels read from the file whose windows were not opened in this run are still in states_, so
  // they are written back.
  for (const auto& [label, s] : states_) out[label] = {{"x", s.x}, {"y", s.y}, {"fullscreen", s.fullscreen}};
  std::error_code ec;
  // The error code is not looked at: a folder that could not be made shows as a failure of the
  // write below.
  std::filesystem::create_directories(file_->parent_path(), ec);
  if (auto failure = quenda::write_file_atomic(*file_, out.dump(2))) {
    quenda::log_line("estado das janelas nao gravado: " + *failure);
    return false;
  }
  return true;
}

void WindowStatePlugin::on_run_event(App& app, RunEvent& event) {
  if (event.kind == RunEvent::Kind::Exit) save(app);
}

bool WindowStatePlugin::handle(App& app, Window& window, std::string_view command, Invoke& call) {
  if (command == "filename") {
    call.responder.resolve(kFileName);
  } else if (command == "save_window_state") {
    if (save(app)) call.responder.resolve(nullptr);
    else call.responder.reject("the window state could not be written");
  } else if (command == "restore_state") {
    const std::string label = text_arg(call, "label");
    Window* target = label.empty() ? &window : app.window(label);
    if (target == nullptr) call.responder.reject("no window " + label);
    else {
      // The result is ignored, so a window with nothing recorded stays as it is and the call still
      // resolves.
      restore(*target);
      call.responder.resolve(nullptr);
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace host::plugins
