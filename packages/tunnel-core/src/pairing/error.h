// The failure of a pairing or registry operation that reaches people: a stable code, a
// Portuguese message (also the error's text) and an English cause that is logged, never shown.
#pragma once

#include <stdexcept>
#include <string>

namespace quenda::tunnel::pairing {

class PairingError : public std::runtime_error {
 public:
  PairingError(std::string code, const std::string& message, std::string cause = {})
      : std::runtime_error(message), code_(std::move(code)), cause_(std::move(cause)) {}

  const std::string& code() const noexcept { return code_; }
  std::string message() const { return what(); }
  const std::string& cause() const noexcept { return cause_; }

 private:
  std::string code_;
  std::string cause_;
};

}  // namespace quenda::tunnel::pairing
