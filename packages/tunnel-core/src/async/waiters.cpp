/*
 * Supplies the error category behind this module's own error codes and recognises cancellation
 * inside a stored exception.
 */
#include "async/waiters.h"

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

namespace quenda::tunnel::async {

namespace {

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quenda.async"; }
  std::string message(int value) const override {
    return value == static_cast<int>(Errc::closed) ? "queue closed" : "unknown async error";
  }
};

}  // namespace

const boost::system::error_category& async_category() noexcept {
  // Categories are compared by address, so every code must share this one instance.
  static const Category category;
  return category;
}

// Unwraps combined failures recursively and judges by the first; null or any other exception type
// gives false.
bool is_cancellation(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const boost::asio::multiple_exceptions& several) {
    return is_cancellation(several.first_exception());
  } catch (const boost::system::system_error& failure) {
    return failure.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace quenda::tunnel::async
