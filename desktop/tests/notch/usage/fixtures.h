// Folders, files, fake programs and environment changes for the usage tests.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "notch/usage/http/curl.h"
#include "notch/usage/records.h"

namespace quenda::notch {

// Readable failures: the records as their JSON.
inline void PrintTo(const ProviderStatus& status, std::ostream* out) { *out << status_json(status).dump(); }
// GoogleTest looks for PrintTo through argument-dependent lookup, so these overloads have to stand
// in the namespace of the records themselves. Moved into the testing namespace below, they would
// no longer be found and failures would print raw bytes.
inline void PrintTo(const LimitWindow& window, std::ostream* out) { *out << window_json(window).dump(); }
inline void PrintTo(const ProviderSnapshot& snapshot, std::ostream* out) { *out << snapshot_json(snapshot).dump(); }
// Fidelity and the kept mark have no JSON helper here, so fidelity shows as its enumerator's
// number and " kept" appears only when the flag is set. The windows follow in their own order.
inline void PrintTo(const UsageReading& reading, std::ostream* out) {
  *out << reading.source << " " << reading.plan.value_or("(no plan)") << " " << static_cast<int>(reading.fidelity)
       << (reading.kept_cli ? " kept" : "");
  for (const LimitWindow& window : reading.windows) *out << " " << window_json(window).dump();
}
inline void PrintTo(const CurlResponse& response, std::ostream* out) {
  *out << "status " << response.status << " body '" << response.body << "'";
}
inline void PrintTo(const UsageFailure& failure, std::ostream* out) {
  *out << "failure " << static_cast<int>(failure.kind) << " until " << failure.until_ms << " status " << failure.status
       << " '" << failure.message << "'";
}

}  // namespace quenda::notch

namespace quenda::notch::testing {

namespace fs = std::filesystem;

// What a reader or curl answered, failing the test when it was a failure.
template <class Answer>
Answer answer_of(const std::variant<Answer, UsageFailure>& outcome) {
  // get_if gives null when the variant holds the other alternative, so nothing is thrown on the
  // wrong outcome.
  if (const UsageFailure* failure = std::get_if<UsageFailure>(&outcome)) {
    ADD_FAILURE() << "expected an answer, got " << ::testing::PrintToString(*failure);
    // ADD_FAILURE marks the test failed but lets it run on, since an ASSERT cannot be used in a
    // function that returns a value. The caller then works with an empty Answer, which must
    // therefore be default constructible.
    return {};
  }
  return std::get<Answer>(outcome);
}

// The failure, failing the test when there was an answer.
template <class Answer>
UsageFailure failure_of(const std::variant<Answer, UsageFailure>& outcome) {
  if (const Answer* answer = std::get_if<Answer>(&outcome)) {
    ADD_FAILURE() << "expected a failure, got " << ::testing::PrintToString(*answer);
    return {};
  }
  return std::get<UsageFailure>(outcome);
}

// A fresh folder in the temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and the
    // pattern holds the real name only after the call. When the call fails, path_ is empty.
    std::string pattern = (fs::temp_directory_path() / "quenda-usage-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
  }
  ~TempFolder() {
    std::error_code ignored;
    // A test may have taken rights away from the folder, and without them its entries could not be
    // deleted. Only the top folder is restored, so a test that locks a folder further down must
    // unlock it itself. The error_code overloads keep this destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the folder while the other object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const fs::path& path() const { return path_; }

  // Writes `relative` (its folders made) and answers its path.
  fs::path write(const fs::path& relative, std::string_view content) const {
    // Joining with an absolute path would discard path_ and write outside the folder, so
    // `relative` must really be relative.
    const fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    // The unnamed stream is flushed and closed at the end of this statement. The content is
    // therefore complete when the path is returned, and a script can be run at once: Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file;
  }

  // A shell script, executable.
  fs::path script(const fs::path& relative, std::string_view body) const {
    const fs::path file = write(relative, "#!/bin/sh\n" + std::string(body));
    // This replaces the mode and does not add to it: 0700, 0040 and 0010 give 0750.
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return file;
  }

 private:
  fs::path path_;
};

// A missing file and an empty one both give an empty string, so check for existence separately
// where the difference matters.
inline std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Sets (or, with none, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied before the change, because the pointer from getenv may not survive
    // setenv. When the variable was not set, old_ stays empty and the destructor removes the
    // variable again. The environment belongs to the whole process, so other threads see the
    // change too.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Waits, up to a generous deadline, for `condition`.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // limit of zero, and it gets one more try after the last sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether the process is gone (a zombie counts as gone: it runs nothing).
inline bool process_gone(pid_t pid) {
  // The stat entry disappears once the process has been reaped. If it ends between opening and
  // reading, the text is empty and the answer is false, and a repeated call then finds no entry.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the last one is the end. In "42 (a) b) Z 1" the state letter is two characters after it.
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The command lines of this process's children named `name`.
inline std::vector<std::vector<std::string>> child_command_lines(const std::string& name) {
  std::vector<std::vector<std::string>> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    // Process folders have names made of digits alone; the other entries of /proc are passed over.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    // A process that ended during the scan leaves an empty text and is skipped.
    if (open == std::string::npos || close == std::string::npos) continue;
    // Linux cuts this name to 15 characters, so a longer `name` would match nothing.
    if (text.substr(open + 1, close - open - 1) != name) continue;
    // After the closing parenthesis and a space come the state and the parent's id. Only direct
    // children pass the comparison below, not their own children.
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid()) continue;
    std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(cmdline)), {});
    std::vector<std::string> words;
    std::size_t begin = 0;
    // Each argument ends with a zero byte: "sh\0-c\0" gives "sh" from 0 to 2, then "-c" from 3 to
    // 5. Empty arguments are kept, and a zombie, whose command line is empty, adds an empty list.
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      if (bytes[at] == '\0') {
        words.push_back(bytes.substr(begin, at - begin));
        begin = at + 1;
      }
    }
    found.push_back(std::move(words));
  }
  ::closedir(proc);
  return found;
}

// A JSON Web Token around `payload` (no real signature: the readers do not check one).
inline std::string fake_jwt(std::string_view payload) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string encoded;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : payload) {
    // At most five bits wait here before a byte is added, so the bits that matter number at most
    // 13 and older ones may fall off the top of the buffer.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      encoded += alphabet[(buffer >> bits) & 0x3f];
    }
  }
  // The remaining bits are filled with zeros on the right and no padding sign is added, as the URL
  // form of base64 in tokens requires. For "a" (01100001) the loop takes 011000, which is Y, and
  // the left-over 01 becomes 010000, which is Q.
  if (bits > 0) encoded += alphabet[(buffer << (6 - bits)) & 0x3f];
  return "eyJhbGciOiJub25lIn0." + encoded + ".c2ln";
}

}  // namespace quenda::notch::testing
