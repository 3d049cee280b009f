// The announcer on a real link: two network namespaces joined by a veth pair the test makes.
// The desktop side runs the announcer in this process (its threads enter the desktop
// namespace); the neighbour side captures what arrives, sends questions, and runs
// python-zeroconf as an independent browser.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "async/pool.h"
#include "identity/identity.h"
#include "mdns/announcer.h"
#include "mdns/dns.h"
#include "mdns/expected.h"
#include "mdns/multicast.h"

#ifndef QUENDA_MDNS_BROWSE_SCRIPT
#error "QUENDA_MDNS_BROWSE_SCRIPT names the zeroconf browser"
#endif

namespace quenda::tunnel::mdns {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t direct_port = 4740;
// Only a guard against a broken build hanging the suite; nothing is timed against it.
constexpr int guard_ms = 30000;

int shell(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Both namespaces, the link between them and the desktop namespace entered by this process.
struct Link {
  std::string desktop_ns, neighbour_ns;
  int home = -1, desktop = -1, neighbour = -1;  // namespace descriptors
  std::string skip;                             // why the link could not be made

  Link() {
    auto tag = std::to_string(::getpid());
    desktop_ns = "qmdns-d-" + tag;
    neighbour_ns = "qmdns-n-" + tag;
    if (shell("ip netns add " + desktop_ns) != 0) {
      skip = "skipped: creating network namespaces needs CAP_SYS_ADMIN (ip netns add failed)";
      return;
    }
    shell("ip netns add " + neighbour_ns);
    std::string d = "ip -n " + desktop_ns + " ";
    std::string n = "ip -n " + neighbour_ns + " ";
    std::string dx = "ip netns exec " + desktop_ns + " ";
    std::string nx = "ip netns exec " + neighbour_ns + " ";
    bool ok = true;
    for (const auto& ns : {dx, nx}) {
      // Addresses usable at once; a querier routed here from afar still reaches the socket.
      ok = ok && shell(ns + "sysctl -w net.ipv6.conf.default.accept_dad=0") == 0 &&
           shell(ns + "sysctl -w net.ipv4.conf.default.rp_filter=0") == 0 &&
           shell(ns + "sysctl -w net.ipv4.conf.all.rp_filter=0") == 0;
    }
    ok = ok && shell(d + "link add qmd0 type veth peer name qmd1 netns " + neighbour_ns) == 0 &&
         shell(d + "addr add 10.77.0.1/24 dev qmd0") == 0 &&
         shell(d + "addr add fd77::1/64 dev qmd0 nodad") == 0 &&
         shell(n + "addr add 10.77.0.2/24 dev qmd1") == 0 &&
         shell(n + "addr add fd77::2/64 dev qmd1 nodad") == 0 &&
         shell(n + "addr add 203.0.113.5/32 dev qmd1") == 0 && shell(d + "link set lo up") == 0 &&
         shell(n + "link set lo up") == 0 && shell(d + "link set qmd0 up") == 0 &&
         shell(n + "link set qmd1 up") == 0 && shell(n + "route add 224.0.0.0/4 dev qmd1") == 0 &&
         shell(d + "route add 203.0.113.0/24 dev qmd0") == 0;
    home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    desktop = ::open(("/run/netns/" + desktop_ns).c_str(), O_RDONLY | O_CLOEXEC);
    neighbour = ::open(("/run/netns/" + neighbour_ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (!ok || home < 0 || desktop < 0 || neighbour < 0 || ::setns(desktop, CLONE_NEWNET) != 0) {
      skip = "skipped: the veth link between the namespaces could not be set up";
    }
  }
  ~Link() {
    if (home >= 0) ::setns(home, CLONE_NEWNET);
    for (int fd : {home, desktop, neighbour}) {
      if (fd >= 0) ::close(fd);
    }
    shell("ip netns del " + desktop_ns);
    shell("ip netns del " + neighbour_ns);
  }

  // Runs `make` with this thread in the neighbour namespace: sockets keep the namespace they
  // were made in.
  template <typename Make>
  auto in_neighbour(Make make) {
    ::setns(neighbour, CLONE_NEWNET);
    auto made = make();
    ::setns(desktop, CLONE_NEWNET);
    return made;
  }
  int desktop_ip(const std::string& args) { return shell("ip -n " + desktop_ns + " " + args); }
};

Link* link_ = nullptr;

struct Datagram {
  Bytes bytes;
  address source;
  std::chrono::steady_clock::time_point at;
};

// What the neighbour receives on port 5353 over one family: only the desktop's datagrams, so
// the neighbour's own questions (looped back) are not counted.
class Capture {
 public:
  Capture(int family, unsigned interface) : family_(family) {
    fd_ = open_multicast(family);
    join_group(fd_.get(), family, interface);
  }
  std::optional<Datagram> next(int limit_ms = guard_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    std::array<std::uint8_t, 9000> buffer;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      if (left < 0) return std::nullopt;
      pollfd wait{fd_.get(), POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(left)) <= 0) continue;
      auto received = receive_from(fd_.get(), buffer);
      if (!received) continue;
      if (!from_desktop(received->source)) continue;
      return Datagram{Bytes(buffer.begin(), buffer.begin() + static_cast<long>(received->size)),
                      received->source, std::chrono::steady_clock::now()};
    }
  }

 private:
  bool from_desktop(const address& source) {
    if (family_ == AF_INET)
      return source.to_string().rfind("10.77.0.2", 0) != 0 && source != make_address("203.0.113.5");
    // The desktop sends from its link-local address; ours is told apart by the interface id
    // the kernel gave the neighbour's end, which differs.
    return own_v6_.count(source.to_string()) == 0;
  }

 public:
  std::set<std::string> own_v6_;

 private:
  int family_;
  UniqueFd fd_;
};

std::array<std::uint8_t, 32> desktop_key() {
  std::array<std::uint8_t, 32> seed;
  seed.fill(42);
  return identity::public_key_of(seed);
}

std::set<std::string> addresses_in(const Bytes& bytes) {
  std::set<std::string> out;
  for (const auto& record : parse(bytes).answers) {
    if (record.type == 1 && record.data.size() == 4) {
      std::array<std::uint8_t, 4> raw;
      std::copy(record.data.begin(), record.data.end(), raw.begin());
      out.insert(boost::asio::ip::address_v4(raw).to_string());
    } else if (record.type == 28 && record.data.size() == 16) {
      std::array<std::uint8_t, 16> raw;
      std::copy(record.data.begin(), record.data.end(), raw.begin());
      out.insert(boost::asio::ip::address_v6(raw).to_string());
    }
  }
  return out;
}

bool is_goodbye(const Bytes& bytes) {
  auto message = parse(bytes);
  return !message.answers.empty() && std::all_of(message.answers.begin(), message.answers.end(),
                                                 [](const Record& r) { return r.ttl == 0; });
}

class Lan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { link_ = new Link(); }
  static void TearDownTestSuite() {
    delete link_;
    link_ = nullptr;
  }

  void SetUp() override {
    if (!link_->skip.empty()) GTEST_SKIP() << link_->skip;
    unsigned neighbour_if = link_->in_neighbour([] { return ::if_nametoindex("qmd1"); });
    v4_ = link_->in_neighbour([&] { return std::make_unique<Capture>(AF_INET, neighbour_if); });
    v6_ = link_->in_neighbour([&] { return std::make_unique<Capture>(AF_INET6, neighbour_if); });
    // The neighbour's own IPv6 addresses, so its looped-back questions are left out.
    v6_->own_v6_ = link_->in_neighbour([] {
      std::set<std::string> own;
      for (const auto& system : non_loopback_interfaces()) {
        for (const auto& prefix : system.prefixes) {
          if (prefix.address.is_v6()) {
            own.insert(boost::asio::ip::address_v6(prefix.address.to_v6().to_bytes()).to_string());
          }
        }
      }
      return own;
    });
    pool_ = std::make_unique<async::Pool>(2);  // its threads start in the desktop namespace
  }

  std::unique_ptr<Announcer> start(InterfaceLister interfaces = {}) {
    auto key = desktop_key();
    Options options;
    options.interfaces = std::move(interfaces);
    options.executor = pool_->executor();
    options.public_key.assign(key.begin(), key.end());
    options.port = direct_port;
    options.log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    };
    return Announcer::start(std::move(options));
  }
  void close(Announcer& announcer) { async::run_and_wait(pool_->executor(), announcer.close()); }
  void refresh(Announcer& announcer) {
    async::run_and_wait(pool_->executor(), announcer.refresh());
  }
  Bytes expected(const std::vector<address>& addresses, bool goodbye) {
    auto key = desktop_key();
    return testing::expected_announcement(identity::fingerprint(key),
                                          identity::derive_id(identity::Role::desktop, key),
                                          direct_port, addresses, goodbye);
  }

