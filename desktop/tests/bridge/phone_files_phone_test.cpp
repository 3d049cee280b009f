// A phone's look at a terminal's files over a real bridge: one small project under ~/Projects/app
// with everything the phone must not see or read beside what it may, real shells as the terminals
// whose folders are looked into.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bridge/phone_files.h"
#include "commands/states.h"
#include "remote_support.h"

namespace quenda::bridge::testing {
namespace {

namespace fs = std::filesystem;
using quenda::testing::write_file;

std::string denied() { return i18n::tr("native.error.mobileFileDenied"); }
std::string text_only() { return i18n::tr("native.error.mobileTextOnly"); }

// The names the folder's own reading gives, in its order.
std::vector<std::string> directory_order(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

std::vector<std::string> names_of(const Json& listing) {
  std::vector<std::string> names;
  for (const Json& entry : listing["entries"]) names.push_back(entry["name"]);
  return names;
}

// The names of the folder's entries opened since the watch began.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
  }
  ~OpenWatch() { ::close(fd_); }
  std::set<std::string> opened() {
    alignas(inotify_event) char buffer[16384];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0) names_.insert(event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return names_;
  }

 private:
  int fd_;
  std::set<std::string> names_;
};

class PhoneFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    home = bridge.terminals->home();
    app = home / "Projects" / "app";
    Preferences preferences = default_preferences();
    preferences.project_roots = {"~/Projects"};
    bridge.app->states().manage(std::make_shared<PrefsState>(preferences, std::nullopt));
    phone = bridge.phone(token_headers());
  }

  // A shell in `folder` on the phone's next channel; its terminal id.
  std::uint32_t terminal_in(const fs::path& folder) {
    const std::uint32_t channel = next_call_;
    Json args = spawn_args({{"__channel__", channel}});
    args["cwd"] = folder.string();
    phone->call(next_call_, "pty_spawn", args);
    return value_of(*phone, next_call_++)["id"].get<std::uint32_t>();
  }
  Json listing(std::uint32_t id, const std::optional<std::string>& path) {
    Json args{{"id", id}};
    if (path) args["path"] = *path;
    phone->call(next_call_, "pty_files_list", args);
    return value_of(*phone, next_call_++);
  }
  std::string list_error(std::uint32_t id, const std::string& path) {
    phone->call(next_call_, "pty_files_list", {{"id", id}, {"path", path}});
    return error_of(*phone, next_call_++);
  }
  // The content read, or the error text.
  std::string read(std::uint32_t id, const std::string& path) {
    phone->call(next_call_, "pty_file_read", {{"id", id}, {"path", path}});
    const auto frame = phone->result(next_call_++);
    if (!frame) return "(no answer)";
    if ((*frame)["ok"] != true) return "error: " + (*frame)["error"].get<std::string>();
    EXPECT_EQ((*frame)["value"]["path"], path);
    EXPECT_EQ((*frame)["value"]["size"], (*frame)["value"]["content"].get<std::string>().size());
    return (*frame)["value"]["content"];
  }

  Bridge bridge{remote_calls()};
  fs::path home;
  fs::path app;
  std::unique_ptr<Phone> phone;

 private:
  std::uint64_t next_call_ = 1;
};

