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
      const Json& args = call_args(call);
      const int code = args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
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
