#include "lib/run.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/context.h"
#include "commands/dispatch.h"
#include "host/app.h"
#include "host/plugins/plugins.h"
#include "commands/states.h"
#include "lib/log.h"
#include "lib/setup.h"

namespace quenda {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// How long the exit waits for the keep-awake thread to confirm that it let go of the inhibitors.
constexpr std::chrono::milliseconds kKeepAwakeStopWait{2000};

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  std::optional<appconfig::ApplicationContext> context;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context.emplace(appconfig::generated_context());
  } catch (const std::exception& e) {
    fatal(std::string("the generated context failed during creation: ") + e.what());
  } catch (...) {
    fatal("the generated context failed during creation");
  }
  return nullptr;
}

// The application context is built on a thread of its own with a large stack, and waited for.
appconfig::ApplicationContext make_context() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (failed != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

// Previews of project files are served by the workspace; until then every request is not found.
void handle_preview_request(const host::SchemeRequest&, host::SchemeReply reply) {
  reply(host::SchemeResponse::not_found());
}

}  // namespace

// The exit handler: on the first exit event, in this order, the notch threads are told to end, every
// terminal session ends, the tunnel supervisor stops for good and the keep-awake thread releases
// its inhibitors. Development browsers join it with their sessions.
void handle_run_event(host::App& app, host::RunEvent& event) {
  static std::atomic<bool> handled{false};
  if (event.kind != host::RunEvent::Kind::Exit || handled.exchange(true)) return;
  log_line("saida pedida: encerrando browsers e terminais");
  if (auto notch = app.state<NotchState>()) notch->run->stop();
  if (auto terminals = app.state<TerminalManager>()) terminals->shut_down();
  if (auto supervisor = app.state<TunnelSupervisor>()) supervisor->stop();
  if (auto keep_awake = app.state<KeepAwakeHandle>()) bridge::stop_keep_awake(*keep_awake, kKeepAwakeStopWait);
}

std::shared_ptr<host::App> build_application() {
  namespace plugins = host::plugins;
  host::Builder builder;
  builder.plugin(plugins::make_app())
      .plugin(plugins::make_event())
      .plugin(plugins::make_window())
      .plugin(plugins::make_dialog())
      .plugin(plugins::make_updater())
      .plugin(plugins::make_process())
      .plugin(plugins::make_notification())
      .register_uri_scheme("preview", handle_preview_request)
      .plugin(plugins::make_fs())
      .plugin(std::make_unique<plugins::OpenerPlugin>())
      .plugin(std::make_unique<plugins::WindowStatePlugin>(std::vector<std::string>{"main"}))
      .invoke_handler(commands::invoke_dispatch)
      .setup(setup_app);

  static std::optional<appconfig::ApplicationContext> context;
  context.emplace(make_context());

  std::shared_ptr<host::App> app;
  try {
    app = builder.build(context->config);
  } catch (const std::exception& e) {
    fatal(std::string("erro ao construir o app Quenda: ") + e.what());
  }
  return app;
}

int run() { return build_application()->run(handle_run_event); }

}  // namespace quenda
