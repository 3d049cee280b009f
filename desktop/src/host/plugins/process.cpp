/*
 * Ends or restarts the program at the page's request, answering the call before the application is
 * told to go.
 */
#include "host/plugins/args.h"
#include "host/plugins/plugins.h"

namespace host::plugins {

namespace {

class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool handle(App& app, Window&, std::string_view command, Invoke& call) override {
    if (command == "restart") {
      call.responder.resolve(nullptr);
      app.restart();
    } else if (command == "exit") {
      // Read before the call is answered, so nothing but the exit itself is left once the page has
      // its reply.
      const int code = int_member(call_args(call), "code");
      call.responder.resolve(nullptr);
      app.exit(code);
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_process() { return std::make_unique<ProcessPlugin>(); }

}  // namespace host::plugins
