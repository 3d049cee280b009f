// One page document's road from the program into the web process, seen from the program: the
// shared memory it writes records into, the wake-up that tells the extension they are there, and
// the socket the extension answers on. Made for each accepted document and dropped with it, so
// nothing of an earlier document can be read as a later one's.
//
// The web process gets the memory sealed, so it maps it only for reading and can neither shrink it
// under the program's writes nor change the seals; what it sends back is checked before use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "host/page_port_wire.h"
#include "lib/fd.h"

namespace host {

class PageRing {
 public:
  // Throws std::system_error when a descriptor or the mapping cannot be made.
  PageRing();
  ~PageRing();
  PageRing(const PageRing&) = delete;
  PageRing& operator=(const PageRing&) = delete;

  // The descriptors the web process gets: the memory, the wake-up and its end of the socket.
  int memory_fd() const noexcept { return memory_.get(); }
  int wake_fd() const noexcept { return wake_.get(); }
  int peer_fd() const noexcept { return peer_.get(); }
  // The web process holds its end now: the program's copy closes, so the socket ends when the web
  // process goes.
  void close_peer() noexcept { peer_.close(); }

  // Writes one record when it fits now; false, writing nothing, when it does not. `payload` is at
  // most kMaxRecordPayload. The caller serialises writers.
  bool write(page_port::RecordKind kind, std::uint32_t channel, bool last, std::span<const std::uint8_t> payload);
  // Makes everything written so far readable and wakes the extension. Any thread.
  void publish() noexcept;
  // The extension has read up to `read`; false when it could not have (backwards, or beyond what
  // was written). The caller serialises this with the writers.
  bool mark_read(std::uint64_t read) noexcept;
  // Written bytes the extension has not read yet, headers and padding included.
  std::size_t unread() const noexcept { return static_cast<std::size_t>(written_ - read_); }

  // One packet from the web process: return records, or a part of a call with its text.
  struct Packet {
    std::span<const page_port::ReturnRecord> records;  // empty for a call's part and at the end
    const page_port::ReturnRecord* call = nullptr;      // the Call record of a call's part
    std::string_view text;                              // that part's text
    bool ended() const { return records.empty() && call == nullptr; }
  };
  // Waits for the next packet; an ended() one once the socket ended (the web process closed it or
  // died, or shutdown() was called). Malformed packets are skipped. The packet lives in the ring's
  // own buffer until the next receive(). For one reader thread.
  Packet receive();
  // Ends a receive() that waits, and every later one. Any thread.
  void shutdown() noexcept;

 private:
  quenda::Fd memory_;
  quenda::Fd wake_;
  quenda::Fd socket_;
  quenda::Fd peer_;
  std::uint8_t* map_ = nullptr;
  std::uint64_t written_ = 0;    // what records take, up to the next one
  std::uint64_t published_ = 0;  // what the extension may read
  std::uint64_t read_ = 0;
  // Where packets land: whole records, or a call's record and the most text of one part.
  struct alignas(page_port::ReturnRecord) Received {
    std::byte bytes[std::max(page_port::kMaxReturnRecords * sizeof(page_port::ReturnRecord),
                             sizeof(page_port::ReturnRecord) + page_port::kMaxCallPart)];
  };
  std::unique_ptr<Received> received_ = std::make_unique<Received>();
};

}  // namespace host
