/*
 * Finds a newer version through the configured feeds and installs its package over the running
 * AppImage. A check asks the feeds one after another with asynchronous requests and leaves what it
 * found in Shared. An install needs such a result: it claims the single install slot, tests the
 * settings and the signature text on the calling thread, then hands a self-contained job to a
 * blocking worker. The worker downloads beside the target, verifies the finished file and renames
 * it into place. Shared is the meeting point of these steps and is guarded by its mutex.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <libsoup/soup.h>

#include "host/glib_glue.h"
#include "host/plugins/args.h"
#include "host/plugins/plugins.h"
#include "host/plugins/update_signature.h"
#include "host/runtime.h"
#include "lib/fd.h"
#include "lib/guarded.h"
#include "lib/log.h"

namespace host::plugins {

namespace {

// "1.2.3" (with an optional "v" and pre-release suffix ignored) into comparable numbers.
std::vector<long> version_numbers(std::string text) {
  // Reads at most three numbers and stops at the first thing that is not one: "v1.10.0-beta" gives
  // {1, 10, 0}. Compared as numbers, that is above {1, 9, 0}, where comparing text would say the
  // opposite. Text without a leading number gives an empty list, which sorts below any other.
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

// The text member `key` of a feed's answer; empty when it is missing or null. A member of another
// type is read as empty as well, and said in the log: the newer version is still worth telling.
std::string feed_text(const Json& manifest, const char* key, const std::string& feed) {
  auto it = manifest.find(key);
  if (it == manifest.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // The log names the feed, the member and the type found, so the feed's publisher can correct it.
  quenda::log_line("[atualizacao] o feed " + feed + " trouxe " + key + " que nao e texto (" + it->type_name() +
                   "); lido como vazio");
  return {};
}

// The platform whose package this program installs.
constexpr const char* kPlatform = "linux-x86_64";
// No package this program could be is larger; a feed that sends more is refused as it streams.
constexpr std::int64_t kPackageLimit = 1024LL * 1024 * 1024;
// The most one read takes. A progress event follows each read, so this also bounds how much one
// event reports.
constexpr std::size_t kPiece = 64 * 1024;

// A value the environment gives only in a test build, which may point the updater at a loopback
// feed over plain http and a test key. A release build reads neither.
const char* test_override([[maybe_unused]] const char* name) {
#ifdef QUENDA_UPDATER_TEST_FEEDS
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as not set.
  if (value != nullptr && *value != '\0') return value;
#endif
  return nullptr;
}

// Whether a package may come from `url`: https always; plain http to this machine only in a test
// build.
bool allowed_package_address(const std::string& url) {
  GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  // Copied because the getters return pointers into the parsed address, which is released right
  // after.
  const std::string scheme = g_uri_get_scheme(parsed) != nullptr ? g_uri_get_scheme(parsed) : "";
  const std::string address = g_uri_get_host(parsed) != nullptr ? g_uri_get_host(parsed) : "";
  g_uri_unref(parsed);
  // Schemes are compared without regard to case, and an https address without a host is refused.
  if (g_ascii_strcasecmp(scheme.c_str(), "https") == 0) return !address.empty();
#ifdef QUENDA_UPDATER_TEST_FEEDS
  if (g_ascii_strcasecmp(scheme.c_str(), "http") == 0) {
    return address == "127.0.0.1" || address == "localhost" || address == "::1";
  }
#endif
  return false;
}

// The update the last check found: what the feed announced for this platform.
struct PendingUpdate {
  std::string version;
  std::string url;        // empty when the feed names no package for this platform
  std::string signature;  // the minisign signature text of the package
};

// The plug-in object handles commands on the main thread; work that goes on after a command
// returns carries its own state or shares ownership of it.
class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterTranslate translate) : translate_(std::move(translate)) {}

  std::string_view name() const override { return "updater"; }

  bool handle(App& app, Window&, std::string_view command, Invoke& call) override {
    if (command == "check") {
      check(app, call.responder);
      return true;
    }
    // All three names run the whole sequence of download, check and replacement; there is no
    // separate download step.
    if (command == "download" || command == "install" || command == "download_and_install") {
      download_and_install(app, call);
      return true;
    }
    return false;
  }

 private:
  static std::vector<std::string> endpoints(App& app) {
    // The override replaces the configured list instead of being added to it.
    if (const char* override_url = test_override("QUENDA_UPDATER_ENDPOINT")) return {override_url};
    std::vector<std::string> out;
    const Json& settings = app.config().plugin_settings;
    // Each key is tested before it is indexed, because indexing a constant JSON object with a
    // missing key is undefined.
    if (settings.contains("updater") && settings["updater"].contains("endpoints")) {
      for (const auto& e : settings["updater"]["endpoints"]) {
        if (e.is_string()) out.push_back(e.get<std::string>());
      }
    }
    return out;
  }

  // What the check leaves for the install, and the one install that may run at a time.
  struct Shared {
    // Guards both fields below: the check and the install reach them from different threads.
    std::mutex mutex;
    std::optional<PendingUpdate> pending;
    bool installing = false;

    // Drops the found update but leaves `installing` alone, since an install already under way
    // works from its own copy.
    void forget() {
      std::lock_guard lock(mutex);
      pending.reset();
    }
    void keep(PendingUpdate update) {
      std::lock_guard lock(mutex);
      pending = std::move(update);
    }
  };

  // The state of one check, handed from request to callback and back until the responder is
  // answered.
  struct Check {
    std::vector<std::string> endpoints;
    // Index of the feed to ask next; the one asked last is therefore at next - 1.
    std::size_t next = 0;
    std::string current;
    Responder responder;
    // Only the latest failure is kept, and it is reported if no feed gives a usable answer.
    std::string last_error;
    std::shared_ptr<Shared> shared;
  };

  void check(App& app, Responder responder) {
    // Made on the first check and reused by later ones. The timeout is in seconds.
    if (!session_) session_ = glib::Object<SoupSession>::adopt(soup_session_new_with_options("timeout", 20, nullptr));
    // Cleared before asking, so that a check that fails or finds nothing newer leaves no earlier
    // result to install.
    shared_->forget();
    auto state =
        std::make_unique<Check>(Check{endpoints(app), 0, app.config().version, std::move(responder), {}, shared_});
    if (state->endpoints.empty()) {
      state->responder.reject("no update feed is configured");
      return;
    }
    try_next(session_.get(), std::move(state));
  }

  // Sends a request to the next usable feed, or rejects when none is left. With two feeds where
  // the first answers 503, on_answer calls this with next at 1, the second is asked and next
  // becomes 2; if that fails too, the loop does not run and the second error is reported.
  static void try_next(SoupSession* session, std::unique_ptr<Check> state) {
    while (state->next < state->endpoints.size()) {
      // The index moves on before the request is sent, so a failing feed is not asked twice. An
      // address that cannot be parsed yields no message and is passed over.
      auto message = glib::Object<SoupMessage>::adopt(soup_message_new("GET", state->endpoints[state->next++].c_str()));
      if (!message) {
        state->last_error = "bad feed address";
        continue;
      }
      // The check travels with the request and comes back to the callback, which owns it again.
      soup_session_send_and_read_async(session, message.get(), G_PRIORITY_DEFAULT, nullptr, on_answer, state.release());
      return;
    }
    state->responder.reject("no update feed answered: " + state->last_error);
  }

  static void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    // Ownership returns here first, so the state is freed on every way out unless try_next passes
    // it on.
    std::unique_ptr<Check> state(static_cast<Check*>(data));
    quenda::guarded("a verificacao de atualizacao", [&] {
      auto* session = SOUP_SESSION(source);
      glib::Error error;
      glib::Bytes body(soup_session_send_and_read_finish(session, result, error.out()));
      SoupMessage* message = soup_session_get_async_result_message(session, result);
      const guint status = message != nullptr ? soup_message_get_status(message) : 0;
      if (!body || status != 200) {
        state->last_error = !body ? error.message() : "status " + std::to_string(status);
        return try_next(session, std::move(state));
      }
      gsize size = 0;
      const char* text = static_cast<const char*>(g_bytes_get_data(body.get(), &size));
      // Parsing without exceptions gives a discarded value on bad JSON, which is not an object and
      // so fails the next test.
      const Json manifest = Json::parse(text, text + size, nullptr, false);
      if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string()) {
        state->last_error = "the feed answered no version";
        return try_next(session, std::move(state));
      }
      const std::string version = manifest["version"].get<std::string>();
      // An equal or older version resolves with null. The first feed with a valid version settles
      // the check, even when later feeds might announce something newer.
      if (version_numbers(version) <= version_numbers(state->current)) return state->responder.resolve(nullptr);
      const std::string& feed = state->endpoints[state->next - 1];
      // Stored before the page is answered, so an install requested on receiving the answer finds
      // it.
      state->shared->keep(package_of(manifest, version, feed));
      state->responder.resolve({{"available", true},
                                {"currentVersion", state->current},
                                {"version", version},
                                {"date", feed_text(manifest, "pub_date", feed)},
                                {"body", feed_text(manifest, "notes", feed)}});
    });
  }

  // The feed's package for this platform; no address when it names none (the install then says
  // so) or names it badly (said in the log as well).
  static PendingUpdate package_of(const Json& manifest, const std::string& version, const std::string& feed) {
    PendingUpdate update{version, {}, {}};
    const Json* platforms = member(manifest, "platforms");
    // A feed without "platforms" passes silently, while one that has it but lacks a usable entry
    // for this platform is logged.
    if (platforms == nullptr) return update;
    const Json* entry = platforms->is_object() ? member(*platforms, kPlatform) : nullptr;
    if (entry == nullptr || !entry->is_object()) {
      quenda::log_line("[atualizacao] o feed " + feed + " nao traz pacote para " + kPlatform);
      return update;
    }
    update.url = feed_text(*entry, "url", feed);
    update.signature = feed_text(*entry, "signature", feed);
    return update;
  }

  using Args = std::vector<std::pair<std::string, std::string>>;
  std::string text(std::string_view key, const Args& args = {}) const { return translate_(key, args); }

  // Claims the install slot and settles whatever needs no network, so a bad setting is reported
  // before any download. The rest runs on the worker with copies, because it outlasts this call.
  void download_and_install(App& app, Invoke& call) {
    const ChannelRef events = call.channel ? call.channel(call_args(call).value("onEvent", Json())) : nullptr;
    std::optional<PendingUpdate> pending;
    {
      std::lock_guard lock(shared_->mutex);
      // Testing and claiming happen under one lock, so two calls cannot both start. The update is
      // copied, not taken, which lets a failed install be tried again without a new check.
      pending = shared_->pending;
      if (pending && shared_->installing) return call.responder.reject(text("native.updater.busy"));
      if (pending) shared_->installing = true;
    }
    // The slot was not claimed in this case, so there is nothing to release.
    if (!pending) return call.responder.reject(text("native.updater.notChecked"));
    // Holds a shared reference, so the slot can be freed even if the plug-in is gone by the time
    // the worker ends.
    auto release = [shared = shared_] {
      std::lock_guard lock(shared->mutex);
      shared->installing = false;
    };
    // For use after the slot is claimed: a refusal that only rejected would leave later installs
    // answered as busy.
    auto refuse = [&](std::string message) {
      release();
      call.responder.reject(std::move(message));
    };

    // The AppImage runtime sets this to the path of the image file. Without it there is no single
    // file to replace.
    const char* image = std::getenv("APPIMAGE");
    if (image == nullptr || *image == '\0') return refuse(text("native.updater.notAppImage"));
    if (pending->url.empty() || pending->signature.empty()) {
      return refuse(text("native.updater.noPackage", {{"platform", kPlatform}}));
    }
    if (!allowed_package_address(pending->url)) {
      return refuse(text("native.updater.insecureAddress", {{"url", pending->url}}));
    }
    const char* configured_key = test_override("QUENDA_UPDATER_PUBKEY");
    std::string key_text = configured_key != nullptr ? configured_key : "";
    // The configured key is used unless a test build supplies one. A missing setting leaves the
    // text empty, which the parser refuses as malformed.
    if (key_text.empty()) {
      const Json& settings = app.config().plugin_settings;
      if (settings.contains("updater") && settings["updater"].contains("pubkey") &&
          settings["updater"]["pubkey"].is_string()) {
        key_text = settings["updater"]["pubkey"].get<std::string>();
      }
    }
    const auto key = update::parse_public_key(key_text);
    if (!key) return refuse(text("native.updater.malformedKey"));
    const auto signature = update::parse_signature(pending->signature);
    if (!signature) return refuse(text("native.updater.malformedSignature"));

    Install job{std::filesystem::path(image), *pending, *key, *signature, events, call.responder};
    app.runtime().blocking().post([translate = translate_, job = std::move(job), release]() mutable {
      quenda::guarded("a instalacao da atualizacao", [&] {
        std::string failure = install(job, translate);
        if (failure.empty()) job.responder.resolve(nullptr);
        else job.responder.reject(std::move(failure));
      });
      // Covers work that ended without giving an answer, so the page is not left waiting.
      if (!job.responder.answered()) job.responder.reject(translate("native.updater.failed", {}));
      release();
    });
  }

  // All that the worker needs, copied so that it touches neither the application nor the page's
  // call.
  struct Install {
    std::filesystem::path target;
    PendingUpdate update;
    update::PublicKey key;
    update::Signature signature;
    ChannelRef events;
    Responder responder;
  };

  static void send(const ChannelRef& events, const Json& message) {
    // Progress is optional: without a channel, the events are dropped and the install goes on.
    if (events) events->send_json(message);
  }

  // A temporary file beside the target, removed when it goes unless it was installed.
  struct Download {
    std::filesystem::path path;
    quenda::Fd fd;
    bool kept = false;
    ~Download() {
      // The path stays empty until the file exists, so a failed creation removes nothing.
      if (!kept && !path.empty()) ::unlink(path.c_str());
    }
  };

  // Blocking: streams the package beside the target, checks it, and renames it over the target.
  // Answers empty on success, else the text the page shows; the target changes only on success.
  static std::string install(Install& job, const UpdaterTranslate& translate) {
    auto text = [&](std::string_view key, const Args& args = {}) { return translate(key, args); };
    struct stat target_info{};
    // The mode read here is reused for the new file at the end, and anything but a regular file is
    // refused as a target.
    if (::stat(job.target.c_str(), &target_info) != 0 || !S_ISREG(target_info.st_mode)) {
      return text("native.updater.notAppImage");
    }
    Download download;
    // The temporary file has to be in the target's folder: a rename works only within one file
    // system. mkostemp replaces the X's in place, so `pattern` then holds the real name.
    std::string pattern = (job.target.parent_path() / ".quenda-update-XXXXXX").string();
    download.fd = quenda::Fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!download.fd) return text("native.updater.install", {{"error", std::strerror(errno)}});
    download.path = pattern;

    // Separate from the check's session, which belongs to the main thread. The 30 seconds limit a
    // stalled connection, not the whole download.
    auto session = glib::Object<SoupSession>::adopt(soup_session_new_with_options("timeout", 30, nullptr));
    auto message = glib::Object<SoupMessage>::adopt(soup_message_new("GET", job.update.url.c_str()));
    if (!message) return text("native.updater.insecureAddress", {{"url", job.update.url}});
    glib::Error error;
    glib::Object<GInputStream> body =
        glib::Object<GInputStream>::adopt(soup_session_send(session.get(), message.get(), nullptr, error.out()));
    if (!body) return text("native.updater.download", {{"error", error.message()}});
    // A redirect may not lead the download away from https either.
    glib::String landed(g_uri_to_string(soup_message_get_uri(message.get())));
    if (!allowed_package_address(landed.str())) return text("native.updater.insecureAddress", {{"url", landed.str()}});
    const guint status = soup_message_get_status(message.get());
    if (status != 200) return text("native.updater.download", {{"error", "HTTP " + std::to_string(status)}});
    const goffset announced = soup_message_headers_get_content_length(soup_message_get_response_headers(message.get()));
    // A chunked answer announces no length, so the number above is meaningful only with this
    // encoding.
    const bool length_known = soup_message_headers_get_encoding(soup_message_get_response_headers(message.get())) ==
                              SOUP_ENCODING_CONTENT_LENGTH;
    // Refuses early on the announced size. The count in the loop below still applies, for answers
    // that announce none.
    if (length_known && announced > kPackageLimit) return text("native.updater.tooLarge");
    send(job.events, length_known ? Json{{"event", "Started"}, {"data", {{"contentLength", announced}}}}
                                  : Json{{"event", "Started"}, {"data", Json::object()}});

    std::vector<char> piece(kPiece);
    std::int64_t received = 0;
    for (;;) {
      const gssize got = g_input_stream_read(body.get(), piece.data(), piece.size(), nullptr, error.out());
      if (got < 0) return text("native.updater.download", {{"error", error.message()}});
      if (got == 0) break;
      received += got;
      // Tested before writing, so the piece that crosses the limit never reaches the disk. A
      // package of exactly 1073741824 bytes still passes.
      if (received > kPackageLimit) return text("native.updater.tooLarge");
      // A write may take less than it was given. If 40000 of 65536 bytes are written, the next
      // turn continues at offset 40000 with the remaining 25536.
      for (gssize written = 0; written < got;) {
        const ssize_t n = ::write(download.fd.get(), piece.data() + written, static_cast<std::size_t>(got - written));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return text("native.updater.install", {{"error", std::strerror(errno)}});
        written += n;
      }
      // Reports the size of this piece, not the total so far; the receiver adds them up.
      send(job.events, {{"event", "Progress"}, {"data", {{"chunkLength", got}}}});
    }
    if (length_known && received != announced) {
      return text("native.updater.shortDownload",
                  {{"received", std::to_string(received)}, {"total", std::to_string(announced)}});
    }
    // The data is forced to disk before the rename, so a crash cannot leave the target's name on a
    // file with missing content. Closing also matters: Linux refuses to run a program that is
    // still open for writing.
    if (::fsync(download.fd.get()) != 0 || !download.fd.close()) {
      return text("native.updater.install", {{"error", std::strerror(errno)}});
    }

    // Checks the file as it lies on disk, after the last write and before anything touches the
    // target.
    const update::Refusal refusal = update::verify_file(job.key, job.signature, download.path, job.update.version);
    if (refusal != update::Refusal::none) {
      quenda::log_line("[atualizacao] pacote da versao " + job.update.version + " recusado: " +
                       std::string(update::refusal_word(refusal)));
      // The refusal's word completes the catalogue key: other_key becomes
      // "native.updater.otherKey".
      return text("native.updater." + std::string(update::refusal_word(refusal)));
    }
    // The new program keeps the permission bits of the one it replaces.
    if (::chmod(download.path.c_str(), target_info.st_mode & 07777) != 0 ||
        ::rename(download.path.c_str(), job.target.c_str()) != 0) {
      return text("native.updater.install", {{"error", std::strerror(errno)}});
    }
    // After the rename the temporary name no longer exists, so the destructor has nothing to
    // remove.
    download.kept = true;
    quenda::log_line("[atualizacao] versao " + job.update.version + " instalada em " + job.target.string());
    send(job.events, {{"event", "Finished"}});
    return {};
  }

  UpdaterTranslate translate_;
  // Shared ownership lets a running check or install keep using it independently of the plug-in's
  // lifetime.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  // Empty until the first check.
  glib::Object<SoupSession> session_;
};

}  // namespace

std::unique_ptr<Plugin> make_updater(UpdaterTranslate translate) {
  return std::make_unique<UpdaterPlugin>(std::move(translate));
}

}  // namespace host::plugins
