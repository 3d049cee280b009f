/*
 * Logs the text of an exception that reached std::terminate, then hands over to the handler that
 * was installed before.
 */
#include "core/panic.h"

#include <cstdlib>
#include <exception>
#include <string>

namespace quenda {

namespace {

std::terminate_handler previous_handler = nullptr;

std::string current_exception_text() {
  try {
    if (auto failure = std::current_exception()) std::rethrow_exception(failure);
    return "terminate called without an active exception";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void on_terminate() {
  log_panic("uncaught exception:\n" + current_exception_text());
  if (previous_handler != nullptr) previous_handler();
  std::abort();
}

}  // namespace

void install_panic_logger() {
  const std::terminate_handler taken = std::set_terminate(on_terminate);
  // A second install gets on_terminate itself back; storing that would make the handler call
  // itself without end.
  if (taken != on_terminate) previous_handler = taken;
}

}  // namespace quenda