  std::unique_ptr<Capture> v4_, v6_;
  std::unique_ptr<async::Pool> pool_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(Lan, announces_twice_on_each_family_then_says_goodbye_byte_for_byte) {
  auto announcer = start();
  auto announced = expected({make_address("10.77.0.1"), make_address("fd77::1")}, false);
  auto goodbye = expected({make_address("10.77.0.1"), make_address("fd77::1")}, true);
  for (auto* capture : {v4_.get(), v6_.get()}) {
    auto first = capture->next();
    auto second = capture->next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->bytes, announced);
    EXPECT_EQ(second->bytes, announced);
    EXPECT_GT(second->at, first->at);
  }
  close(*announcer);
  for (auto* capture : {v4_.get(), v6_.get()}) {
    auto last = capture->next();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->bytes, goodbye);
  }
  close(*announcer);  // a second close sends nothing and fails nothing
  EXPECT_THROW(refresh(*announcer), Error);
  std::lock_guard lock(log_mutex_);
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_.front().find("mdns: announcing quenda-"), std::string::npos) << log_.front();
  EXPECT_NE(log_.front().find("on port 4740 over qmd0"), std::string::npos) << log_.front();
}

TEST_F(Lan, refresh_sends_nothing_unchanged_and_announces_a_new_address_without_goodbye) {
  auto announcer = start();
  ASSERT_TRUE(v4_->next() && v4_->next());
  refresh(*announcer);  // nothing changed
  ASSERT_EQ(link_->desktop_ip("addr add 10.77.1.1/24 dev qmd0"), 0);
  refresh(*announcer);
  // Had the first refresh sent anything, it would come first and lack the new address.
  for (int i = 0; i < 2; ++i) {
    auto next = v4_->next();
    ASSERT_TRUE(next);
    EXPECT_FALSE(is_goodbye(next->bytes)) << "announcement " << i;
    EXPECT_EQ(addresses_in(next->bytes),
              (std::set<std::string>{"10.77.0.1", "10.77.1.1", "fd77::1"}))
        << "announcement " << i;
  }
  close(*announcer);
  auto last = v4_->next();
  ASSERT_TRUE(last);
  EXPECT_TRUE(is_goodbye(last->bytes));
  link_->desktop_ip("addr del 10.77.1.1/24 dev qmd0");
}

