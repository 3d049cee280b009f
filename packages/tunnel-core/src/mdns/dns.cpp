/*
 * Turns raw bytes into DNS messages and builds such bytes. Reader keeps a bounds-checked offset,
 * which parse moves from the header through the questions and the three record sections to the
 * last byte; malformed input throws DnsError, so a caller gets a whole message or none. Packer
 * goes the other way: it starts with a header of zero counts, takes questions before records and
 * updates the counts after each entry. It remembers where names were written so that later names
 * can point back at them.
 */
#include "mdns/dns.h"

#include <algorithm>
#include <cstdio>

namespace quenda::tunnel::mdns {

namespace {

// Folds ASCII letters only, whatever the locale; other bytes stay as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// The labels of a dotted name with its final dot; the root name "." has none.
std::vector<std::string_view> labels_of(std::string_view name) {
  if (name.empty() || name.back() != '.')
    throw DnsError("name without final dot: " + std::string(name));
  std::vector<std::string_view> labels;
  if (name == ".") return labels;
  std::size_t start = 0;
  while (start < name.size()) {
    // The final dot checked above means find succeeds for each label: "a.b." gives labels at 0 and
    // 2, and the loop ends with start at 4.
    auto end = name.find('.', start);
    auto label = name.substr(start, end - start);
    if (label.empty()) throw DnsError("empty label in name " + std::string(name));
    if (label.size() > max_label_length) throw DnsError("label longer than 63 bytes in name");
    for (char c : label) {
      // Compared as unsigned, since a char of 0x80 or above may be negative and would look like a
      // control byte. Refusing the backslash also means that escaped text from Reader::name cannot
      // be packed again.
      auto byte = static_cast<unsigned char>(c);
      if (byte < 0x21 || c == '\\') throw DnsError("unsupported byte in name");
    }
    labels.push_back(label);
    start = end + 1;
  }
  return labels;
}

// A cursor over bytes it does not own: the buffer must outlive the reader and the spans that
// take() returns. at_ never passes the end, and the subtraction in need() relies on that.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t offset() const { return at_; }
  std::size_t size() const { return bytes_.size(); }

  void need(std::size_t count, const char* what) const {
    if (count > bytes_.size() - at_) {
      throw DnsError(std::string(what) + " runs past the end of the message at offset " +
                     std::to_string(at_));
    }
  }
  std::uint8_t u8(const char* what) {
    need(1, what);
    return bytes_[at_++];
  }
  std::uint16_t u16(const char* what) {
    need(2, what);
    std::uint16_t value = static_cast<std::uint16_t>(bytes_[at_] << 8 | bytes_[at_ + 1]);
    at_ += 2;
    return value;
  }
  std::uint32_t u32(const char* what) {
    // The high half is read in its own statement because C++ does not fix which operand of | is
    // evaluated first.
    std::uint32_t high = u16(what);
    return high << 16 | u16(what);
  }
  std::span<const std::uint8_t> take(std::size_t count, const char* what) {
    need(count, what);
    auto out = bytes_.subspan(at_, count);
    at_ += count;
    return out;
  }

