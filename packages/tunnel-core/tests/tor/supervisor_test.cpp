// The supervisor with Debian's real tor, offline: before any test runs, this program moves into a
// network namespace of its own with only the loopback interface up, so Tor can start, take our
// onion service and begin bootstrapping, but reaches nobody. Tor is started once for the program.
#include "tor/supervisor.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "async/pool.h"
#include "support.h"

namespace quenda::tunnel::tor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::error_of;
using tunnel::testing::eventually;
using tunnel::testing::mode_of;
using tunnel::testing::read_file;
using tunnel::testing::TempDir;
using tunnel::testing::write_file;

// Why the offline namespace is missing, or empty once it is ready. It starts out filled, so the
// real tor test is skipped unless SetUp has succeeded.
std::string offline_failure = "not set up";

bool loopback_up() {
  // The socket only gives the ioctl calls something to work on; nothing is sent through it.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  // The request was zeroed and the last byte of the name is left alone, so the name stays
  // terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first because SIOCSIFFLAGS replaces the whole set; IFF_UP is then added to
  // what was there.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  // Skipped if the read failed, so flags that were never filled in are not written back.
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// Google Test runs SetUp before the first test. A failure here is only recorded, so the tests that
// need no real tor still run.
class OfflineNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    // This moves only the calling thread, but threads and processes it starts afterwards inherit
    // the namespace, so it has to come before a test makes its pool. It needs privileges an
    // ordinary user often lacks. The new namespace has its own lo, which is down at first.
    if (::unshare(CLONE_NEWNET) != 0) {
      offline_failure = std::string("cannot make a network namespace: ") + std::strerror(errno);
    } else if (!loopback_up()) {
      offline_failure = std::string("cannot bring up lo in the new network namespace: ") +
                        std::strerror(errno);
    } else {
      offline_failure.clear();
    }
  }
};
// Initialising this variable is what registers the environment, before main runs the tests. Google
// Test owns the object and deletes it.
const auto* offline = ::testing::AddGlobalTestEnvironment(new OfflineNamespace);

