// The phone page against the real program: the program runs in its window with its bridge open to
// local pages (--dev-open-bridge on this test's command line), and a phone-sized Chromium shows the
// program's own `mobile` folder, served on loopback, connected to that bridge. The phone lists the
// desktop's sessions, types into one while the desktop's view gives the terminal up and takes it
// back, reads its folder without the secrets file, and ends a session the desktop then loses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "host/glib_glue.h"
#include "program_window.h"
#include "support/page_script.h"
#include "terminal_view.h"

namespace {

using namespace window_testing;

// A loopback port free at this moment, for the program's bridge.
int free_loopback_port() {
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (socket_fd >= 0 && ::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (socket_fd >= 0) ::close(socket_fd);
  return port;
}

// The phone: the browser tests' phone driver (tests/browser/phone-driver.mjs) as a child process,
// one step a line each way. Its answers are read while this program's main context turns, since
// the program answers the phone's calls on that same context's threads and windows.
class Phone {
 public:
  Phone(const std::filesystem::path& mobile_folder, const std::filesystem::path& screenshots) {
    const char* argv[] = {QUENDA_NODE_PROGRAM, QUENDA_PHONE_DRIVER, mobile_folder.c_str(), screenshots.c_str(), nullptr};
    host::glib::Error error;
    process_ = g_subprocess_newv(argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                                 error.out());
    if (process_ == nullptr) {
      ADD_FAILURE() << "the phone driver did not start: " << error.message();
      return;
    }
    lines_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
  }

  ~Phone() {
    if (process_ == nullptr) return;
    // The driver closes its browser and ends once its input ends.
    g_output_stream_close(g_subprocess_get_stdin_pipe(process_), nullptr, nullptr);
    struct Wait {
      bool done = false;
    };
    auto wait = std::make_shared<Wait>();
    g_subprocess_wait_async(
        process_, nullptr,
        [](GObject*, GAsyncResult*, gpointer data) {
          std::unique_ptr<std::shared_ptr<Wait>> holder(static_cast<std::shared_ptr<Wait>*>(data));
          (*holder)->done = true;
        },
        new std::shared_ptr<Wait>(wait));
    if (!page_testing::spin_until([&] { return wait->done; }, kPatience)) g_subprocess_force_exit(process_);
    g_object_unref(lines_);
    g_object_unref(process_);
  }

  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  // Runs one step of the driver and answers its value; a step that failed fails the running test
  // with the driver's words and answers null.
  Json step(const Json& request) {
    if (process_ == nullptr) return nullptr;
    const std::string line = request.dump() + "\n";
    host::glib::Error error;
    if (!g_output_stream_write_all(g_subprocess_get_stdin_pipe(process_), line.data(), line.size(), nullptr, nullptr, error.out())) {
      ADD_FAILURE() << "the phone driver took no step: " << error.message();
      return nullptr;
    }
    struct Read {
      bool done = false;
      std::optional<std::string> line;
    };
    auto read = std::make_shared<Read>();
    g_data_input_stream_read_line_async(
        lines_, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Read>> holder(static_cast<std::shared_ptr<Read>*>(data));
          char* text = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr);
          if (text != nullptr) (*holder)->line = text;
          g_free(text);
          (*holder)->done = true;
        },
        new std::shared_ptr<Read>(read));
    if (!page_testing::spin_until([&] { return read->done; }, kPatience) || !read->line) {
      ADD_FAILURE() << "the phone driver gave no answer to " << request.dump();
      return nullptr;
    }
    const Json answer = Json::parse(*read->line, nullptr, false);
    if (!answer.is_object() || answer.value("ok", false) != true) {
      ADD_FAILURE() << "the phone's step " << request.dump() << " failed: "
                    << (answer.is_object() ? answer.value("error", *read->line) : *read->line);
      return nullptr;
    }
    return answer["value"];
  }

 private:
  GSubprocess* process_ = nullptr;
  GDataInputStream* lines_ = nullptr;
};

int bridge_port = 0;

ProgramWindow& desktop() {
  if (bridge_port == 0) bridge_port = free_loopback_port();
  ProgramSetup setup;
  setup.environment = {{"QUENDA_BRIDGE_PORT", std::to_string(bridge_port)}};
  // Inside ~/Projects, a project root by default: the phone sees files only below one.
  setup.prepare = [](const std::filesystem::path& home) {
    std::filesystem::create_directories(home / "Projects" / "api");
    std::filesystem::create_directories(home / "Projects" / "web");
    std::ofstream(home / "Projects" / "api" / "README.md") << "# api\n";
    std::ofstream(home / "Projects" / "api" / ".env") << "TOKEN=segredo\n";
  };
  return program(setup);
}

// The one phone of this test program, made on first use; it ends before the program does.
std::unique_ptr<Phone>& phone_slot() {
  static std::unique_ptr<Phone> phone;
  return phone;
}

Phone& phone() {
  auto& phone = phone_slot();
  if (!phone) {
    phone = std::make_unique<Phone>(std::filesystem::path(QUENDA_TEST_PROGRAM_FOLDER) / "mobile",
                                    std::filesystem::path(QUENDA_SCREENSHOTS));
  }
  return *phone;
}

