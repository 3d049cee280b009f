// The real program against what a hostile or unlucky desktop and file system give it: special
// files at its stored paths, secrets in malformed requests, a kill in the middle of a write and a
// desktop that stops reading while it keeps sending.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/child.h"
#include "cmd/session.h"
#include "identity/store.h"
#include "support.h"

namespace quenda::tunnel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// What the program wrote to its log file and to standard error.
std::string logged(const fs::path& state, Child& child) {
  return read_file(state / "tunnel.log") + child.error_output();
}

// The temporary files ours would leave in the state folder and its tor folder.
std::vector<std::string> temporaries(const fs::path& state) {
  std::vector<std::string> found;
  for (const auto& folder : {state, state / "tor"}) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      std::string name = entry.path().filename().native();
      if (name.starts_with(".quenda-")) found.push_back(entry.path().native());
    }
  }
  return found;
}

struct Snapshot {
  std::string bytes;
  mode_t mode = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  std::string bytes;
  if (S_ISREG(info.st_mode)) bytes = read_file(path);
  if (S_ISDIR(info.st_mode)) {
    for (const auto& entry : fs::directory_iterator(path)) {
      bytes += entry.path().filename().native() + "=" + read_file(entry.path()) + ";";
    }
  }
  return {bytes, info.st_mode};
}

// What sits at a stored path instead of what the program keeps there.
enum class Planted { fifo, link_to_file, link_to_folder, folder, link_to_device, empty, oversized };

const char* name_of(Planted planted) {
  switch (planted) {
    case Planted::fifo: return "FIFO";
    case Planted::link_to_file: return "link to a file outside";
    case Planted::link_to_folder: return "link to a folder outside";
    case Planted::folder: return "folder";
    case Planted::link_to_device: return "link to /dev/zero";
    case Planted::empty: return "0-byte file";
    case Planted::oversized: return "over-limit file";
  }
  return "";
}

