/*
 * Brings the process up and carries it to its exit code. run() builds the application, drives its
 * event loop and, when a relaunch was asked for, starts the program again before returning. The
 * build keeps a strict order: registrations on the builder, then the context, then the claim on
 * the data folder, and only then the application, so a second start ends before it builds one. A
 * weak pointer shared with the preview scheme is filled last, since the handler is registered
 * before the application exists.
 */
#include "run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/context.h"
#include "commands/dispatch.h"
#include "commands/states.h"
#include "core/quit.h"
#include "core/single_instance.h"
#include "exit.h"
#include "host/app.h"
#include "host/plugins/plugins.h"
#include "host/relaunch.h"
#include "i18n/catalog.h"
#include "setup.h"
#include "workspace/preview/scheme.h"

namespace quenda {

namespace {

// 8388608 bytes, the same size that the failure text in make_context names.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// _Exit runs no destructors or exit handlers and need not flush streams, hence the explicit flush
// before it.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  std::optional<appconfig::ApplicationContext> context;
};

// An exception that left a thread's start function would end in std::terminate, so both handlers
// turn it into a message and status 101. A normal return therefore means that the context is set.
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
  // The job lives on this stack frame while the other thread writes to it. The join keeps the
  // frame alive until that is over, and makes the dereference in the return valid.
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

// The `preview` scheme, for the application once it is built. The engine asks on the main thread,
// so the file is resolved, opened and checked on the blocking pool, which replies from there.
host::SchemeHandler preview_scheme(std::shared_ptr<std::weak_ptr<host::App>> built) {
  return [built](const host::SchemeRequest& request, host::SchemeReply reply) {
    // The pointer is weak because the application keeps this handler, and a strong one would form
    // a cycle. Until the build has finished, lock() gives null and the request is answered as not
    // found.
    const std::shared_ptr<host::App> app = built->lock();
    if (!app) return reply(host::SchemeResponse::not_found());
    // Before the setup step no folder is registered yet.
    std::shared_ptr<PreviewRoots> roots = app->state<PreviewRoots>();
    if (!roots) roots = std::make_shared<PreviewRoots>();
    // The task may outlive this call, so it owns a copy of the address and a share of the roots
    // instead of referring to the request.
    app->runtime().blocking().post([roots, uri = request.uri, reply = std::move(reply)] {
      reply(preview::handle_preview_request(*roots, uri));
    });
  };
}

}  // namespace

void handle_run_event(host::App& app, host::RunEvent& event) {
  // Static, so that the progress of the exit carries over from one event to the next.
  static ExitSequence exit;
  exit.handle(app, event);
}

std::shared_ptr<host::App> build_application() {
  namespace plugins = host::plugins;
  auto built = std::make_shared<std::weak_ptr<host::App>>();
  host::Builder builder;
  builder.plugin(plugins::make_app())
      .plugin(plugins::make_event())
      .plugin(plugins::make_window())
      .plugin(plugins::make_dialog())
      .plugin(plugins::make_clipboard())
      .plugin(plugins::make_updater(i18n::tr_pairs))
      .plugin(plugins::make_process())
      .plugin(plugins::make_notification())
      .register_uri_scheme("preview", preview_scheme(built))
      .plugin(plugins::make_fs())
      .plugin(std::make_unique<plugins::OpenerPlugin>())
      .plugin(std::make_unique<plugins::WindowStatePlugin>(std::vector<std::string>{"main"}))
      .invoke_handler(commands::invoke_dispatch)
      .road_commands(commands::road_commands())
      .setup(setup_app);

  static std::optional<appconfig::ApplicationContext> context;
  context.emplace(make_context());

  // Before any window: a program that already runs on this data folder shows its own instead.
  std::shared_ptr<InstanceClaim> claim = InstanceClaim::claim(
      context->config.identifier, host::AppDirs::resolve(context->config.identifier).data);
  if (claim->outcome() != InstanceClaim::Outcome::Holder) {
    std::fflush(nullptr);
    std::_Exit(claim->outcome() == InstanceClaim::Outcome::HandedOver ? 0 : 1);
  }

  std::shared_ptr<host::App> app;
  try {
    app = builder.build(context->config);
  } catch (const std::exception& e) {
    fatal(std::string("erro ao construir o app Quenda: ") + e.what());
  }
  *built = app;
  // Must precede the next line, which moves the claim away and leaves this pointer null. Once
  // managed as state, the claim can be found again by run().
  claim->answer_later_starts(app);
  app->states().manage(std::move(claim));
  quit_on_signals(app);
  return app;
}

int run() {
  std::shared_ptr<host::App> app = build_application();
  const int code = app->run(handle_run_event);
  if (host::relaunch_requested()) {
    // Released before the relaunch, or the new process could find the folder still claimed and
    // hand over to this one.
    if (auto claim = app->state<InstanceClaim>()) claim->release();
    host::relaunch();
  }
  return code;
}

}  // namespace quenda
