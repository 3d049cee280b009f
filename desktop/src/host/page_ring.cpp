#include "host/page_ring.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace host {

namespace wire = page_port;

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

constexpr std::size_t aligned(std::size_t size) {
  return (size + wire::kRecordAlign - 1) / wire::kRecordAlign * wire::kRecordAlign;
}

}  // namespace

PageRing::PageRing() : memory_(memfd_create("quenda-page-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING)) {
  if (!memory_) fail("cannot create the page's delivery ring");
  if (ftruncate(memory_.get(), static_cast<off_t>(wire::kRingSize)) != 0) fail("cannot size the page's delivery ring");
  void* map = mmap(nullptr, wire::kRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, memory_.get(), 0);
  if (map == MAP_FAILED) fail("cannot map the page's delivery ring");
  map_ = static_cast<std::uint8_t*>(map);
  // Sealed before the web process sees it: it can map the ring only for reading, and can neither
  // shrink it under this process's writes nor change the seals.
  if (fcntl(memory_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
    const int error = errno;
    munmap(map_, wire::kRingSize);
    errno = error;
    fail("cannot seal the page's delivery ring");
  }
  wake_ = quenda::Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int ends[2];
  if (!wake_ || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    const int error = errno;
    munmap(map_, wire::kRingSize);
    errno = error;
    fail("cannot make the page's wake-up and return socket");
  }
  socket_ = quenda::Fd(ends[0]);
  peer_ = quenda::Fd(ends[1]);
}

PageRing::~PageRing() { munmap(map_, wire::kRingSize); }

bool PageRing::write(wire::RecordKind kind, std::uint32_t channel, bool last, std::span<const std::uint8_t> payload) {
  const std::size_t need = aligned(sizeof(wire::RecordHeader) + payload.size());
  const std::size_t free = wire::kRingCapacity - unread();
  std::size_t at = static_cast<std::size_t>(written_ % wire::kRingCapacity);
  const std::size_t to_end = wire::kRingCapacity - at;
  const std::size_t skip = to_end < need ? to_end : 0;
  if (free < skip + need) return false;
  std::uint8_t* data = map_ + wire::kRingHeader;
  if (skip > 0) {
    if (skip >= sizeof(wire::RecordHeader)) {
      const wire::RecordHeader wrap{0, wire::RecordKind::Wrap, 1, 0, 0, 0};
      std::memcpy(data + at, &wrap, sizeof wrap);
    }
    written_ += skip;
    at = 0;
  }
  const wire::RecordHeader header{static_cast<std::uint32_t>(payload.size()), kind, static_cast<std::uint8_t>(last ? 1 : 0),
                                  0, channel, 0};
  std::memcpy(data + at, &header, sizeof header);
  if (!payload.empty()) std::memcpy(data + at + sizeof header, payload.data(), payload.size());
  written_ += need;
  return true;
}

void PageRing::publish() noexcept {
  if (published_ == written_) return;
  published_ = written_;
  // After the records it covers, for the web process that reads it with an acquiring load.
  __atomic_store_n(reinterpret_cast<std::uint64_t*>(map_ + wire::kWrittenOffset), published_, __ATOMIC_RELEASE);
  const std::uint64_t one = 1;
  // The counter only overflows after 2^64 wake-ups; a failed write leaves the extension to find
  // the records at its next wake-up.
  [[maybe_unused]] const ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
}

bool PageRing::mark_read(std::uint64_t read) noexcept {
  if (read < read_ || read > published_) return false;
  read_ = read;
  return true;
}

PageRing::Packet PageRing::receive() {
  constexpr std::size_t kRecord = sizeof(wire::ReturnRecord);
  while (true) {
    // A packet longer than the buffer is cut short, which MSG_TRUNC makes visible.
    const ssize_t got = recv(socket_.get(), received_->bytes, sizeof received_->bytes, MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    const auto size = static_cast<std::size_t>(got);
    if (size > sizeof received_->bytes || size < kRecord) continue;
    const auto* records = reinterpret_cast<const wire::ReturnRecord*>(received_->bytes);
    if (records[0].kind == wire::ReturnKind::Call) {
      const char* text = reinterpret_cast<const char*>(received_->bytes) + kRecord;
      return {{}, records, std::string_view(text, size - kRecord)};
    }
    // A packet that is not whole records did not come from the extension: it is dropped.
    if (size % kRecord != 0) continue;
    return {std::span(records, size / kRecord), nullptr, {}};
  }
}

void PageRing::shutdown() noexcept { ::shutdown(socket_.get(), SHUT_RDWR); }

}  // namespace host
