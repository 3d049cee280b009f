/*
 * Turns QUIC codes and local time-outs into error codes of two categories and words them for
 * reports. Codes from the wire are kept non-negative and local ends are negative, so one int holds
 * both without a clash, and text() relies on that sign.
 */
#include "transport/direct/quic.h"

namespace quenda::tunnel::transport::direct {

namespace {

class ApplicationCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quic.application"; }
  std::string message(int value) const override {
    return "QUIC application error " + std::to_string(value);
  }
};

class TransportCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quic.transport"; }
  std::string message(int value) const override {
    switch (static_cast<QuicEnd>(value)) {
      case QuicEnd::idle_timeout:
        return "QUIC idle timeout: no recent network activity";
      case QuicEnd::handshake_timeout:
        return "QUIC handshake did not complete in time";
    }
    // TLS alerts occupy 0x100 to 0x1ff with the alert in the low byte: 0x128 prints as alert 40.
    if (value >= 0x100 && value < 0x200) {
      return "QUIC TLS alert " + std::to_string(value - 0x100);
    }
    return "QUIC transport error " + std::to_string(value);
  }
};

// QUIC codes may exceed an int; capping them stops a large one from turning negative and reading
// as a QuicEnd.
int clamp(std::uint64_t code) { return code > 0x7fffffff ? 0x7fffffff : static_cast<int>(code); }

}  // namespace

const boost::system::error_category& quic_application_category() noexcept {
  static const ApplicationCategory category;
  return category;
}

const boost::system::error_category& quic_transport_category() noexcept {
  static const TransportCategory category;
  return category;
}

error_code application_error(std::uint64_t code) {
  return {clamp(code), quic_application_category()};
}

error_code transport_error(std::uint64_t code) { return {clamp(code), quic_transport_category()}; }

error_code quic_end(QuicEnd end) { return {static_cast<int>(end), quic_transport_category()}; }

std::string CloseReport::text() const {
  std::string text = error.message();
  // Time-outs are negative and get no side, since no peer sent them; application code 0 still gets
  // one.
  if (error.category() == quic_application_category() ||
      (error.category() == quic_transport_category() && error.value() >= 0)) {
    text += remote ? " (remote)" : " (local)";
  }
  if (!reason.empty()) text += ": " + reason;
  return text;
}

}  // namespace quenda::tunnel::transport::direct