// The first executable `tor` in these folders, or an empty string if there is none; PATH is not
// consulted.
std::string find_tor() {
  for (const char* folder : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    fs::path candidate = fs::path(folder) / "tor";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The processes whose command line names `needle`.
std::vector<int> processes_naming(const std::string& needle) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // /proc also holds entries that are not processes; the names made of digits alone are process
    // ids.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string command_line = read_file(entry.path() / "cmdline");
    // A plain substring search, so the needle must be unique to the process sought; the callers
    // pass a path inside a temporary folder.
    if (command_line.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(Supervisor, real_tor_offline_takes_our_onion_service_and_stops_cleanly) {
  if (!offline_failure.empty()) GTEST_SKIP() << "real tor test skipped: " << offline_failure;
  std::string tor = find_tor();
  if (tor.empty()) GTEST_SKIP() << "real tor test skipped: tor is not installed";

  // Locals are destroyed in reverse order, so the folder, and the mutex, phases and output that
  // the callbacks refer to, outlive the pool and the supervisor.
  TempDir dir;
  fs::path state = dir.path() / "tor";
  // Guards `phases` and `output`, which the callbacks fill while the test thread reads.
  std::mutex mutex;
  std::vector<std::string> phases;
  std::string output;
  SupervisorConfig config;
  config.executable = tor;
  config.dir = state;
  config.shutdown_grace = 20s;  // an upper bound only: Tor exits at once on SHUTDOWN
  config.output = [&](std::string_view bytes) {
    std::lock_guard lock(mutex);
    output += bytes;
  };
  config.on_state = [&](const State& s) {
    std::lock_guard lock(mutex);
    // Repeated reports of one phase are merged, so the list shows the changes of phase and not
    // each progress report.
    if (phases.empty() || phases.back() != s.phase) phases.push_back(s.phase);
  };
  async::Pool pool(3);
  auto supervisor = Supervisor::start(pool.executor(), config);
  State initial = supervisor->state();
  EXPECT_EQ(initial.phase, "starting");
  // 56 characters of service id and 6 of `.onion`.
  EXPECT_EQ(initial.address.size(), 56u + 6u);
  EXPECT_GT(supervisor->port(), 0);

  // Tor may take long on a loaded machine; the limit only stops a broken build from hanging.
  // Waits for the report, which comes after the state changed.
  auto reported = [&](const std::string& phase) {
    // Takes the mutex itself, so it must not be called with the mutex held: std::mutex is not
    // recursive.
    std::lock_guard lock(mutex);
    return std::find(phases.begin(), phases.end(), phase) != phases.end();
  };
  ASSERT_TRUE(eventually([&] { return reported("bootstrapping"); }, 120s))
      << "phase " << supervisor->state().phase << ", error " << supervisor->state().error
      << "\noutput:\n" << output;
  State running = supervisor->state();
  // Tor answered with the address that our key stands for, so the service it took is ours.
  EXPECT_EQ(running.registered, running.address);
  EXPECT_EQ(running.restarts, 0);
  EXPECT_EQ(running.error, "");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(phases, (std::vector<std::string>{"starting", "bootstrapping"}));
  }

  // The configuration we wrote, private, with Tor's cookie beside its data.
  std::string torrc = read_file(state / "torrc");
  // The supervisor runs inside this program, so the owning process in the file is our own pid. The
  // two empty paths are the GeoIP files, whose options are then left out.
  EXPECT_EQ(torrc, render_torrc({state / "data", state / "control-port",
                                 state / "data" / "control_auth_cookie", {}, {}},
                                getpid()));
  EXPECT_EQ(mode_of(state / "torrc"), 0600u);
  EXPECT_EQ(read_file(state / "torrc-defaults"), "");
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(state / "data"), 0700u);
  EXPECT_TRUE(fs::exists(state / "data" / "control_auth_cookie"));
  // Finding exactly one process here shows that the search works, which gives the empty result
  // after close() its meaning.
  auto running_tor = processes_naming((state / "torrc").native());
  EXPECT_EQ(running_tor.size(), 1u);

  // run_and_wait blocks the test thread until close() has finished on the pool. An empty result
  // means that Tor ended without being killed.
  std::string result = async::run_and_wait(pool.executor(), supervisor->close());
  EXPECT_EQ(result, "");
  EXPECT_EQ(supervisor->last_exit(), "tor exited");  // exit status 0
  EXPECT_EQ(supervisor->state().phase, "stopped");
  EXPECT_EQ(supervisor->state().registered, "");
  EXPECT_TRUE(processes_naming((state / "torrc").native()).empty());
  // Closing again is allowed and gives the same result; the count below shows that it does not
  // report `stopped` a second time.
  EXPECT_EQ(async::run_and_wait(pool.executor(), supervisor->close()), "");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(phases.back(), "stopped");
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "stopped"), 1);
    // Tor's own log never shows the key it was handed.
    auto key = identity::load_or_create_onion_key(state / "onion.key");
    EXPECT_EQ(output.find(key.tor_blob()), std::string::npos);
  }
}