TEST(HostileInput, special_file_at_a_stored_path_is_refused_without_hanging) {
  struct Case {
    std::string path;  // under the state folder
    Planted planted;
    std::size_t size;           // of an over-limit file
    std::string start_failure;  // standard error of a program that cannot start, else empty
    std::string start_code;     // net.start's error code when it runs ("": it started)
    std::string logged;         // a text the log must hold; may be empty for a default
  } cases[] = {
      {"pid", Planted::fifo, 0, "is not a regular file", "", ""},
      {"pid", Planted::link_to_file, 0, "state path cannot be a symbolic link", "", ""},
      {"pid", Planted::folder, 0, "create state lock: Is a directory", "", ""},
      {"pid", Planted::link_to_device, 0, "state path cannot be a symbolic link", "", ""},
      {"pid", Planted::empty, 0, "", "", ""},
      {"pid", Planted::oversized, 8192, "", "", ""},
      {"tunnel.log", Planted::fifo, 0, "tunnel log must be a regular file", "", ""},
      {"tunnel.log", Planted::link_to_file, 0, "tunnel log must be a regular file", "", ""},
      {"tunnel.log", Planted::folder, 0, "tunnel log must be a regular file", "", ""},
      {"tunnel.log", Planted::link_to_device, 0, "tunnel log must be a regular file", "", ""},
      {"tunnel.log", Planted::empty, 0, "", "", ""},
      {"tunnel.log", Planted::oversized, 2'097'153, "", "", ""},
      {"tsnet", Planted::fifo, 0, "não foi possível preparar o diretório de estado", "", ""},
      {"tsnet", Planted::link_to_folder, 0, "não foi possível preparar o diretório de estado", "",
       ""},
      {"tsnet", Planted::link_to_device, 0, "não foi possível preparar o diretório de estado", "",
       ""},
      {"tsnet", Planted::empty, 0, "não foi possível preparar o diretório de estado", "", ""},
      {"identity.key", Planted::fifo, 0, "", "identity_failed", "is not a regular file (a FIFO)"},
      {"identity.key", Planted::link_to_file, 0, "", "identity_failed", "is a symbolic link"},
      {"identity.key", Planted::folder, 0, "", "identity_failed",
       "is not a regular file (a folder)"},
      {"identity.key", Planted::link_to_device, 0, "", "identity_failed", "is a symbolic link"},
      {"identity.key", Planted::empty, 0, "", "identity_failed", "identity key file is corrupt"},
      {"identity.key", Planted::oversized, 300, "", "identity_failed",
       "identity key file is corrupt"},
      // The record only describes the key: whatever stands in its place is written anew.
      {"identity.json", Planted::fifo, 0, "", "", "is not a regular file (a FIFO)"},
      {"identity.json", Planted::link_to_file, 0, "", "", "is a symbolic link"},
      {"identity.json", Planted::folder, 0, "", "identity_failed", "replace identity record"},
      {"identity.json", Planted::link_to_device, 0, "", "", "is a symbolic link"},
      {"identity.json", Planted::empty, 0, "", "", ""},
      {"identity.json", Planted::oversized, 70'000, "", "",
       "is larger than 65536 bytes"},
      {"devices.json", Planted::fifo, 0, "", "registry_failed", "is not a regular file (a FIFO)"},
      {"devices.json", Planted::link_to_file, 0, "", "registry_failed", "is a symbolic link"},
      {"devices.json", Planted::folder, 0, "", "registry_failed",
       "is not a regular file (a folder)"},
      {"devices.json", Planted::link_to_device, 0, "", "registry_failed", "is a symbolic link"},
      {"devices.json", Planted::empty, 0, "", "registry_failed", "decode device registry"},
      {"devices.json", Planted::oversized, 1'048'577, "", "registry_failed",
       "device registry exceeds 1 MiB"},
      {"tor", Planted::fifo, 0, "", "onion_key", "Not a directory"},
      {"tor", Planted::link_to_file, 0, "", "onion_key", "tor state path cannot be a symbolic"},
      {"tor", Planted::link_to_folder, 0, "", "onion_key", "tor state path cannot be a symbolic"},
      {"tor", Planted::link_to_device, 0, "", "onion_key", "tor state path cannot be a symbolic"},
      {"tor", Planted::empty, 0, "", "onion_key", "Not a directory"},
      {"tor/onion.key", Planted::fifo, 0, "", "onion_key", "is not a regular file (a FIFO)"},
      {"tor/onion.key", Planted::link_to_file, 0, "", "onion_key", "is a symbolic link"},
      {"tor/onion.key", Planted::folder, 0, "", "onion_key", "is not a regular file (a folder)"},
      {"tor/onion.key", Planted::link_to_device, 0, "", "onion_key", "is a symbolic link"},
      {"tor/onion.key", Planted::empty, 0, "", "onion_key", "onion key file is corrupt"},
      {"tor/onion.key", Planted::oversized, 300, "", "onion_key", "onion key file is corrupt"},
  };
  auto run = [](const Case& c) {
    SCOPED_TRACE(c.path + " as " + name_of(c.planted));
    TempDir dir;
    fs::path state = dir.path() / "state";
    fs::path outside_file = dir.path() / "outside.txt";
    fs::path outside_folder = dir.path() / "outside";
    write_file(outside_file, "not the program's\n");
    fs::permissions(outside_file, fs::perms(0644));
    fs::create_directory(outside_folder);
    write_file(outside_folder / "onion.key", std::string(43, 'A') + "\n");
    fs::permissions(outside_folder / "onion.key", fs::perms(0600));
    Snapshot file_before = snapshot(outside_file);
    Snapshot folder_before = snapshot(outside_folder);

    // An identity as an earlier run left it, so that its record is read too.
    identity::open(identity::Role::desktop, prepare(state.native()).root, "pc");
    fs::path at = state / c.path;
    if (at.parent_path() != state) {
      fs::create_directories(at.parent_path());
      fs::permissions(at.parent_path(), fs::perms(0700));
    }
    fs::remove_all(at);
    switch (c.planted) {
      case Planted::fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
      case Planted::link_to_file: fs::create_symlink(outside_file, at); break;
      case Planted::link_to_folder: fs::create_symlink(outside_folder, at); break;
      case Planted::folder: fs::create_directory(at); break;
      case Planted::link_to_device: fs::create_symlink("/dev/zero", at); break;
      case Planted::empty:
      case Planted::oversized:
        write_file(at, std::string(c.size, 'A'));
        fs::permissions(at, fs::perms(0600));
        break;
    }

    Child child(serve_args(state, ::getpid()));
    if (!c.start_failure.empty()) {
      EXPECT_FALSE(child.line());
      EXPECT_EQ(child.wait(30s), 2);
      EXPECT_NE(child.error_output().find(c.start_failure), std::string::npos)
          << child.error_output();
    } else {
      ASSERT_EQ(next_json(child)["event"], "hello");
      child.send(hello_request);
      ASSERT_EQ(next_json(child)["ok"], true);
      child.send(start_request);
      // A failed start answers its error; a started network, the error its status reports.
      json reply = reply_to(child, 2);
      json error = reply["ok"] == true ? reply["result"]["error"] : reply["error"];
      std::string code = error.is_object() ? error.value("code", "") : "";
      EXPECT_EQ(code, c.start_code) << reply.dump();
      // Still answering, and ending when asked within its deadline.
      child.send(request(3, "net.status", json::object()));
      EXPECT_EQ(reply_to(child, 3)["ok"], true);
      child.send(request(4, "shutdown", json::object()));
      EXPECT_EQ(reply_to(child, 4)["ok"], true);
      EXPECT_EQ(child.wait(30s), 0);
      std::string log = logged(state, child);
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
      if (c.logged.starts_with("is ")) {
        EXPECT_NE(log.find("arquivo recusado"), std::string::npos) << log;
        EXPECT_NE(log.find(at.native()), std::string::npos) << log;
      }
    }
    EXPECT_EQ(snapshot(outside_file), file_before);
    EXPECT_EQ(snapshot(outside_folder), folder_before);
  };
  // Each case is a program of its own in a folder of its own: a few run at once.
  Snapshot device_before = snapshot("/dev/zero");
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 4; ++worker) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < std::size(cases); i = next++) run(cases[i]);
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(snapshot("/dev/zero"), device_before);
}