  // A name at the current offset, following compression pointers; the offset moves past the
  // name as written here (a pointer counts two bytes).
  std::string name() {
    std::string text;
    std::size_t wire_length = 1;  // the root label
    // The walk uses its own offset; at_ changes only once the root label is reached.
    std::size_t at = at_;
    std::size_t resume = 0;  // where the reader continues after the first pointer
    bool jumped = false;
    int pointers = 0;
    // A pointer must point before the start of the label sequence that holds it, so every jump
    // goes strictly backwards and the walk ends; the count bounds the work on top.
    std::size_t floor = at_;
    for (;;) {
      if (at >= bytes_.size()) {
        throw DnsError("name runs past the end of the message at offset " + std::to_string(at));
      }
      std::uint8_t length = bytes_[at];
      // Both top bits set mark a pointer, and the other 14 bits are an offset from the start of
      // the message: c0 0c means 12.
      if ((length & 0xc0) == 0xc0) {
        if (at + 1 >= bytes_.size()) throw DnsError("compression pointer cut off at the end");
        std::size_t target = static_cast<std::size_t>(length & 0x3f) << 8 | bytes_[at + 1];
        // For example, a name starting at 40 may jump to 12, but a pointer met on the walk from
        // there must then go below 12.
        if (target >= floor) {
          throw DnsError("compression pointer at offset " + std::to_string(at) +
                         " does not point backwards");
        }
        if (++pointers > max_pointers) throw DnsError("too many compression pointers in a name");
        // Only the first pointer is part of the name as written here, so the reader continues
        // right after it, however many more jumps follow.
        if (!jumped) resume = at + 2;
        jumped = true;
        at = target;
        floor = target;
        continue;
      }
      if ((length & 0xc0) != 0)
        throw DnsError("reserved label type at offset " + std::to_string(at));
      if (length == 0) {
        at_ = jumped ? resume : at + 1;
        if (text.empty()) text = ".";
        return text;
      }
      if (length > bytes_.size() - at - 1) {
        throw DnsError("label runs past the end of the message at offset " + std::to_string(at));
      }
      // Counts the name as if uncompressed, length bytes included, so pointers cannot make a short
      // message yield an endlessly growing name.
      wire_length += length + 1u;
      if (wire_length > max_name_length) throw DnsError("name longer than 255 bytes");
      for (std::size_t i = 0; i < length; ++i) {
        auto byte = bytes_[at + 1 + i];
        // Escaping keeps a dot inside a label distinct from the dots between labels.
        if (byte == '.' || byte == '\\') {
          text += '\\';
          text += static_cast<char>(byte);
        } else if (byte < 0x21 || byte > 0x7e) {
          char escaped[5];
          // Three decimal digits, so a space (32) becomes \032. Backslash, digits and closing zero
          // byte fill the five chars exactly.
          std::snprintf(escaped, sizeof escaped, "\\%03u", byte);
          text += escaped;
        } else {
          text += static_cast<char>(byte);
        }
      }
      text += '.';
      at += 1 + length;
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// PTR and SRV records get `target` (SRV also `port`) and leave `data` unset; other types keep
// their raw bytes in `data`. Types not named here pass without a check of their content.
Record read_record(Reader& reader) {
  Record record;
  record.name = reader.name();
  record.type = reader.u16("record type");
  record.klass = reader.u16("record class");
  record.ttl = reader.u32("record TTL");
  std::uint16_t length = reader.u16("record data length");
  // Done before the data is read, so `end` lies within the message.
  reader.need(length, "record data");
  std::size_t end = reader.offset() + length;
  auto type = static_cast<Type>(record.type);
  if (type == Type::ptr || type == Type::srv) {
    if (type == Type::srv) {
      reader.u16("SRV priority");
      reader.u16("SRV weight");
      record.port = reader.u16("SRV port");
    }
    // The name may use pointers, but as written it must fill the data exactly.
    record.target = reader.name();
    if (reader.offset() != end) {
      throw DnsError("record data of type " + std::to_string(record.type) +
                     " does not match its stated length");
    }
    return record;
  }
  if (type == Type::a && length != 4) {
    throw DnsError("A record with " + std::to_string(length) + " data bytes");
  }
  if (type == Type::aaaa && length != 16) {
    throw DnsError("AAAA record with " + std::to_string(length) + " data bytes");
  }
  auto data = reader.take(length, "record data");
  if (type == Type::txt) {
    // Hops from one length byte to the next. `at` is below the size inside the loop, so the
    // subtraction cannot wrap. The bytes 02 61 62 01 63 pass as "ab" and "c".
    for (std::size_t at = 0; at < data.size(); at += 1u + data[at]) {
      if (data[at] > data.size() - at - 1) throw DnsError("TXT string runs past its record");
    }
  }
  record.data.assign(data.begin(), data.end());
  return record;
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal reads b for the full length of a.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

Message parse(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  Message message;
  message.id = reader.u16("header");
  message.flags = reader.u16("header");
  std::uint16_t counts[4];
  for (auto& count : counts) count = reader.u16("header");
  // Each question takes at least 5 bytes and each record at least 11: counts the message cannot
  // hold are refused before anything is reserved for them.
  std::size_t least = counts[0] * 5u + (counts[1] + counts[2] + counts[3]) * 11u;
  if (least > bytes.size() - reader.offset()) throw DnsError("section counts exceed the message");
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question question;
    question.name = reader.name();
    question.type = reader.u16("question type");
    question.klass = reader.u16("question class");
    message.questions.push_back(std::move(question));
  }
  // Listed in the order of the header's counts, where index 0 is the questions; hence the section
  // + 1 below.
  std::vector<Record>* sections[3] = {&message.answers, &message.authorities, &message.additionals};
  for (int section = 0; section < 3; ++section) {
    for (std::uint16_t i = 0; i < counts[section + 1]; ++i) {
      sections[section]->push_back(read_record(reader));
    }
  }
  if (reader.offset() != bytes.size()) throw DnsError("bytes after the last record");
  return message;
}

// The header takes 12 bytes. count() later overwrites the zero counts in place, so nothing may be
// inserted before or among them.
Packer::Packer(std::uint16_t id, std::uint16_t flags) {
  bytes_.reserve(512);
  u16(id);
  u16(flags);
  for (int i = 0; i < 4; ++i) u16(0);
}

void Packer::u16(std::uint16_t value) {
  bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes_.push_back(static_cast<std::uint8_t>(value));
}

void Packer::u32(std::uint32_t value) {
  u16(static_cast<std::uint16_t>(value >> 16));
  u16(static_cast<std::uint16_t>(value));
}

// Writes labels until the rest of the name is already in the message, then a pointer to it. If
// "_udp.local." is written at 12, "local." is remembered at 17, and a later "host.local." becomes
// the label "host" and the pointer c0 11. The length limit applies to the uncompressed form and is
// checked before a byte is written.
void Packer::name(std::string_view text) {
  auto labels = labels_of(text);
  std::size_t wire = 1;
  for (auto label : labels) wire += label.size() + 1;
  if (wire > max_name_length) throw DnsError("name longer than 255 bytes: " + std::string(text));
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // The suffix from this label on, in the case-blind form names are compared in.
    std::string suffix;
    for (std::size_t j = i; j < labels.size(); ++j) {
      suffix += lowered(labels[j]);
      suffix += '.';
    }
    // A pointer ends the name, since the bytes it leads to run on to a root label.
    if (auto found = offsets_.find(suffix); found != offsets_.end()) {
      u16(static_cast<std::uint16_t>(0xc000 | found->second));
      return;
    }
    // Only offsets a pointer can reach are remembered.
    if (bytes_.size() < 0x4000) offsets_.emplace(suffix, static_cast<std::uint16_t>(bytes_.size()));
    bytes_.push_back(static_cast<std::uint8_t>(labels[i].size()));
    bytes_.insert(bytes_.end(), labels[i].begin(), labels[i].end());
  }
  bytes_.push_back(0);
}

// Called after an entry's bytes are appended. The header is updated at once, high byte first, so
// it needs no final step; section 2, for instance, has its count at 4 + 2 * 2 = 8.
void Packer::count() {
  auto& counter = counts_[section_];
  if (counter == 0xffff) throw DnsError("too many records for one message");
  ++counter;
  std::size_t at = 4 + 2 * static_cast<std::size_t>(section_);
  bytes_[at] = static_cast<std::uint8_t>(counter >> 8);
  bytes_[at + 1] = static_cast<std::uint8_t>(counter);
}

// Questions precede records on the wire, so none is accepted once a record is counted. section_ is
// 0 just long enough for count() to use the question counter, then goes back to the caller's
// section.
void Packer::question(std::string_view text, Type type, std::uint16_t klass) {
  if (counts_[1] || counts_[2] || counts_[3]) throw DnsError("question after a record");
  int section = section_;
  section_ = 0;
  name(text);
  u16(static_cast<std::uint16_t>(type));
  u16(klass);
  count();
  section_ = section;
}

void Packer::record_head(std::string_view text, Type type, std::uint16_t klass, std::uint32_t ttl) {
  name(text);
  u16(static_cast<std::uint16_t>(type));
  u16(klass);
  u32(ttl);
}

// Fills in the two length bytes reserved at `start`. Compression decides how long a name gets, so
// the length is known only afterwards. With `start` at 40, an SRV record whose target is one
// pointer ends at 50, and 50 - 40 - 2 gives 8.
void Packer::data_length_at(std::size_t start) {
  std::size_t length = bytes_.size() - start - 2;
  if (length > 0xffff) throw DnsError("record data longer than 65535 bytes");
  bytes_[start] = static_cast<std::uint8_t>(length >> 8);
  bytes_[start + 1] = static_cast<std::uint8_t>(length);
}

void Packer::ptr(std::string_view text, std::uint16_t klass, std::uint32_t ttl,
                 std::string_view target) {
  record_head(text, Type::ptr, klass, ttl);
  std::size_t start = bytes_.size();
  u16(0);
  name(target);
  data_length_at(start);
  count();
}

void Packer::srv(std::string_view text, std::uint16_t klass, std::uint32_t ttl, std::uint16_t port,
                 std::string_view target) {
  record_head(text, Type::srv, klass, ttl);
  std::size_t start = bytes_.size();
  u16(0);
  u16(0);  // priority
  u16(0);  // weight
  u16(port);
  name(target);
  data_length_at(start);
  count();
}

void Packer::txt(std::string_view text, std::uint16_t klass, std::uint32_t ttl,
                 const std::vector<std::string>& strings) {
  record_head(text, Type::txt, klass, ttl);
  std::size_t start = bytes_.size();
  u16(0);
  for (const auto& string : strings) {
    // Each string is preceded by its length in a single byte, which can hold no more than 255.
    if (string.size() > 255) throw DnsError("TXT string longer than 255 bytes");
    bytes_.push_back(static_cast<std::uint8_t>(string.size()));
    bytes_.insert(bytes_.end(), string.begin(), string.end());
  }
  if (strings.empty()) bytes_.push_back(0);  // a TXT record holds at least one string
  data_length_at(start);
  count();
}

// The size alone chooses between A and AAAA. It is also known up front, so the data length is
// written directly, without a later data_length_at.
void Packer::address(std::string_view text, std::uint16_t klass, std::uint32_t ttl,
                     std::span<const std::uint8_t> address) {
  if (address.size() != 4 && address.size() != 16)
    throw DnsError("address of neither 4 nor 16 bytes");
  record_head(text, address.size() == 4 ? Type::a : Type::aaaa, klass, ttl);
  u16(static_cast<std::uint16_t>(address.size()));
  bytes_.insert(bytes_.end(), address.begin(), address.end());
  count();
}

}  // namespace quenda::tunnel::mdns
