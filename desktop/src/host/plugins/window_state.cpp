#include <unistd.h>

#include <fstream>

#include <gtk/gtk.h>

#include "host/plugins/args.h"
#include "host/plugins/plugins.h"

namespace host::plugins {

WindowStatePlugin::WindowStatePlugin(std::vector<std::string> not_restored) : not_restored_(std::move(not_restored)) {}

void WindowStatePlugin::load(App& app) {
  if (!app.dirs().config) return;
  file_ = *app.dirs().config / kFileName;
  std::ifstream in(*file_);
  if (!in) return;
  Json recorded = Json::parse(in, nullptr, false);
  if (!recorded.is_object()) return;
  for (const auto& [label, state] : recorded.items()) {
    if (!state.is_object()) continue;
    State s;
    s.x = state.value("x", 0);
    s.y = state.value("y", 0);
    s.fullscreen = state.value("fullscreen", false);
    states_[label] = s;
  }
}

void WindowStatePlugin::on_window_created(App& app, Window& window) {
  if (!file_) load(app);
  track(window);
  const bool skip = std::find(not_restored_.begin(), not_restored_.end(), window.label()) != not_restored_.end();
  if (!skip) restore(window);
}

void WindowStatePlugin::on_setup(App&) {}

void WindowStatePlugin::track(Window& window) {
  std::string label = window.label();
  Window* w = &window;
  window.on_event([this, label, w](WindowEvent& event) {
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
  for (const auto& [label, s] : states_) out[label] = {{"x", s.x}, {"y", s.y}, {"fullscreen", s.fullscreen}};
  std::error_code ec;
  std::filesystem::create_directories(file_->parent_path(), ec);
  const auto temp = file_->string() + ".tmp";
  {
    std::ofstream f(temp, std::ios::trunc);
    f << out.dump(2);
    if (!f.flush()) return false;
  }
  std::filesystem::rename(temp, *file_, ec);
  return !ec;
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
      restore(*target);
      call.responder.resolve(nullptr);
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace host::plugins