// Everything the program may log about a request carrying the proxy secret: a fault in its
// arguments is answered and the session goes on (so logs.tail is read too); a fault in the frame
// itself ends the session once it is logged.
TEST(HostileInput, secret_in_a_malformed_request_reaches_no_log) {
  const std::string secret = "hunter2-PROXY-SECRET-6d1f";
  const std::string nines(5000, '9');
  const std::string fields = R"("desktopName":"pc","staticDir":"/tmp",)"
                             R"("bridgeUrl":"http://127.0.0.1:9","proxySecret":")" +
                             secret + "\"";
  auto start = [](const std::string& id, const std::string& args, const std::string& more = "") {
    return R"({"id":)" + id + R"(,"cmd":"net.start","args":{)" + args + "}" + more + "}\n";
  };
  auto clean = [&](const std::string& text, const std::string& what) {
    EXPECT_EQ(text.find(secret), std::string::npos) << what << ": " << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << what;
    EXPECT_EQ(text.find("99999999"), std::string::npos) << what;
  };

  struct Fault {
    std::string what;
    std::string line;
  } in_arguments[] = {
      {"unknown key", start("2", fields + R"(,"color":"blue")")},
      {"unknown key named like the secret", start("3", fields + ",\"" + secret + "\":1")},
      {"wrong type beside the secret", start("4", fields + R"(,"tor":"yes")")},
      {"the secret as a list", start("5", R"("proxySecret":[")" + secret + "\"]")},
      {"the secret as an object", start("6", R"("proxySecret":{"v":")" + secret + "\"}")},
  };
  {
    TempDir dir;
    auto child = greeted(dir.path(), {"--log-level", "debug"});
    std::uint64_t id = 2;
    for (const auto& fault : in_arguments) {
      child->send(fault.line);
      EXPECT_EQ(reply_to(*child, id++)["error"]["code"], "args_invalid") << fault.what;
    }
    child->send(request(20, "logs.tail", json::object()));
    json tail = reply_to(*child, 20);
    EXPECT_EQ(tail["ok"], true);
    clean(tail.dump(), "logs.tail");
    child->send(request(21, "shutdown", json::object()));
    EXPECT_EQ(reply_to(*child, 21)["ok"], true);
    EXPECT_EQ(child->wait(30s), 0);
    clean(logged(dir.path(), *child), "arguments");
  }

  Fault in_frames[] = {
      {"broken byte in the secret", start("2", fields.substr(0, fields.size() - 1) + "\xff\"")},
      {"broken byte after the secret", start("2", fields + ",\"desktopName\":\"p\xfe\"")},
      {"cut off inside the secret", start("2", fields).substr(0, 120) + "\n"},
      {"unknown key in the frame", start("2", fields, R"(,"extra":")" + secret + "\"")},
      {"wrong type of the id", start("\"" + secret + "\"", fields)},
      {"over-long id", start(nines, fields)},
      {"over-long number beside the secret", start("2", fields + R"(,"requireApproval":)" + nines)},
  };
  for (const auto& fault : in_frames) {
    TempDir dir;
    auto child = greeted(dir.path(), {"--log-level", "debug"});
    child->send(fault.line);
    EXPECT_EQ(child->wait(30s), 2) << fault.what;
    std::string log = logged(dir.path(), *child);
    EXPECT_NE(log.find("rpc input failed"), std::string::npos) << fault.what << ": " << log;
    clean(log, fault.what);
  }
}