TEST_F(Lan, announces_shared_address_space_and_never_link_local) {
  ASSERT_EQ(link_->desktop_ip("addr add 100.64.0.7/10 dev qmd0"), 0);
  ASSERT_EQ(link_->desktop_ip("addr add 169.254.3.4/16 dev qmd0"), 0);
  auto announcer = start();
  auto first = v4_->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(addresses_in(first->bytes),
            (std::set<std::string>{"10.77.0.1", "100.64.0.7", "fd77::1"}));
  close(*announcer);
  link_->desktop_ip("addr del 100.64.0.7/10 dev qmd0");
  link_->desktop_ip("addr del 169.254.3.4/16 dev qmd0");
}

TEST_F(Lan, without_a_usable_interface_starts_silently_and_a_refresh_announces) {
  Options zero;
  zero.executor = pool_->executor();
  auto key = desktop_key();
  zero.public_key.assign(key.begin(), key.end());
  try {
    Announcer::start(zero);
    ADD_FAILURE() << "port 0 started";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "mdns: listener port is required");
  }

  // The link's addresses stay; only what the announcer is shown changes, as when the only
  // address was public.
  std::atomic<bool> shown{false};
  auto announcer = start([&shown] {
    if (shown) return non_loopback_interfaces();
    auto public_only = non_loopback_interfaces();
    for (auto& system : public_only) system.prefixes = {{make_address("198.51.100.7"), 24}};
    return public_only;
  });
  {
    std::lock_guard lock(log_mutex_);
    EXPECT_EQ(log_, std::vector<std::string>{"mdns: no local network interface to announce on"});
  }
  refresh(*announcer);  // still nothing, and not logged again
  shown = true;
  refresh(*announcer);
  // Had anything gone out before, it would come first and carry other records.
  auto first = v4_->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, expected({make_address("10.77.0.1"), make_address("fd77::1")}, false));
  {
    std::lock_guard lock(log_mutex_);
    EXPECT_EQ(log_.size(), 2u);
  }
  close(*announcer);
}

