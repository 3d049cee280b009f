// The waiting operations of the synchronisation objects of this module: a list of parked
// completion handlers guarded by the owner's mutex, each found again by a key when its
// cancellation slot fires. Handlers always complete through a post to their own executor, never
// inside the call that completes them, so completing under the owner's lock is safe.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>

namespace quenda::tunnel::async {

using boost::system::error_code;

// The failure of an operation on a closed queue.
enum class Errc { closed = 1 };
const boost::system::error_category& async_category() noexcept;
inline error_code make_error_code(Errc code) noexcept {
  return {static_cast<int>(code), async_category()};
}

// Whether `error` reports a cancelled wait: operation_aborted, also as the first of the several
// failures of a cancelled `||` or `&&` of awaitables.
bool is_cancellation(std::exception_ptr error);

namespace detail {

// Completes `handler` with `args` later: posted to `fallback`, from where it moves on to the
// handler's own executor.
template <typename Handler, typename... Args>
void post_completion(const boost::asio::any_io_executor& fallback, Handler handler,
                     Args&&... args) {
  boost::asio::post(fallback, [fallback, handler = std::move(handler),
                               ... args = std::decay_t<Args>(std::forward<Args>(args))]() mutable {
    auto executor = boost::asio::get_associated_executor(handler, fallback);
    boost::asio::dispatch(executor, boost::asio::append(std::move(handler), std::move(args)...));
  });
}

template <typename Signature>
struct Parked {
  std::uint64_t key = 0;
  boost::asio::any_completion_handler<Signature> handler;
};

// Shared state of a synchronisation object: its lock, its executor for handlers without one,
// and the keys that tell parked operations apart.
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  virtual ~Core() = default;

  // Called with no lock held when the slot of the operation parked with `key` fires.
  virtual void cancel(std::uint64_t key) = 0;

  // Connects `handler`'s cancellation slot, if any, to cancel(key); returns the key.
  template <typename Handler>
  std::uint64_t watch(Handler& handler) {
    std::uint64_t key = ++last_key_;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign(
          [weak = std::weak_ptr<Core>(shared_from_this()), key](boost::asio::cancellation_type) {
            if (auto core = weak.lock()) core->cancel(key);
          });
    }
    return key;
  }

  template <typename Signature, typename... Args>
  void complete(boost::asio::any_completion_handler<Signature> handler, Args&&... args) {
    post_completion(executor_, std::move(handler), std::forward<Args>(args)...);
  }

  // Removes the operation with `key` from `list`; its handler, or an empty one.
  template <typename Signature>
  static boost::asio::any_completion_handler<Signature> take(std::list<Parked<Signature>>& list,
                                                             std::uint64_t key) {
    for (auto at = list.begin(); at != list.end(); ++at) {
      if (at->key == key) {
        auto handler = std::move(at->handler);
        list.erase(at);
        return handler;
      }
    }
    return {};
  }

  std::mutex mutex_;
  boost::asio::any_io_executor executor_;

 private:
  std::atomic<std::uint64_t> last_key_ = 0;
};

}  // namespace detail
}  // namespace quenda::tunnel::async

template <>
struct boost::system::is_error_code_enum<quenda::tunnel::async::Errc> : std::true_type {};