TEST(HostileInput, killed_run_leaves_no_temporary_after_the_next_start) {
  // Leftovers as a killed run leaves them, so the sweep is seen at work whatever the kills below
  // happen to hit; a link of the same pattern is not ours to remove, nor what it points to.
  {
    TempDir dir;
    fs::create_directories(dir.path() / "tor");
    auto stale = [](const fs::path& path) {
      write_file(path, "seed of a key never published");
      fs::last_write_time(path, fs::file_time_type::clock::now() - 1h);
    };
    stale(dir.path() / ".quenda-identity-0123456789abcdef");
    stale(dir.path() / ".quenda-state-42");
    stale(dir.path() / "tor" / ".quenda-onion-89abcdef01234567");
    write_file(dir.path() / "outside", "kept");
    fs::create_symlink(dir.path() / "outside", dir.path() / ".quenda-state-43");
    auto child = greeted(dir.path());
    EXPECT_EQ(temporaries(dir.path()),
              std::vector<std::string>{(dir.path() / ".quenda-state-43").native()});
    EXPECT_EQ(read_file(dir.path() / "outside"), "kept");
    child->send(request(2, "shutdown", json::object()));
    EXPECT_EQ(reply_to(*child, 2)["ok"], true);
    EXPECT_EQ(child->wait(30s), 0);
    EXPECT_NE(
        logged(dir.path(), *child).find("arquivo temporário de uma execução interrompida removido"),
        std::string::npos);
  }

  // A kill at a different moment of the first start each time: the identity's key and record
  // and the first registry files are being written.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("identity round " + std::to_string(round));
    TempDir dir;
    {
      auto child = greeted(dir.path());
      child->send(start_request);
      std::this_thread::sleep_for(std::chrono::microseconds(600 * round));
      ::kill(child->pid(), SIGKILL);
      EXPECT_EQ(child->wait(), 128 + SIGKILL);
    }
    auto restarted = greeted(dir.path());
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
    restarted->close_input();
    EXPECT_EQ(restarted->wait(30s), 0);
  }

  // A kill in the middle of a burst of registry rewrites.
  PairedState state(30);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("registry round " + std::to_string(round));
    {
      auto child = greeted(state.dir.path());
      child->send(start_request);
      ASSERT_EQ(reply_to(*child, 2)["ok"], true);
      std::string burst;
      for (std::size_t i = 0; i < state.phones.size(); ++i) {
        burst += request(100 + i, "devices.rename",
                         {{"deviceId", state.phones[i].device.id},
                          {"name", "Celular " + std::to_string(round)}});
      }
      child->send(burst);
      for (int answered = 0; answered < 2 + 7 * round;) {
        json frame = next_json(*child);
        ASSERT_FALSE(frame.is_null());
        answered += frame.contains("id");
      }
      ::kill(child->pid(), SIGKILL);
      EXPECT_EQ(child->wait(), 128 + SIGKILL);
    }
    auto restarted = greeted(state.dir.path());
    EXPECT_EQ(temporaries(state.dir.path()), std::vector<std::string>{});
    restarted->close_input();
    EXPECT_EQ(restarted->wait(30s), 0);
  }
}