// A supervisor over the stand-in Tor of fake_tor.py, copied into a folder of its own with the
// mode it should play and the service id of the key.
class FakeTor {
 public:
  explicit FakeTor(const std::string& mode) {
    // __FILE__ is the path given when compiling, so the source folder must still be there when the
    // test runs.
    fs::copy_file(fs::path(__FILE__).parent_path() / "fake_tor.py", program());
    ::chmod(program().c_str(), 0700);
    write_file(dir_.path() / "mode", mode);
    auto key = identity::load_or_create_onion_key(state() / "onion.key");
    write_file(dir_.path() / "service-id", key.service_id());
  }
  fs::path program() const { return dir_.path() / "fake-tor"; }
  fs::path state() const { return dir_.path() / "state"; }
  // The number of launches so far, taken as the number of line ends in the `starts` file.
  std::size_t starts() const {
    std::string text = read_file(dir_.path() / "starts");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // The callback keeps `this`, so the FakeTor must outlive the supervisor; the tests declare it
  // first for that reason.
  SupervisorConfig config() {
    SupervisorConfig config;
    config.executable = program();
    config.dir = state();
    // Generous: a stand-in that exits on SHUTDOWN must never be killed on a loaded machine.
    config.shutdown_grace = 20s;
    // The first retry delay, short so that several restarts fit in a quick test.
    config.restart_min = 20ms;
    config.on_state = [this](const State& s) {
      std::lock_guard lock(mutex_);
      states_.push_back(s);
    };
    return config;
  }
  // Whether a report of `phase` has come; reports follow the changes of state().
  bool reported(const std::string& phase) {
    std::lock_guard lock(mutex_);
    return std::any_of(states_.begin(), states_.end(),
                       [&](const State& s) { return s.phase == phase; });
  }
  // Returns a copy made under the lock, so a caller can walk through it while more reports arrive.
  std::vector<State> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  TempDir dir_;
  std::mutex mutex_;
  std::vector<State> states_;
};

TEST(Supervisor, follows_bootstrap_and_publication_of_its_own_service) {
  FakeTor tor("normal");
  async::Pool pool(2);
  auto supervisor = Supervisor::start(pool.executor(), tor.config());
  // Waits for the report rather than the state, so that the list of reports read below already
  // reaches `published`.
  ASSERT_TRUE(eventually([&] { return tor.reported("published"); }, 60s))
      << supervisor->state().phase << " " << supervisor->state().error;
  State published = supervisor->state();
  EXPECT_TRUE(published.published);
  EXPECT_EQ(published.registered, published.address);
  // 50 after 80 leaves 80; another service's upload changes nothing.
  EXPECT_EQ(published.bootstrap, (Bootstrap{80, "a", "Eighty", ""}));
  std::vector<std::string> phases;
  for (const auto& s : tor.states()) {
    // Progress brings several reports in one phase; they are merged to leave only the order of
    // phases.
    if (phases.empty() || phases.back() != s.phase) phases.push_back(s.phase);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"starting", "bootstrapping", "published"}));
  EXPECT_EQ(async::run_and_wait(pool.executor(), supervisor->close()), "");
  EXPECT_EQ(supervisor->last_exit(), "tor exited");
  EXPECT_EQ(tor.starts(), 1u);
}

TEST(Supervisor, another_service_id_fails_for_good) {
  FakeTor tor("other-id");
  async::Pool pool(2);
  auto supervisor = Supervisor::start(pool.executor(), tor.config());
  ASSERT_TRUE(eventually([&] { return tor.reported("failed"); }, 60s))
      << supervisor->state().phase << " " << supervisor->state().error;
  State failed = supervisor->state();
  EXPECT_TRUE(failed.address_mismatch);
  EXPECT_EQ(failed.error, std::string(address_mismatch_text) + ": tor returned " +
                              std::string(56, 'a') + ".onion, key is " + failed.address);
  EXPECT_EQ(failed.registered, "");
  EXPECT_EQ(async::run_and_wait(pool.executor(), supervisor->close()), "");
  // One start in all: a mismatch is final and not retried like a crash, since the same key would
  // meet the same answer.
  EXPECT_EQ(tor.starts(), 1u);
}

TEST(Supervisor, a_tor_that_ignores_shutdown_is_killed) {
  FakeTor tor("ignore-shutdown");
  async::Pool pool(2);
  auto config = tor.config();
  // Cut from 20s, because this test has to sit through the whole grace period before the kill.
  config.shutdown_grace = 300ms;
  auto supervisor = Supervisor::start(pool.executor(), config);
  ASSERT_TRUE(eventually([&] { return tor.reported("published"); }, 60s))
      << supervisor->state().phase << " " << supervisor->state().error;
  EXPECT_EQ(async::run_and_wait(pool.executor(), supervisor->close()),
            "tor did not exit after SHUTDOWN and was killed");
  // Signal 9 is SIGKILL, which a process cannot catch or ignore.
  EXPECT_EQ(supervisor->last_exit(), "tor exited: signal 9");
  // The second close() repeats the first result, though there is no process left to kill.
  EXPECT_EQ(async::run_and_wait(pool.executor(), supervisor->close()),
            "tor did not exit after SHUTDOWN and was killed");
}

