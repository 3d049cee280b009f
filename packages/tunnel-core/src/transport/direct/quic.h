// The small layer between ngtcp2 and the rest of the direct transport: owning handles, the
// clock ngtcp2 reads, and QUIC errors as error codes (an application close code, a transport
// error code, an idle or handshake time-out) with the text a session reports.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace quenda::tunnel::transport::direct {

using boost::system::error_code;

// The close codes of the direct transport and the stream refusal code.
namespace code {
inline constexpr std::uint64_t closed = 0;
inline constexpr std::uint64_t peer_certificate = 257;
inline constexpr std::uint64_t pairing_inactive = 258;
inline constexpr std::uint64_t pairing_full = 259;
inline constexpr std::uint64_t pairing_expired = 260;
inline constexpr std::uint64_t key_revoked = 261;
inline constexpr std::uint64_t listener_closed = 262;
inline constexpr std::uint64_t stream_refused = 272;
}  // namespace code

struct ConnectionDeleter {
  void operator()(ngtcp2_conn* conn) const noexcept { ::ngtcp2_conn_del(conn); }
};
using ConnectionHandle = std::unique_ptr<ngtcp2_conn, ConnectionDeleter>;

// ngtcp2's time: nanoseconds of the steady clock.
inline ngtcp2_tstamp quic_now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline ngtcp2_duration quic_duration(std::chrono::nanoseconds duration) {
  return static_cast<ngtcp2_duration>(duration.count());
}

// An application close code (also a stream error code) as an error code.
const boost::system::error_category& quic_application_category() noexcept;
// A transport error code of a CONNECTION_CLOSE frame, or one of the ends below.
const boost::system::error_category& quic_transport_category() noexcept;
enum class QuicEnd {
  idle_timeout = -1,       // no packet within the idle time-out
  handshake_timeout = -2,  // the handshake did not finish in time
};

error_code application_error(std::uint64_t code);
error_code transport_error(std::uint64_t code);
error_code quic_end(QuicEnd end);

// How a connection ended: the error, who sent it and the reason text.
struct CloseReport {
  error_code error;
  bool remote = false;
  std::string reason;
  // "QUIC application error 261 (remote): device key revoked" and the like.
  std::string text() const;
};

}  // namespace quenda::tunnel::transport::direct
