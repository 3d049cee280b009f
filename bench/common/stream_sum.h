// A checksum of a byte stream that costs a fraction of moving the bytes, so benchmarks can check
// what arrived without the check weighing on what they measure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench {

// Mixes whole 64-bit words in four independent lanes, so it costs a fraction of what the
// transfer does; bytes of a word split across reads wait in `partial`, which keeps the value
// independent of how the stream was cut.
struct Sum {
  std::array<std::uint64_t, 4> lanes{};
  std::uint64_t bytes = 0;
  std::uint64_t partial = 0;

  void add(const char* data, std::size_t size) {
    std::size_t i = 0;
    for (; i < size && bytes % 32 != 0; ++i) take_byte(data[i]);
    for (; i + 32 <= size; i += 32) {
      std::uint64_t words[4];
      std::memcpy(words, data + i, 32);
      for (int lane = 0; lane < 4; ++lane) mix(lane, words[lane]);
      bytes += 32;
    }
    for (; i < size; ++i) take_byte(data[i]);
  }

  bool operator==(const Sum& other) const {
    return lanes == other.lanes && bytes == other.bytes && partial == other.partial;
  }

 private:
  void mix(int lane, std::uint64_t word) {
    lanes[lane] = (lanes[lane] ^ word) * 0x9e3779b97f4a7c15ull;
  }
  void take_byte(char byte) {
    partial |= std::uint64_t{static_cast<unsigned char>(byte)} << (8 * (bytes % 8));
    ++bytes;
    if (bytes % 8 == 0) {
      mix(static_cast<int>((bytes / 8 - 1) % 4), partial);
      partial = 0;
    }
  }
};

}  // namespace bench
