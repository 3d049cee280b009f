// DNS messages as multicast DNS uses them: a packer that writes names with compression and a
// parser that reads any message a neighbour may send. The parser trusts nothing: every length is
// checked against the message, compression pointers must point backwards, and a name may follow
// only a bounded number of them.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::tunnel::mdns {

class DnsError : public std::runtime_error {
 public:
  explicit DnsError(const std::string& what) : std::runtime_error("mdns: " + what) {}
};

enum class Type : std::uint16_t { a = 1, ptr = 12, txt = 16, aaaa = 28, srv = 33, any = 255 };

inline constexpr std::uint16_t class_in = 1;
inline constexpr std::uint16_t cache_flush = 0x8000;         // top bit of a record's class
inline constexpr std::uint16_t unicast_response = 0x8000;    // top bit of a question's class
inline constexpr std::uint16_t flag_response = 0x8000;       // QR
inline constexpr std::uint16_t flag_authoritative = 0x0400;  // AA

inline constexpr std::size_t max_name_length = 255;  // wire form, with the root label
inline constexpr std::size_t max_label_length = 63;
inline constexpr int max_pointers = 16;  // per name; more is a loop or an attack

// Names are kept in dotted text form with the final dot ("host.local."), compared without regard
// to ASCII case. Labels holding a dot or a byte below 0x21 are refused by the packer.
bool same_name(std::string_view a, std::string_view b);

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  // with the unicast-response bit
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  // with the cache-flush bit
  std::uint32_t ttl = 0;
  // The data, with any name inside (PTR, SRV target) already decompressed into `target`.
  std::vector<std::uint8_t> data;
  std::string target;
  std::uint16_t port = 0;  // SRV
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
};

// Parses a whole message; trailing bytes after the last record are refused too. Throws DnsError
// naming what was wrong and where.
Message parse(std::span<const std::uint8_t> bytes);

// Writes one message. Names are compressed against every name written before them.
class Packer {
 public:
  Packer(std::uint16_t id, std::uint16_t flags);

  void question(std::string_view name, Type type, std::uint16_t klass);
  void ptr(std::string_view name, std::uint16_t klass, std::uint32_t ttl, std::string_view target);
  void srv(std::string_view name, std::uint16_t klass, std::uint32_t ttl, std::uint16_t port,
           std::string_view target);
  void txt(std::string_view name, std::uint16_t klass, std::uint32_t ttl,
           const std::vector<std::string>& strings);
  // `address` of 4 bytes (A) or 16 bytes (AAAA).
  void address(std::string_view name, std::uint16_t klass, std::uint32_t ttl,
               std::span<const std::uint8_t> address);

  // Records go to the answer section until this is called, then to the additional section.
  void begin_additionals() { section_ = 3; }

  std::uint16_t answer_count() const { return counts_[1]; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  void record_head(std::string_view name, Type type, std::uint16_t klass, std::uint32_t ttl);
  void name(std::string_view name);
  void u16(std::uint16_t value);
  void u32(std::uint32_t value);
  void data_length_at(std::size_t start);
  void count();

  std::vector<std::uint8_t> bytes_;
  std::map<std::string, std::uint16_t> offsets_;  // lower-cased name suffix → where it was written
  std::uint16_t counts_[4] = {};                  // questions, answers, authorities, additionals
  int section_ = 1;
};

}  // namespace quenda::tunnel::mdns