TEST(Supervisor, crashes_are_retried_with_growing_delays) {
  FakeTor tor("crash");
  async::Pool pool(2);
  auto supervisor = Supervisor::start(pool.executor(), tor.config());
  auto retries = [&] {
    std::vector<long> delays;
    for (const auto& s : tor.states()) {
      // The announced delays in milliseconds, taken from the reports and not measured, so a slow
      // machine does not change them.
      if (s.phase == "restarting") delays.push_back(static_cast<long>(s.retry_in.count()));
    }
    return delays;
  };
  ASSERT_TRUE(eventually([&] { return retries().size() >= 3; }, 60s));
  auto delays = retries();
  // Each delay doubles the one before, from restart_min: 20, 40, 80. Only the first three are
  // compared, because further crashes may have been reported by now.
  EXPECT_EQ(std::vector<long>(delays.begin(), delays.begin() + 3), (std::vector<long>{20, 40, 80}));
  State restarting;
  for (const auto& s : tor.states()) {
    // Overwritten on each match, so the last restart reported is the one checked.
    if (s.phase == "restarting") restarting = s;
  }
  EXPECT_NE(restarting.error.find("tor control connection closed"), std::string::npos)
      << restarting.error;
  EXPECT_EQ(async::run_and_wait(pool.executor(), supervisor->close()), "");
  EXPECT_EQ(supervisor->state().phase, "stopped");
  std::size_t starts = tor.starts();
  // Each of the three or more restart reports follows a launch that crashed, so there were at
  // least three launches. The exact number depends on when close() came.
  EXPECT_GE(starts, 3u);
}

TEST(Supervisor, control_port_lines_for_sockets_or_host_names_are_skipped) {
  FakeTor tor("bad-port");
  async::Pool pool(2);
  auto config = tor.config();
  // Short, because no usable line ever appears and the wait runs out in full; the error text
  // repeats this value.
  config.control_wait = 300ms;
  auto supervisor = Supervisor::start(pool.executor(), config);
  // The first restart and not the latest, so the answer stays the same while more attempts are
  // reported.
  auto first_restart = [&]() -> std::optional<State> {
    for (const auto& s : tor.states()) {
      if (s.phase == "restarting") return s;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return first_restart().has_value(); }, 60s));
  EXPECT_EQ(first_restart()->error, "tor did not open its control port within 300ms");
  EXPECT_EQ(async::run_and_wait(pool.executor(), supervisor->close()), "");
  // The stand-in waited to be killed: it was, through its own handle.
  EXPECT_EQ(supervisor->last_exit(), "tor exited: signal 9");
}

TEST(Supervisor, refuses_settings_before_anything_starts) {
  TempDir dir;
  async::Pool pool(1);
  std::string tor = find_tor();
  // Any executable regular file will do where tor is not installed: it is the relative folder that
  // is refused, before the program would be run.
  if (tor.empty()) tor = "/bin/sh";
  auto start = [&](std::string executable, fs::path folder) {
    SupervisorConfig config;
    config.executable = std::move(executable);
    config.dir = std::move(folder);
    Supervisor::start(pool.executor(), config);
  };
  EXPECT_EQ(error_of([&] { start("tor", dir.path()); }), "tor executable path must be absolute");
  EXPECT_EQ(error_of([&] { start("/nonexistent/tor", dir.path()); }),
            "tor executable: No such file or directory");
  // A directory can carry the execute bit too, so being executable is not enough.
  EXPECT_EQ(error_of([&] { start("/usr", dir.path()); }), "tor executable is not a regular file");
  EXPECT_EQ(error_of([&] { start(tor, "relative/tor"); }), "tor state directory must be absolute");
  // The refusal comes before the state folder is created, so nothing is left in the working
  // directory.
  EXPECT_FALSE(fs::exists("relative"));
}