// The resident memory of a process, in KiB: "VmRSS" now, "VmHWM" at its peak.
long memory_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A desktop that keeps sending requests and never reads a reply. The tunnel stops reading once
// its backlog is full, so the desktop's own writes block; and the end it is then asked for, with
// every reply still unwritten, comes within its deadline.
TEST(HostileInput, stalled_desktop_blocks_its_own_writes_and_shutdown_still_ends) {
  // Half a million queued requests grew an unbounded backlog past 100 MiB; a bounded one holds
  // 256 of them and the line being read.
  constexpr long growth_bound_kib = 32 * 1024;
  constexpr int total = 500'000;
  // The desktop thread may still be writing when the tunnel has gone: its write must fail, not
  // end the test. The disposition comes back only after that thread is joined.
  struct IgnoreSigpipe {
    struct sigaction previous {};
    IgnoreSigpipe() {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ignore, &previous);
    }
    ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &previous, nullptr); }
  } ignore_sigpipe;

  TempDir dir;
  auto child = greeted(dir.path());
  long before = memory_kib(child->pid(), "VmRSS");
  ASSERT_GT(before, 0);
  std::atomic<long long> sent{0};
  std::atomic<bool> all_sent{false};
  std::thread desktop([&] {
    std::string batch;
    for (int id = 2; id < total + 2; ++id) {
      batch += R"({"id":)" + std::to_string(id) +
               R"(,"cmd":"net.status","args":{}})"
               "\n";
      if (batch.size() < 65536) continue;
      if (!child->send(batch)) return;
      sent += static_cast<long long>(batch.size());
      batch.clear();
    }
    if (child->send(batch)) all_sent = true;
  });
  struct Join {
    std::thread& thread;
    Child& child;
    ~Join() {
      ::kill(child.pid(), SIGKILL);
      thread.join();
    }
  } join{desktop, *child};

  // Until the desktop's writes stop moving for two seconds.
  long long last = -1;
  int quiet = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 120s;
       quiet < 10 && !all_sent && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(200ms);
    long long now = sent;
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  EXPECT_FALSE(all_sent) << "every request was read while none was answered";
  EXPECT_LT(sent.load(), 10'000'000) << "the tunnel went on reading";
  long peak = memory_kib(child->pid(), "VmHWM");
  EXPECT_LT(peak - before, growth_bound_kib) << "from " << before << " KiB to " << peak << " KiB";

  ::kill(child->pid(), SIGTERM);
  EXPECT_EQ(child->wait(60s), 0);
  std::string log = logged(dir.path(), *child);
  EXPECT_NE(log.find("encerramento excedeu o prazo"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("cmd":"net.status")"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir.path() / "pid"));
}

}  // namespace
}  // namespace quenda::tunnel::testing
