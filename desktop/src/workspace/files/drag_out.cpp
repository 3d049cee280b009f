#include "workspace/files/drag_out.h"

#include <sys/stat.h>

#include <future>
#include <memory>

#include "host/runtime.h"
#include "workspace/files/paths.h"

namespace quenda::files {

namespace {

// A control character of C0, DEL or C1, read from UTF-8 (C1 is U+0080 to U+009F, two bytes).
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 32 || byte == 127) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> draggable_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    if (path.empty() || holds_control_character(path) || !path.starts_with('/')) continue;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) continue;
    kept.push_back(path);
  }
  return kept;
}

CommandError start_drag_out(const std::vector<std::string>&) {
  return refusal(error_code::unsupported, "native.error.dragUnsupported");
}

Expected<std::monostate> drag_out(const std::vector<std::string>& paths,
                                  std::function<CommandError(const std::vector<std::string>&)> on_main_thread,
                                  std::chrono::milliseconds patience) {
  std::vector<std::string> kept = draggable_paths(paths);
  if (kept.empty()) return refusal(error_code::not_found, "native.error.dragMissing");
  // Room for one answer; an answer that comes after the wait gave up goes nowhere.
  auto answer = std::make_shared<std::promise<CommandError>>();
  std::future<CommandError> answered = answer->get_future();
  host::on_main([answer, kept = std::move(kept), task = std::move(on_main_thread)] { answer->set_value(task(kept)); });
  if (answered.wait_for(patience) != std::future_status::ready) {
    return refusal(error_code::timeout, "native.error.dragNoResponse");
  }
  try {
    return answered.get();
  } catch (const std::future_error&) {
    // The task went without answering: the main loop is gone.
    return refusal(error_code::timeout, "native.error.dragNoResponse");
  }
}

}  // namespace quenda::files