TEST(Torrc, lists_our_options_and_refuses_bad_paths) {
  // The last two paths, for the GeoIP files, are empty, and the expected text has no line for
  // them.
  TorrcPaths paths{"/s/tor/data", "/s/tor/control-port", "/s/tor/data/control_auth_cookie", {}, {}};
  EXPECT_EQ(render_torrc(paths, 42),
            "# Generated by Quenda tunnel-core; local edits are overwritten.\n"
            "DataDirectory \"/s/tor/data\"\n"
            "DisableNetwork 1\n"
            "ControlPort auto\n"
            "ControlPortWriteToFile \"/s/tor/control-port\"\n"
            "CookieAuthentication 1\n"
            "CookieAuthFile \"/s/tor/data/control_auth_cookie\"\n"
            "__OwningControllerProcess 42\n"
            "Log notice stdout\n"
            "SocksPort 0\n"
            "HiddenServiceNonAnonymousMode 1\n"
            "HiddenServiceSingleHopMode 1\n");
  TorrcPaths with_geoip = paths;
  with_geoip.geoip = "/t/data/geoip";
  with_geoip.geoip6 = "/t/data/geo\"ip6";
  // The GeoIP lines come last, and the quote in the second path is written as `\"` so that it does
  // not end the quoted value.
  EXPECT_TRUE(render_torrc(with_geoip, 1).ends_with(
      "GeoIPFile \"/t/data/geoip\"\nGeoIPv6File \"/t/data/geo\\\"ip6\"\n"));

  struct Case {
    std::function<void(TorrcPaths&)> spoil;
    int owner;
    std::string failure;
  };
  // A line break in a path would start a new option, here `ControlPort 9051`. The bytes c2 85 are
  // the UTF-8 form of U+0085, a control character outside ASCII, so a check of bytes below 32
  // alone would miss it.
  const Case cases[] = {
      {[](TorrcPaths&) {}, 0, "torrc needs the owning controller pid"},
      {[](TorrcPaths& p) { p.data.clear(); }, 1, "torrc DataDirectory is required"},
      {[](TorrcPaths& p) { p.cookie = "data/cookie"; }, 1, "torrc CookieAuthFile must be absolute"},
      {[](TorrcPaths& p) { p.control_port = "/s/tor/a\nControlPort 9051"; }, 1,
       "torrc ControlPortWriteToFile: value contains a control character"},
      {[](TorrcPaths& p) { p.geoip = "/s/\xc2\x85"; }, 1,
       "torrc GeoIPFile: value contains a control character"},
  };
  for (const auto& c : cases) {
    // Each case spoils a fresh copy, so one fault does not carry over into the next.
    TorrcPaths spoilt = paths;
    c.spoil(spoilt);
    EXPECT_EQ(error_of([&] { render_torrc(spoilt, c.owner); }), c.failure);
  }
}

TEST(Process, libraries_beside_the_executable_come_first) {
  std::vector<std::string> environment{"HOME=/root", "LD_LIBRARY_PATH=/x", "PATH=/bin"};
  // The old entry is taken out and a new one added at the end, with the given folder ahead of the
  // former value, so /t/bin is searched before /x.
  EXPECT_EQ(environment_with_libraries(environment, "/t/bin"),
            (std::vector<std::string>{"HOME=/root", "PATH=/bin", "LD_LIBRARY_PATH=/t/bin:/x"}));
  // Two entries become one. The empty value adds nothing, not even a colon: the loader reads an
  // empty item in this list as the current directory.
  EXPECT_EQ(environment_with_libraries({"LD_LIBRARY_PATH=/a", "LD_LIBRARY_PATH="}, "/t/bin"),
            (std::vector<std::string>{"LD_LIBRARY_PATH=/t/bin:/a"}));
  EXPECT_EQ(environment_with_libraries({}, "/t/bin"),
            (std::vector<std::string>{"LD_LIBRARY_PATH=/t/bin"}));
}

TEST(Version, reads_the_banner_of_tor_and_refuses_other_programs) {
  async::Pool pool(2);
  // A failure inside tor_version comes out of run_and_wait as an exception, which error_of turns
  // into text below.
  auto version = [&](const std::string& path) {
    return async::run_and_wait(pool.executor(), tor_version(path));
  };
  std::string tor = find_tor();
  if (!tor.empty()) {
    EXPECT_TRUE(version(tor).starts_with("Tor version ")) << version(tor);
  }

  TempDir dir;
  fs::path other = dir.path() / "not-tor";
  // Exits with status 0, so it is the banner alone that gives this program away.
  write_file(other, "#!/bin/sh\necho hello\n");
  ::chmod(other.c_str(), 0700);
  fs::path failing = dir.path() / "failing";
  // The banner looks right but the exit status is 3; the status decides, and the output does not
  // save it.
  write_file(failing, "#!/bin/sh\necho 'Tor version 1'\nexit 3\n");
  ::chmod(failing.c_str(), 0700);
  EXPECT_EQ(error_of([&] { version(other); }), "tor --version printed an unexpected banner");
  EXPECT_EQ(error_of([&] { version(failing); }), "run tor --version: tor exited: exit status 3");
  // The same path rules and messages as for Supervisor::start.
  EXPECT_EQ(error_of([&] { version("tor"); }), "tor executable path must be absolute");
  EXPECT_EQ(error_of([&] { version(dir.path()); }), "tor executable is not a regular file");
}

}  // namespace
}  // namespace quenda::tunnel::tor