// Sends one question from `from` (port 5353) to the IPv4 group out of the neighbour's link.
void ask(const char* from, const std::string& name, Type type) {
  link_->in_neighbour([&] {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(mdns_port);
    ::inet_pton(AF_INET, from, &bound.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0) << from;
    Packer query(0, 0);
    query.question(name, type, class_in);
    // A plain send keeps the bound source address (an IP_PKTINFO without one would let the
    // route choose it).
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(::if_nametoindex("qmd1"));
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(mdns_port);
    ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    const auto& bytes = query.bytes();
    EXPECT_EQ(::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&group),
                       sizeof group),
              static_cast<ssize_t>(bytes.size()))
        << from;
    return 0;
  });
}

TEST_F(Lan, answers_only_questions_from_its_own_link) {
  auto announcer = start();
  ASSERT_TRUE(v4_->next() && v4_->next());
  auto key = desktop_key();
  std::string instance = "quenda-" + identity::fingerprint(key) + "._quenda._udp.local.";
  ask("203.0.113.5", instance, Type::txt);  // routed to the link from elsewhere
  ask("10.77.0.2", instance, Type::srv);
  // Questions are handled in arrival order, so an answer to the first would come first.
  auto reply = v4_->next();
  ASSERT_TRUE(reply);
  auto message = parse(reply->bytes);
  ASSERT_EQ(message.answers.size(), 1u);
  EXPECT_EQ(message.answers[0].type, static_cast<std::uint16_t>(Type::srv));
  EXPECT_EQ(message.answers[0].port, direct_port);
  close(*announcer);
}

// Runs a program with its output read through a pipe; ended by its pid when still running.
struct Child {
  pid_t pid = -1;
  int output = -1;
  ~Child() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (output >= 0) ::close(output);
  }
  std::string read_all() {
    std::string out;
    char buffer[4096];
    for (;;) {
      pollfd wait{output, POLLIN, 0};
      if (::poll(&wait, 1, 120000) <= 0) break;  // guard only
      ssize_t got = ::read(output, buffer, sizeof buffer);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    return out;
  }
};