TEST_F(PhoneFiles, a_phone_sees_the_text_files_and_folders_below_its_terminal_and_nothing_else) {
  write_file(app / "src" / "main.txt", "int main;\n");
  write_file(app / "a" / "b", "b inside a\n");
  for (const char* secret : {"id_rsa", "ID_RSA.pub", ".env", "MyToken.txt", "k.pem"}) write_file(app / secret, "secret\n");
  write_file(app / ".hidden" / "x.txt", "hidden\n");
  fs::create_symlink("src/main.txt", app / "link.txt");
  fs::create_directory_symlink("src", app / "linked");
  write_file(app / "hard.txt", "twice\n");
  fs::create_hard_link(app / "hard.txt", app / "src" / "hard-twin.txt");
  write_file(app / "full.txt", std::string(kPhoneFileBytes, 'x'));
  write_file(app / "over.txt", std::string(kPhoneFileBytes + 1, 'x'));
  write_file(app / "form-feed.txt", "page one\fpage two\n");
  write_file(app / "tabs.txt", "a\tb\r\nc\n");
  write_file(app / "latin1.txt", "caf\xe9\n");
  write_file(app / "notes.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n");
  write_file(app / "putty.txt", "PuTTY-User-Key-File: ssh-ed25519\n");
  const std::uint32_t id = terminal_in(app);

  const Json top = listing(id, std::nullopt);
  EXPECT_EQ(top["path"], "");
  EXPECT_EQ(top["truncated"], false);
  EXPECT_EQ(names_of(top), (std::vector<std::string>{"a", "src", "form-feed.txt", "full.txt", "latin1.txt",
                                                     "notes.txt", "over.txt", "putty.txt", "tabs.txt"}));
  struct stat folder {};
  ASSERT_EQ(::stat((app / "a").c_str(), &folder), 0);
  EXPECT_EQ(top["entries"][0], (Json{{"kind", "dir"}, {"name", "a"}, {"path", "a"}, {"size", folder.st_size}}));
  EXPECT_EQ(top["entries"][3], (Json{{"kind", "file"}, {"name", "full.txt"}, {"path", "full.txt"},
                                     {"size", kPhoneFileBytes}}));
  EXPECT_EQ(listing(id, "src")["entries"], (Json::array({{{"kind", "file"}, {"name", "main.txt"},
                                                          {"path", "src/main.txt"}, {"size", 10}}})));
  EXPECT_EQ(listing(id, "src/")["entries"][0]["path"], "src//main.txt");
  EXPECT_EQ(listing(id, "a/./")["entries"][0]["path"], "a/.//b");

  const std::string long_way = "src" + std::string(kPhonePathBytes - 3 - 8, '/') + "main.txt";
  struct Read {
    std::string path;
    std::string answer;
  };
  const Read reads[] = {
      {"src/main.txt", "int main;\n"},
      {"a/./b", "b inside a\n"},
      {"a//b", "b inside a\n"},
      {long_way, "int main;\n"},
      {long_way.substr(0, 3) + "/" + long_way.substr(3), "error: " + denied()},  // 4097 bytes
      {"tabs.txt", "a\tb\r\nc\n"},
      {"full.txt", std::string(kPhoneFileBytes, 'x')},
      {"over.txt", "error: " + denied()},
      {"form-feed.txt", "error: " + text_only()},
      {"latin1.txt", "error: " + denied()},
      {"notes.txt", "error: " + denied()},
      {"putty.txt", "error: " + denied()},
      {"", "error: " + denied()},
      {"src", "error: " + denied()},
      {"missing.txt", "error: " + denied()},
      {"..", "error: " + denied()},
      {"../app/src/main.txt", "error: " + denied()},
      {"src/../src/main.txt", "error: " + denied()},
      {"/etc/hostname", "error: " + denied()},
      {app.string() + "/src/main.txt", "error: " + denied()},
      {"./src/main.txt", "error: " + denied()},
      {"src\\main.txt", "error: " + denied()},
      {std::string("src/main.txt\0", 13), "error: " + denied()},
      {"id_rsa", "error: " + denied()},
      {"ID_RSA.pub", "error: " + denied()},
      {".env", "error: " + denied()},
      {"MyToken.txt", "error: " + denied()},
      {"k.pem", "error: " + denied()},
      {".hidden/x.txt", "error: " + denied()},
      {"link.txt", "error: " + denied()},
      {"linked/main.txt", "error: " + denied()},
      {"hard.txt", "error: " + denied()},
      {"src/hard-twin.txt", "error: " + denied()},
  };
  for (const Read& each : reads) EXPECT_EQ(read(id, each.path), each.answer) << Json(each.path).dump();

  for (const std::string path : {"linked", ".hidden", "src/main.txt", "..", "/", "./src", "missing"}) {
    EXPECT_EQ(list_error(id, path), denied()) << path;
  }
}

