// Sends "net.state" at most once per interval, and only when the status's JSON changed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "sidecar/status.h"

namespace quenda::tunnel {

class StateEmitter {
 public:
  static constexpr std::chrono::milliseconds default_interval{250};

  // `build` computes the status, `emit` sends it. An interval of 0 or less means 250 ms.
  StateEmitter(std::chrono::milliseconds interval, std::function<NetStatus()> build,
               std::function<void(const OrderedJson&)> emit);
  ~StateEmitter() { close(); }
  StateEmitter(const StateEmitter&) = delete;
  StateEmitter& operator=(const StateEmitter&) = delete;

  // Asks for a send soon; never waits. The first change after a quiet period goes out at once,
  // later ones within the interval are gathered into one send at its end.
  void trigger();

  // Stops the task and sends the last status if it changed; a second call does nothing.
  void close();

 private:
  void run();
  bool send();

  std::chrono::milliseconds interval_;
  std::function<NetStatus()> build_;
  std::function<void(const OrderedJson&)> emit_;

  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool kicked_ = false;
  bool stopping_ = false;
  bool closed_ = false;

  std::mutex send_mutex_;
  std::string last_;
  std::thread task_;
};

}  // namespace quenda::tunnel
