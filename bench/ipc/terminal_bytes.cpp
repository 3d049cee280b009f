/*
 * Builds a repeatable byte stream by chaining random session scenes. terminal_bytes writes a
 * prompt and then one of four scenes, again and again until the requested size is reached, and
 * cuts off the excess. One Rng and one Writer pass through every scene, so adding or removing a
 * draw changes the output that follows it.
 */
#include "terminal_bytes.h"

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

namespace bench {

namespace {

// xorshift64*: fast, and the same sequence on every machine.
class Rng {
 public:
  // The seed must not be zero: shifts and xors would keep the state at zero forever.
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 2685821657736338717ull;
  }
  // Takes the top 31 bits, then the remainder, giving 0 to n - 1; n must not be zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>((next() >> 33) % n); }

 private:
  std::uint64_t state_;
};

constexpr std::array<std::string_view, 12> kWords = {
    "src", "build", "main.cpp", "README.md", "node_modules", "terminal", "Configuração", "ficheiros",
    "página", "Ligação", "tests", "release"};
constexpr std::array<std::string_view, 6> kColours = {"\x1b[01;34m", "\x1b[01;32m", "\x1b[00;36m",
                                                       "\x1b[01;31m", "\x1b[38;5;208m", "\x1b[1;4;35m"};
constexpr std::array<std::string_view, 6> kCommands = {"ls -la", "git status", "make -j8", "npm run build",
                                                        "cat notas.txt", "tail -f app.log"};

class Writer {
 public:
  explicit Writer(std::size_t size) { out_.reserve(size + 512); }

  void add(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }
  // Text beyond 255 bytes is cut: snprintf returns the full length, so the min keeps the view
  // inside the buffer and leaves out the terminating null.
  void addf(const char* format, auto... values) {
    char line[256];
    const int n = std::snprintf(line, sizeof line, format, values...);
    if (n > 0) add(std::string_view(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1)));
  }
  std::size_t size() const { return out_.size(); }
  std::vector<std::uint8_t> take(std::size_t size) {
    out_.resize(size);
    return std::move(out_);
  }

 private:
  std::vector<std::uint8_t> out_;
};

void prompt(Writer& w, Rng& rng) {
  w.add("\x1b[01;32mana@quenda\x1b[00m:\x1b[01;34m~/");
  w.add(kWords[rng.below(kWords.size())]);
  w.add("\x1b[00m$ ");
  w.add(kCommands[rng.below(kCommands.size())]);
  w.add("\r\n");
}

void listing(Writer& w, Rng& rng) {
  const int lines = 3 + static_cast<int>(rng.below(20));
  for (int i = 0; i < lines; ++i) {
    w.addf("-rw-r--r-- 1 ana ana %8u dez %2u %02u:%02u ", static_cast<unsigned>(rng.below(9999999)),
           static_cast<unsigned>(1 + rng.below(31)), static_cast<unsigned>(rng.below(24)),
           static_cast<unsigned>(rng.below(60)));
    w.add(kColours[rng.below(kColours.size())]);
    w.add(kWords[rng.below(kWords.size())]);
    w.add("\x1b[0m\r\n");
  }
}

void build_log(Writer& w, Rng& rng) {
  const int lines = 5 + static_cast<int>(rng.below(40));
  for (int i = 0; i < lines; ++i) {
    // The words are views, while %s needs null-terminated text; the temporary strings last until
    // addf returns.
    w.addf("[%3u%%] \x1b[32mBuilding CXX object %s/CMakeFiles/%s.dir/%s.o\x1b[0m\r\n",
           static_cast<unsigned>(rng.below(101)), std::string(kWords[rng.below(kWords.size())]).c_str(),
           std::string(kWords[rng.below(kWords.size())]).c_str(), std::string(kWords[rng.below(kWords.size())]).c_str());
    if (rng.below(9) == 0) {
      w.addf("\x1b[1m%s:%u:%u: \x1b[35mwarning:\x1b[0m unused variable ‘%s’ [-Wunused]\r\n",
             std::string(kWords[rng.below(kWords.size())]).c_str(), static_cast<unsigned>(rng.below(900)),
             static_cast<unsigned>(rng.below(80)), std::string(kWords[rng.below(kWords.size())]).c_str());
    }
  }
}

void progress(Writer& w, Rng& rng) {
  const int steps = 10 + static_cast<int>(rng.below(30));
  for (int i = 0; i <= steps; ++i) {
    // Both figures round down: with 12 steps, i = 5 gives 150 / 12 = 12 filled cells and 500 / 12
    // = 41%. The loop includes i == steps, so the bar ends full at 100%.
    const int done = i * 30 / steps;
    w.add("\r\x1b[2K");
    w.addf("A transferir %3d%% [", i * 100 / steps);
    for (int k = 0; k < 30; ++k) w.add(k < done ? "█" : "░");
    w.addf("] %u.%u MB/s", static_cast<unsigned>(rng.below(90)), static_cast<unsigned>(rng.below(10)));
  }
  w.add("\r\n");
}

void screen_update(Writer& w, Rng& rng) {
  // Hides the cursor and moves it home. Rows are then placed by absolute position, so no line
  // feeds are needed, and the cursor is shown again at the end.
  w.add("\x1b[?25l\x1b[H");
  const int rows = 4 + static_cast<int>(rng.below(20));
  for (int r = 1; r <= rows; ++r) {
    w.addf("\x1b[%d;1H\x1b[K", r);
    w.add(r == 1 ? "\x1b[7m" : "");
    w.addf(" %5u ana  20   0 %7uk %6uk S %4.1f  ", static_cast<unsigned>(rng.below(65535)),
           static_cast<unsigned>(rng.below(9999999)), static_cast<unsigned>(rng.below(999999)),
           static_cast<double>(rng.below(1000)) / 10.0);
    w.add(kWords[rng.below(kWords.size())]);
    w.add("\x1b[0m");
  }
  w.add("\x1b[?25h");
}

}  // namespace

std::vector<std::uint8_t> terminal_bytes(std::size_t size) {
  Writer w(size);
  Rng rng(0x5175656e6461ull);
  while (w.size() < size) {
    prompt(w, rng);
    switch (rng.below(4)) {
      case 0: listing(w, rng); break;
      case 1: build_log(w, rng); break;
      case 2: progress(w, rng); break;
      default: screen_update(w, rng); break;
    }
  }
  // The loop can overshoot by most of a scene; the cut falls at an exact byte count, possibly
  // inside an escape sequence or a UTF-8 character.
  return w.take(size);
}

// The xor comes before the multiply, which wraps modulo 2^32. Hashing part by part gives the same
// value as hashing the whole, and empty input returns hash unchanged.
std::uint32_t fnv1a(std::span<const std::uint8_t> bytes, std::uint32_t hash) {
  for (std::uint8_t b : bytes) hash = (hash ^ b) * 16777619u;
  return hash;
}

}  // namespace bench