TEST_F(PhoneFiles, only_a_subscribed_phone_looks_and_only_inside_a_project_root) {
  write_file(app / "readme.txt", "hi\n");
  write_file(home / "Projects" / ".hidden" / "app" / "readme.txt", "hi\n");
  write_file(home / "Projects2" / "readme.txt", "hi\n");
  const std::uint32_t id = terminal_in(app);

  for (const fs::path& outside : {home, home / "Projects" / ".hidden" / "app", home / "Projects2"}) {
    const std::uint32_t elsewhere = terminal_in(outside);
    EXPECT_EQ(list_error(elsewhere, ""), denied()) << outside;
    EXPECT_EQ(read(elsewhere, "readme.txt"), "error: " + denied()) << outside;
  }

  // The root itself is inside.
  EXPECT_EQ(names_of(listing(terminal_in(home / "Projects"), std::nullopt)), (std::vector<std::string>{"app"}));

  phone->call(900, "pty_file_read", {{"id", id}});
  EXPECT_EQ(error_of(*phone, 900), invalid("path"));
  phone->call(901, "pty_files_list", {{"id", 999}});
  EXPECT_EQ(error_of(*phone, 901), i18n::tr("native.error.sessionEnded"));

  // Another phone, not subscribed to the terminal, sees nothing of it.
  auto other = bridge.phone(token_headers());
  other->call(1, "pty_file_read", {{"id", id}, {"path", "readme.txt"}});
  EXPECT_EQ(error_of(*other, 1), i18n::tr("native.error.subscribeBeforeFiles"));
  other->call(2, "pty_files_list", {{"id", id}});
  EXPECT_EQ(error_of(*other, 2), i18n::tr("native.error.subscribeBeforeFiles"));
  EXPECT_EQ(read(id, "readme.txt"), "hi\n");
}

TEST_F(PhoneFiles, listings_stop_at_200_entries_and_put_folders_first_then_names_without_case) {
  for (int i = 0; i < 250; ++i) write_file(app / "many" / ("f" + std::to_string(i)), "");
  for (int i = 0; i < 200; ++i) write_file(app / "enough" / ("f" + std::to_string(i)), "");
  for (const char* name : {"b", "A", "a"}) write_file(app / "order" / name, "");
  fs::create_directories(app / "order" / "c");
  fs::create_directories(app / "order" / "Z");
  const std::uint32_t id = terminal_in(app);

  const Json many = listing(id, "many");
  EXPECT_EQ(many["entries"].size(), kPhoneListingEntries);
  EXPECT_EQ(many["truncated"], true);
  const Json enough = listing(id, "enough");
  EXPECT_EQ(enough["entries"].size(), 200u);
  EXPECT_EQ(enough["truncated"], false);

  // "A" and "a" are equal by name and keep the order the folder gives them in.
  const std::vector<std::string> read_order = directory_order(app / "order");
  const bool upper_first = std::find(read_order.begin(), read_order.end(), "A") <
                           std::find(read_order.begin(), read_order.end(), "a");
  const Json order = listing(id, "order");
  EXPECT_EQ(names_of(order), (std::vector<std::string>{"c", "Z", upper_first ? "A" : "a", upper_first ? "a" : "A", "b"}));
  EXPECT_EQ(order["entries"][1]["kind"], "dir");
  EXPECT_EQ(order["entries"][2]["kind"], "file");
}

TEST_F(PhoneFiles, fifos_sockets_and_device_nodes_are_never_opened) {
  const fs::path special = app / "special";
  write_file(special / "plain.txt", "plain\n");
  ASSERT_EQ(::mkfifo((special / "fifo").c_str(), 0600), 0);
  const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (special / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A device node needs the right to make one; without it the test looks at the other two.
  const bool device = ::mknod((special / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  const std::uint32_t id = terminal_in(app);

  OpenWatch watch(special);
  EXPECT_EQ(names_of(listing(id, "special")), (std::vector<std::string>{"plain.txt"}));
  for (const char* node : {"fifo", "socket", "device"}) {
    EXPECT_EQ(read(id, std::string("special/") + node), "error: " + denied()) << node;
  }
  EXPECT_EQ(read(id, "special/plain.txt"), "plain\n");
  const std::set<std::string> opened = watch.opened();
  EXPECT_EQ(opened, (std::set<std::string>{"plain.txt"})) << "device node made: " << device;
  ::close(socket_fd);
}

}  // namespace
}  // namespace quenda::bridge::testing
