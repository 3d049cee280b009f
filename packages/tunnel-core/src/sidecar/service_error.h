// The failure of a command body: what the desktop receives as the reply's error object, plus an
// optional cause that is logged and never sent.
#pragma once

#include <stdexcept>
#include <string>

namespace quenda::tunnel {

class ServiceError : public std::runtime_error {
 public:
  ServiceError(std::string code, std::string message, bool retryable, std::string cause = {})
      : std::runtime_error(cause.empty() ? message : message + ": " + cause),
        code_(std::move(code)),
        message_(std::move(message)),
        retryable_(retryable),
        cause_(std::move(cause)) {}

  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  bool retryable() const noexcept { return retryable_; }
  const std::string& cause() const noexcept { return cause_; }

 private:
  std::string code_;
  std::string message_;
  bool retryable_;
  std::string cause_;
};

// Refused arguments: "args_invalid", not retryable, no cause.
inline ServiceError invalid(std::string message) {
  return ServiceError("args_invalid", std::move(message), false);
}

inline constexpr const char* internal_message = "O núcleo do túnel não concluiu a operação.";

}  // namespace quenda::tunnel
