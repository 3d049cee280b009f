// The file commands of the explorer, the editor and the previews, and the hand-off of paths to the
// desktop.
#include <stdlib.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "commands/bodies.h"
#include "host/app.h"
#include "host/desktop_opener.h"
#include "workspace/files/drag_out.h"
#include "workspace/files/entries.h"
#include "workspace/files/listing.h"
#include "workspace/files/operations.h"
#include "workspace/files/read.h"
#include "workspace/files/write.h"

namespace quenda::commands::body {

namespace {

// Turns an outcome of the files layer into a command's answer. An error passes through unchanged
// and write is not called. On success write receives the value as an lvalue, so a writer that
// takes a non-const reference may move the contents out, as fs_read_bytes does.
template <class T, class Write>
Result<CommandError> answer(Expected<T>&& outcome, Write write) {
  if (!outcome.ok()) return std::move(outcome.error());
  return write(outcome.value());
}

// Shared by stat, create, rename and copy, so the page reads one record shape after each of them.
Result<CommandError> answer_record(Expected<files::StatRecord>&& outcome) {
  return answer(std::move(outcome), files::stat_record_json);
}

CommandError open_failure(std::string message) { return {std::string(error_code::open), std::move(message)}; }

}  // namespace

Result<CommandError> fs_stat(const Caller&, std::string path) { return answer_record(files::stat_path(path)); }

Result<CommandError> fs_read_text(const Caller&, std::string path) {
  return answer(files::read_text_file(path), files::text_file_json);
}

Result<CommandError> fs_write_text(const Caller&, std::string path, std::string content,
                                   std::optional<std::uint64_t> expected_modified_ms) {
  // The expected modification time goes on as the page sent it, and stays empty when the page left
  // it out; no default is put in its place here.
  return answer(files::write_text_file(path, content, expected_modified_ms), files::saved_file_json);
}

Result<CommandError> fs_read_image(const Caller&, std::string path) {
  return answer(files::read_image_file(path), files::image_file_json);
}

Result<CommandError> fs_read_bytes(const Caller&, std::string path) {
  // The lambda takes the vector by non-const reference so that the whole file's buffer is moved
  // into the binary answer, not copied.
  return answer(files::read_file_bytes(path),
                [](std::vector<std::uint8_t>& bytes) { return Answer::binary(std::move(bytes)); });
}

Result<CommandError> fs_list_dir(const Caller&, std::string path, std::optional<std::uint64_t> limit) {
  return answer(files::list_dir(path, limit), files::dir_listing_json);
}

Result<CommandError> fs_create_dir(const Caller&, std::string path) { return answer_record(files::create_dir(path)); }

Result<CommandError> fs_create_file(const Caller&, std::string path) {
  return answer_record(files::create_file(path));
}

Result<CommandError> fs_rename(const Caller&, std::string from, std::string to) {
  return answer_record(files::rename_entry(from, to));
}

Result<CommandError> fs_copy(const Caller&, std::string from, std::string to) {
  return answer_record(files::copy_entry(from, to));
}

Result<CommandError> fs_trash(const Caller&, std::string path) {
  // Success carries no data here, only std::monostate, so the page gets null.
  return answer(files::trash_entry(path), [](std::monostate) { return Answer(nullptr); });
}

// The item's canonical path is what the file manager shows: a link reveals its target.
Result<CommandError> fs_reveal(const Caller&, std::string path) {
  // realpath reads a C string and would stop at the first NUL: "/a", NUL, "b" would resolve as
  // "/a" and reveal a different item from the one named.
  if (path.find('\0') != std::string::npos) return open_failure("the path holds a NUL byte");
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter. It
  // returns null when the path does not exist, so a missing item ends below as an open failure.
  std::unique_ptr<char, decltype(&::free)> canonical(::realpath(path.c_str(), nullptr), ::free);
  if (!canonical) {
    // errno is copied before anything else runs, since building the message may overwrite it. A
    // missing path gives error 2 and, in the C locale, the text "No such file or directory (os
    // error 2)".
    const int error = errno;
    return open_failure(std::error_code(error, std::system_category()).message() + " (os error " +
                        std::to_string(error) + ")");
  }
  // The opener returns a message only when it failed; an empty result means success.
  if (auto failure = host::reveal_in_file_manager(canonical.get())) return open_failure(std::move(*failure));
  return Answer(nullptr);
}

Result<CommandError> fs_open_default(const Caller&, std::string path) {
  // Unlike fs_reveal, the path is handed over as given, with links unresolved.
  if (auto failure = host::open_with_default_app(path)) return open_failure(std::move(*failure));
  return Answer(nullptr);
}

// The window is looked up on the main thread, where windows live; a window gone meanwhile ends the
// request as the framework's own failure would.
Result<CommandError> fs_drag_out(const Caller& caller, std::vector<std::string> paths) {
  // A weak reference, so a pending drag does not keep the application alive. It and the label are
  // captured by value, which leaves the callback independent of caller.
  std::weak_ptr<host::AppHandle> app = caller.app;
  const std::string label = caller.origin.window_label;
  auto dragged = files::drag_out(paths, [app, label](const std::vector<std::string>& kept) {
    // The locked pointer is held until the callback returns, so the application outlives
    // start_drag_out. An application already gone and a window already closed give the same error.
    const std::shared_ptr<host::AppHandle> live = app.lock();
    if (!live || live->window(label) == nullptr) {
      return CommandError{std::string(error_code::io), "current webview is not a WebviewWindow"};
    }
    return files::start_drag_out(kept);
  });
  return answer(std::move(dragged), [](std::monostate) { return Answer(nullptr); });
}

}  // namespace quenda::commands::body