TEST_F(Lan, python_zeroconf_on_the_neighbour_finds_and_resolves_the_service) {
  if (shell("/usr/bin/python3 -c 'import zeroconf'") != 0) {
    GTEST_SKIP() << "skipped: python3-zeroconf is not installed";
  }
  auto announcer = start();
  // Browsing starts after both announcements, so what it learns comes from our answers.
  ASSERT_TRUE(v4_->next() && v4_->next());
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  Child browser;
  browser.output = pipe_fds[0];
  browser.pid = ::fork();
  if (browser.pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::execlp("ip", "ip", "netns", "exec", link_->neighbour_ns.c_str(), "/usr/bin/python3",
             QUENDA_MDNS_BROWSE_SCRIPT, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  auto text = browser.read_all();
  auto line = text.substr(0, text.find('\n'));
  auto found = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(found.is_object()) << text;
  auto key = desktop_key();
  auto fingerprint = identity::fingerprint(key);
  EXPECT_EQ(found["name"], "quenda-" + fingerprint + "._quenda._udp.local.") << line;
  EXPECT_EQ(found["server"], "quenda-" + fingerprint + ".local.") << line;
  EXPECT_EQ(found["port"], direct_port) << line;
  EXPECT_EQ(found["properties"],
            (nlohmann::json{{"v", "1"},
                            {"id", identity::derive_id(identity::Role::desktop, key)},
                            {"fp", fingerprint}}))
      << line;
  EXPECT_EQ(found["addresses"], (nlohmann::json{"10.77.0.1", "fd77::1"})) << line;
  close(*announcer);
}

// Another responder on the desktop holds port 5353 first; ours shares it and still answers.
TEST_F(Lan, shares_the_port_with_avahi_and_still_answers) {
  if (::access("/usr/sbin/avahi-daemon", X_OK) != 0) {
    GTEST_SKIP() << "skipped: avahi-daemon is not installed";
  }
  char folder[] = "/tmp/qmdns-avahi-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  std::string config = std::string(folder) + "/avahi-daemon.conf";
  {
    std::ofstream out(config);
    out << "[server]\nhost-name=qmdns-avahi\nuse-ipv4=yes\nuse-ipv6=yes\nenable-dbus=no\n"
           "allow-interfaces=qmd0\n[publish]\npublish-hinfo=no\npublish-workstation=no\n";
  }
  // Its own mount namespace gives it a private run folder, so no other avahi on the host is
  // seen or disturbed; no D-Bus, no privileges dropped, no chroot.
  std::string script =
      "mkdir -p /run/avahi-daemon && mount -t tmpfs none /run/avahi-daemon && "
      "exec avahi-daemon -f " +
      config + " --no-drop-root --no-chroot --no-rlimits";
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  Child avahi;
  avahi.output = pipe_fds[0];
  avahi.pid = ::fork();
  if (avahi.pid == 0) {
    ::dup2(pipe_fds[1], 2);
    ::execlp("ip", "ip", "netns", "exec", link_->desktop_ns.c_str(), "unshare", "-m", "sh", "-c",
             script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string log;
  char buffer[1024];
  while (log.find("Server startup complete") == std::string::npos) {
    pollfd wait{avahi.output, POLLIN, 0};
    ASSERT_GT(::poll(&wait, 1, guard_ms), 0) << log;
    ssize_t got = ::read(avahi.output, buffer, sizeof buffer);
    ASSERT_GT(got, 0) << log;
    log.append(buffer, static_cast<std::size_t>(got));
  }

  auto announcer = start();
  auto key = desktop_key();
  std::string instance = "quenda-" + identity::fingerprint(key) + "._quenda._udp.local.";
  ask("10.77.0.2", instance, Type::srv);
  // Avahi's own announcements come from the same address; ours is the SRV answer alone.
  bool answered = false;
  while (!answered) {
    auto next = v4_->next();
    ASSERT_TRUE(next) << "no answer while avahi holds the port";
    auto message = parse(next->bytes);
    answered = message.answers.size() == 1 && message.answers[0].type == 33 &&
               same_name(message.answers[0].name, instance) &&
               message.answers[0].port == direct_port;
  }
  close(*announcer);
  ::kill(avahi.pid, SIGTERM);
  ::waitpid(avahi.pid, nullptr, 0);
  avahi.pid = -1;
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quenda::tunnel::mdns