class PhoneEnvironment : public testing::Environment {
 public:
  void TearDown() override { phone_slot().reset(); }
};
const auto* const environment = testing::AddGlobalTestEnvironment(new PhoneEnvironment);

// The desktop's record of the terminal in `folder`, from the page's own call.
Json terminal_in(ProgramWindow& window, const std::filesystem::path& folder) {
  return window.page("const all = await window.__QUENDA_HOST__.invoke('pty_list');\n"
                     "return all.find((t) => t.cwd === " + Json(folder.native()).dump() + ") ?? null;");
}

// Waits until the terminal in `folder` is held by `owner` ("local" or "remote").
bool view_held_by(ProgramWindow& window, const std::filesystem::path& folder, const std::string& owner) {
  return window.wait_in_page("(await window.__QUENDA_HOST__.invoke('pty_list')).some((t) => t.cwd === " +
                             Json(folder.native()).dump() + " && t.view.owner === " + Json(owner).dump() + ")");
}

bool contains(const Json& list, const std::string& item) {
  return list.is_array() && std::find(list.begin(), list.end(), Json(item)) != list.end();
}

// The sessions opened on the desktop, web first, so the desktop shows api's terminal.
TEST(PhonePage, lists_the_sessions_open_on_the_desktop) {
  auto& window = desktop();
  ASSERT_TRUE(open_session_through_picker(window, window.home() / "Projects" / "web"));
  ASSERT_TRUE(open_session_through_picker(window, window.home() / "Projects" / "api"));
  const Json listed = phone().step({{"step", "open"},
                                    {"bridge", "ws://127.0.0.1:" + std::to_string(bridge_port) + "/pty"},
                                    {"sessions", {"api", "web"}}});
  EXPECT_TRUE(contains(listed, "api") && contains(listed, "web")) << listed.dump();
  EXPECT_EQ(listed.size(), 2u) << listed.dump();
  phone().step({{"step", "screenshot"}, {"name", "phone-real-list"}});
}

TEST(PhonePage, a_line_typed_on_the_phone_shows_in_both_windows_and_the_desktop_takes_the_terminal_back) {
  auto& window = desktop();
  const auto folder = window.home() / "Projects" / "api";
  ASSERT_TRUE(view_held_by(window, folder, "local"));
  phone().step({{"step", "enter"}, {"name", "api"}});
  EXPECT_TRUE(view_held_by(window, folder, "remote")) << terminal_in(window, folder).dump();

  phone().step({{"step", "type"}, {"text", "echo hi"}});
  const Json on_phone = phone().step({{"step", "line"}, {"line", "hi"}});
  EXPECT_TRUE(contains(on_phone, "hi")) << on_phone.dump();
  auto screen = wait_for_line(window, "hi");
  EXPECT_NE(std::find(screen.begin(), screen.end(), "hi"), screen.end()) << "the desktop's view missed it:\n" << describe(screen);
  phone().step({{"step", "screenshot"}, {"name", "phone-real-terminal"}});

  // Leaving the terminal gives it back; the desktop's keystrokes reach it again.
  phone().step({{"step", "back"}});
  EXPECT_TRUE(view_held_by(window, folder, "local")) << terminal_in(window, folder).dump();
  ASSERT_TRUE(focus_terminal(window));
  ASSERT_TRUE(window.type("echo DE-VOLTA-$((6*7))", {"Return"}));
  screen = wait_for_line(window, "DE-VOLTA-42");
  EXPECT_NE(std::find(screen.begin(), screen.end(), "DE-VOLTA-42"), screen.end()) << describe(screen);
}

TEST(PhonePage, files_pane_lists_the_sessions_folder_without_its_secrets_file) {
  auto& window = desktop();
  phone().step({{"step", "list"}});
  phone().step({{"step", "enter"}, {"name", "api"}});
  const Json entries = phone().step({{"step", "files"}});
  EXPECT_TRUE(contains(entries, "README.md")) << entries.dump();
  EXPECT_FALSE(contains(entries, ".env")) << entries.dump();
  phone().step({{"step", "screenshot"}, {"name", "phone-real-files"}});
  phone().step({{"step", "back"}});
  phone().step({{"step", "back"}});
  EXPECT_TRUE(view_held_by(window, window.home() / "Projects" / "api", "local"));
}

TEST(PhonePage, a_session_closed_on_the_phone_ends_the_desktops_terminal) {
  auto& window = desktop();
  const auto folder = window.home() / "Projects" / "web";
  const Json before = terminal_in(window, folder);
  ASSERT_TRUE(before.is_object() && before["pid"].is_number()) << before.dump();
  const pid_t shell = before["pid"].get<pid_t>();

  const Json left = phone().step({{"step", "close"}, {"name", "web"}});
  EXPECT_EQ(left, Json::array({"api"}));
  EXPECT_TRUE(window.wait_in_page("!(await window.__QUENDA_HOST__.invoke('pty_list')).some((t) => t.cwd === " +
                                  Json(folder.native()).dump() + ")"))
      << terminal_in(window, folder).dump();
  // The shell itself is gone, not merely hidden from the list.
  EXPECT_TRUE(page_testing::spin_until([&] { return ::kill(shell, 0) != 0; }, kPatience)) << "shell " << shell << " still runs";
}

}  // namespace
