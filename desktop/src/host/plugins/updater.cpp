#include <cstdlib>

#include <libsoup/soup.h>

#include "host/glib_glue.h"
#include "host/plugins/args.h"
#include "host/plugins/plugins.h"

namespace host::plugins {

namespace {

// "1.2.3" (with an optional "v" and pre-release suffix ignored) into comparable numbers.
std::vector<long> version_numbers(std::string text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.erase(0, 1);
  std::vector<long> parts;
  std::size_t at = 0;
  while (at < text.size() && parts.size() < 3) {
    char* end = nullptr;
    long n = std::strtol(text.c_str() + at, &end, 10);
    if (end == text.c_str() + at) break;
    parts.push_back(n);
    at = static_cast<std::size_t>(end - text.c_str());
    if (at < text.size() && text[at] == '.') ++at;
    else break;
  }
  return parts;
}

class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }

  bool handle(App& app, Window&, std::string_view command, Invoke& call) override {
    if (command == "check") {
      check(app, call.responder);
      return true;
    }
    if (command == "download" || command == "install" || command == "download_and_install") {
      call.responder.reject("installing updates is not available in this build");
      return true;
    }
    return false;
  }

 private:
  static std::vector<std::string> endpoints(App& app) {
    if (const char* override_url = std::getenv("QUENDA_UPDATER_ENDPOINT"); override_url && *override_url) {
      return {override_url};
    }
    std::vector<std::string> out;
    const Json& settings = app.config().plugin_settings;
    if (settings.contains("updater") && settings["updater"].contains("endpoints")) {
      for (const auto& e : settings["updater"]["endpoints"]) {
        if (e.is_string()) out.push_back(e.get<std::string>());
      }
    }
    return out;
  }

  struct Check {
    std::vector<std::string> endpoints;
    std::size_t next = 0;
    std::string current;
    Responder responder;
    std::string last_error;
  };

  void check(App& app, Responder responder) {
    if (!session_) session_ = glib::Object<SoupSession>::adopt(soup_session_new_with_options("timeout", 20, nullptr));
    auto* state = new Check{endpoints(app), 0, app.config().version, std::move(responder), {}};
    if (state->endpoints.empty()) {
      state->responder.reject("no update feed is configured");
      delete state;
      return;
    }
    try_next(session_.get(), state);
  }

  static void try_next(SoupSession* session, Check* state) {
    if (state->next >= state->endpoints.size()) {
      state->responder.reject("no update feed answered: " + state->last_error);
      delete state;
      return;
    }
    SoupMessage* message = soup_message_new("GET", state->endpoints[state->next++].c_str());
    if (message == nullptr) {
      state->last_error = "bad feed address";
      try_next(session, state);
      return;
    }
    soup_session_send_and_read_async(
        session, message, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* state = static_cast<Check*>(data);
          auto* session = SOUP_SESSION(source);
          glib::Error error;
          GBytes* body = soup_session_send_and_read_finish(session, result, error.out());
          SoupMessage* message = soup_session_get_async_result_message(session, result);
          const guint status = message != nullptr ? soup_message_get_status(message) : 0;
          if (body == nullptr || status != 200) {
            state->last_error = body == nullptr ? error.message() : "status " + std::to_string(status);
            if (body != nullptr) g_bytes_unref(body);
            try_next(session, state);
            return;
          }
          gsize size = 0;
          const char* text = static_cast<const char*>(g_bytes_get_data(body, &size));
          Json manifest = Json::parse(text, text + size, nullptr, false);
          g_bytes_unref(body);
          if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string()) {
            state->last_error = "the feed answered no version";
            try_next(session, state);
            return;
          }
          const std::string version = manifest["version"].get<std::string>();
          if (version_numbers(version) > version_numbers(state->current)) {
            state->responder.resolve({{"available", true},
                                      {"currentVersion", state->current},
                                      {"version", version},
                                      {"date", manifest.value("pub_date", std::string())},
                                      {"body", manifest.value("notes", std::string())}});
          } else {
            state->responder.resolve(nullptr);
          }
          delete state;
        },
        state);
    g_object_unref(message);
  }

  glib::Object<SoupSession> session_;
};

}  // namespace

std::unique_ptr<Plugin> make_updater() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace host::plugins
