// The host layer in a real window: the real page files and policy, the real page-side script and
// plug-ins, WebKit under its own X server. The test drives the page by running scripts in it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "app/context.h"
#include "host/app.h"
#include "host/compositing.h"
#include "host/glib_glue.h"
#include "host/plugins/plugins.h"
#include "host/relaunch.h"
#include "i18n/catalog.h"
#include "support/page_script.h"
#include "support/stderr_to_file.h"

namespace {

// Compared without regard to member order: the page decides how it orders what it sends.
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The byte streams send messages of exactly this size and the tests compute their totals from it:
// 64 messages make 4,194,304 bytes. Page scripts cannot see the constant, and the reload test
// spells it as 65536, so a change here has to be carried there by hand.
constexpr std::size_t kBatch = 64 * 1024;
// Empty, one byte, around one batch, and a ring's worth that crosses several batches.
constexpr std::size_t kMixedSizes[] = {0, 1, 3, 45 * 1024, kBatch - 1, kBatch, kBatch + 1, 256 * 1024};

// A page that a preview frame shows: it tries to call the program and reports what happened.
constexpr std::string_view kPreviewProbe = R"(<!doctype html><script>
let report = (r) => parent.postMessage(r, "*");
try {
  window.webkit.messageHandlers.quenda
    .postMessage(JSON.stringify({token: "0", cmd: "probe", args: {}}))
    .then((v) => report("answered:" + v), (e) => report("refused:" + e));
} catch (e) { report("no-handler:" + e); }
report("host:" + (typeof window.__QUENDA_HOST__));
</script>)";

// A preview page that sets up a receiver of its own where the host's page has one, and reports
// every delivery that reaches it.
constexpr std::string_view kPreviewReceiver = R"(<!doctype html><script>
window.__quendaHostReceive = (batch) => { parent.postMessage("delivered:" + JSON.stringify(batch).slice(0, 40), "*"); return []; };
parent.postMessage("ready", "*");
</script>)";

struct Harness {
  std::shared_ptr<host::App> app;
  std::optional<quenda::appconfig::ApplicationContext> context;
  // Guards `opened`, which the opener plug-in's callback fills and the tests read.
  std::mutex opened_mutex;
  std::vector<std::string> opened;  // addresses handed to the stand-in system handler
  // Counts runs of the `probe` command. The preview page is the only one that tries it, and its
  // test requires the count to stay at zero.
  std::atomic<int> probes{0};
  // Kept by `hold_channel` beyond the command that made it, so that a test can still send on it
  // after its page or web process has gone. The next `hold_channel` replaces it.
  host::ChannelRef held;
  // What the stream that outlives its page saw.
  std::atomic<bool> stream_done{false};
  // This count and `failed_again` are stored before `stream_done` becomes true, so a test that has
  // seen `stream_done` reads their final values.
  std::atomic<std::uint64_t> sends_before_failure{0};
  std::atomic<bool> failed_again{false};

  // Also holds the window state file that the last test reads back.
  std::filesystem::path home;

  // The calls of road_echo, in the order they came, and whether one came on the main thread.
  std::mutex road_mutex;
  // Signalled after each `road_echo`. The tests wait on this instead of spinning, because spinning
  // would turn the main loop that they mean to hold still.
  std::condition_variable road_changed;
  std::vector<int> road_seen;
  bool road_on_main_thread = false;
  // What the last road_echo said of the answer before it ("got").
  std::int64_t road_got = -1;

  // The stream paced by the page's acknowledgements (credit_stream).
  std::mutex credit_mutex;
  // Signalled for each acknowledgement and when the stream ends. The sending thread and the test
  // both wait on it, so every wake-up has to use notify_all.
  std::condition_variable credit_changed;
  // Counted in bytes, while `credit_sent` counts messages. Comparisons between the two go through
  // `kBatch`.
  std::uint64_t credit_acknowledged = 0;
  int credit_sent = 0;
  // Once true it stays true until the next `credit_stream`, so one acknowledgement on the main
  // thread among many is enough to be seen.
  bool credit_on_main_thread = false;
  // Set when the sending thread ends, even if it gave up after a timeout or a failed send. A test
  // therefore has to check the counts as well.
  bool credit_done = false;

  // The environment is redirected before the context and the application are made, so that neither
  // sees the real user's folders. The object stays alive until the process ends, which lets
  // callbacks and detached threads keep `this`.
  Harness() {
    // The application's folders live in a folder of the test's own, with a window state recorded
    // by an earlier run that the main window must not take at creation.
    char folder[] = "/tmp/quenda-host-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, which is why `folder` is a writable
    // array and not a pointer to a literal.
    home = mkdtemp(folder);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    const auto config_dir = home / "config" / "br.com.halvert.quenda";
    std::filesystem::create_directories(config_dir);
    // The unnamed stream is closed at the end of this statement, so the state is on disk before
    // the application is built. The last test looks for exactly this position, 3 and 2, when it
    // checks that the record was not applied.
    std::ofstream(config_dir / ".window-state.json") << R"({"main": {"x": 3, "y": 2, "fullscreen": false}})";

    context.emplace(quenda::appconfig::generated_context());
    // These tests are about the host with its window on screen; the program's own opening of the
    // hidden main window is the window tests' concern.
    for (auto& window : context->config.windows) window.visible = true;
    // Stands in for the system's handler: the address is recorded and nothing is launched.
    auto opener = std::make_unique<host::plugins::OpenerPlugin>([this](const std::string& url) {
      std::lock_guard lock(opened_mutex);
      opened.push_back(url);
      return std::string();
    });
    host::Builder builder;
    builder.plugin(host::plugins::make_app())
        .plugin(host::plugins::make_event())
        .plugin(host::plugins::make_window())
        .plugin(host::plugins::make_dialog())
        .plugin(host::plugins::make_updater(quenda::i18n::tr_pairs))
        .plugin(host::plugins::make_notification())
        .plugin(std::move(opener))
        .plugin(std::make_unique<host::plugins::WindowStatePlugin>(std::vector<std::string>{"main"}))
        .register_uri_scheme("preview",
                             [](const host::SchemeRequest& request, host::SchemeReply reply) {
                               // Chooses one of two fixed pages by path. The pointers refer to
                               // constants at namespace scope, so they are valid whenever a
                               // request comes.
                               const std::string_view* body = request.path == "/probe.html"      ? &kPreviewProbe
                                                              : request.path == "/receiver.html" ? &kPreviewReceiver
                                                                                                 : nullptr;
                               // Leaving here with the reply keeps the null `body` from being
                               // dereferenced below.
                               if (body == nullptr) return reply(host::SchemeResponse::not_found());
                               host::SchemeResponse page;
                               page.content_type = "text/html";
                               page.body.assign(body->begin(), body->end());
                               reply(std::move(page));
                             })
        .invoke_handler([this](host::Invoke call) { return handle(std::move(call)); })
        .road_commands({"road_echo"});
    // `app` is assigned before `start` runs, because `view` and the `emit_from_worker` command
    // read this member and would otherwise find it empty.
    app = builder.build(context->config);
    app->start({});
  }

  // Answers true when the command's name is known, even if the call was rejected, and false
  // otherwise. The page sees the false case as "Command Echo not found" when it asks for `Echo`.
  bool handle(host::Invoke call) {
    // Copies a JSON payload into a value that compares without regard to member order. A byte
    // payload leaves `args` null, so the byte commands read `call.payload` itself.
    const Json args = std::holds_alternative<host::Json>(call.payload) ? Json(std::get<host::Json>(call.payload)) : Json();
    if (call.command == "echo") {
      call.responder.resolve(args);
    } else if (call.command == "road_echo") {
      {
        // The call is recorded before it is answered. A page that waits for answer 5 before
        // sending call 6 therefore has its calls recorded in that order. The lock ends with this
        // block, so neither the notification nor the answer is made while holding it.
        std::lock_guard lock(road_mutex);
        road_seen.push_back(args.value("n", -1));
        // True on the thread that is running the default main context. The flag only gathers, so
        // one road call handled there stays visible after later calls that were not.
        road_on_main_thread = road_on_main_thread || g_main_context_is_owner(g_main_context_default());
        // A call without `got` sets this back to -1, so the value belongs to the latest call
        // alone.
        road_got = args.value("got", std::int64_t{-1});
      }
      road_changed.notify_all();
      if (args.value("fail", false)) {
        // The number goes back with the error so that the test can tell which call of a series was
        // refused.
        call.responder.reject({{"code", "refused"}, {"n", args.value("n", -1)}});
      } else {
        // "answer": the length of a text to answer with.
        call.responder.resolve({{"n", args.value("n", -1)},
                                {"length", args.value("long", std::string()).size()},
                                {"text", std::string(args.value("answer", std::size_t{0}), 'y')}});
      }
    } else if (call.command == "fail") {
      call.responder.reject({{"code", "not_found"}, {"message", "absent"}});
    } else if (call.command == "bytes_length") {
      // Null when the call carried JSON. The answer is then a text, which fails the test's
      // comparison with a number instead of throwing here.
      const auto* bytes = std::get_if<host::Bytes>(&call.payload);
      call.responder.resolve(bytes ? Json(bytes->size()) : Json("not bytes"));
    } else if (call.command == "bytes_echo") {
      const auto* bytes = std::get_if<host::Bytes>(&call.payload);
      // `Json::binary` marks the value as bytes. Without it the vector would become a JSON array
      // of numbers, and the page checks that it gets a Uint8Array.
      call.responder.resolve(bytes ? Json::binary(*bytes) : Json("not bytes"));
    } else if (call.command == "large") {
      // An answer of `size` bytes: text, raw bytes, or an error whose message is that long.
      const std::size_t size = args["size"].get<std::size_t>();
      const std::string kind = args["kind"].get<std::string>();
      std::string text(size, 'x');
      // Every thousandth character is a letter from a cycling alphabet: index 0 is 'a', 1000 is
      // 'b', 26000 is 'a' again. Pieces lost or put in the wrong place then show, which a run of
      // equal letters would hide. The page builds the same text to compare, so the two formulas
      // must change together.
      for (std::size_t i = 0; i < size; i += 1000) text[i] = static_cast<char>('a' + (i / 1000) % 26);
      if (kind == "bytes") {
        host::Bytes bytes(size);
        // The page checks the same formula reduced to a byte: index 36 gives 252, and index 37
        // gives 259, which is stored as 3.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
        call.responder.resolve(Json::binary(std::move(bytes)));
      } else if (kind == "error") {
        call.responder.reject({{"code", "too_large"}, {"message", text}});
      } else {
        // The accented word takes five bytes in UTF-8 for three characters, so a mix-up of byte
        // and character counts would damage the end of the answer.
        call.responder.resolve({{"content", text}, {"accent", "ção"}});
      }
    } else if (call.command == "hold_channel") {
      // The channel may come back null. The answer says whether one was found, and the tests
      // assert on `held` before sending.
      held = call.channel(args["onOutput"]);
      call.responder.resolve(held != nullptr);
    } else if (call.command == "probe") {
      ++probes;
      call.responder.resolve("probe ran");
    } else if (call.command == "emit_from_worker") {
      auto target = app;
      // The thread takes its own reference to the application and its own copy of the number,
      // since `args` ends with this call. The command answers without waiting for the event, so
      // the page has to be listening before it invokes this.
      std::thread([target, n = args.value("n", 0)] { target->emit("test://ping", {{"n", n}}); }).detach();
      call.responder.resolve(nullptr);
    } else if (call.command == "stream") {
      host::ChannelRef channel = call.channel(args["onOutput"]);
      if (!channel) {
        call.responder.reject("no channel");
        // Still true: the command was known and has been answered. False would say that nobody
        // handled it.
        return true;
      }
      const int batches = args["batches"].get<int>();
      // The responder and the channel are copied into the thread because `call` is gone once
      // `handle` returns. The page's promise settles only when the whole stream has been sent or a
      // batch was refused.
      std::thread([channel, batches, responder = call.responder] {
        channel->send_json({{"type", "start"}, {"batches", batches}});
        std::vector<std::uint8_t> batch(kBatch);
        // Runs on across batches and is never reset, so a batch that is lost, repeated or swapped
        // would put the page's own counter out of step with the bytes.
        std::uint32_t counter = 0;
        for (int b = 0; b < batches; ++b) {
          // The pattern starts 0, 17, 33: counter 1 gives 138, which shifted right by three is 17.
          // The page computes the same with Math.imul, which keeps the low 32 bits as the unsigned
          // product here does.
          for (auto& byte : batch) byte = static_cast<std::uint8_t>((counter++ * 131u + 7u) >> 3);
          // The first refused batch ends the stream with a rejection, and no `end` message follows
          // it. A page that sees `end` can thus take every batch as sent.
          if (!channel->send_bytes(batch)) return responder.reject("send failed");
        }
        channel->send_json({{"type", "end"}});
        responder.resolve(nullptr);
      }).detach();
    } else if (call.command == "mixed_stream") {
      // Byte messages of every size class and every byte value, between JSON messages of the
      // same channel and of a second one.
      host::ChannelRef output = call.channel(args["onOutput"]);
      // The second channel shows whether order holds between channels and not just within one.
      host::ChannelRef other = call.channel(args["other"]);
      if (!output || !other) {
        call.responder.reject("no channel");
        return true;
      }
      std::thread([output, other, responder = call.responder] {
        // Runs on through all the sizes, as the page's own `step` does, so a byte lost in one
        // message shows as damage in the next.
        std::uint32_t step = 0;
        for (std::size_t size : kMixedSizes) {
          std::vector<std::uint8_t> message(size);
          // Because 97 is odd, any 256 successive steps give every byte value once. Step 3 gives
          // 291, stored as 35.
          for (auto& byte : message) byte = static_cast<std::uint8_t>(step++ * 97u);
          // The three sends are tried in this order and the first failure skips the rest. An empty
          // message is sent too, and the test expects the page to log it as "bytes 0".
          if (!output->send_json({{"size", size}}) || !output->send_bytes(message) ||
              !other->send_json({{"after", size}})) {
            return responder.reject("send failed");
          }
        }
        responder.resolve(nullptr);
      }).detach();
    } else if (call.command == "credit_stream") {
      // 64 KiB messages, never more than four unacknowledged, acknowledged by the page over the
      // channel itself.
      host::ChannelRef channel = call.channel(args["onOutput"]);
      if (!channel) {
        call.responder.reject("no channel");
        return true;
      }
      {
        // The counters outlive the command, so they start over here before the callback is set and
        // before the thread can send.
        std::lock_guard lock(credit_mutex);
        credit_acknowledged = 0;
        credit_sent = 0;
        credit_on_main_thread = false;
        credit_done = false;
      }
      // Set before the sending thread starts, so that no acknowledgement can come before there is
      // something to count it. It takes `credit_mutex`, so it must not be called while the sending
      // thread holds that lock.
      channel->on_acknowledged([this](std::uint64_t bytes) {
        std::lock_guard lock(credit_mutex);
        credit_acknowledged += bytes;
        credit_on_main_thread = credit_on_main_thread || g_main_context_is_owner(g_main_context_default());
        credit_changed.notify_all();
      });
      // Read here because `args` does not live as long as the thread.
      const int messages = args["messages"].get<int>();
      std::thread([this, channel, messages] {
        std::vector<std::uint8_t> message(kBatch);
        std::uint32_t counter = 0;
        for (int m = 0; m < messages; ++m) {
          {
            // This lock ends before `send_bytes`. If it were held through the send, an
            // acknowledgement could not be counted in the meantime.
            std::unique_lock lock(credit_mutex);
            // With nothing acknowledged the thread sends messages while the count is 0 to 3, then
            // stops at four. The fifth needs 65536 acknowledged bytes; one byte less still divides
            // to 0. A wait of 60 seconds without credit ends the stream.
            if (!credit_changed.wait_for(lock, 60s, [&] { return credit_sent < 4 + static_cast<int>(credit_acknowledged / kBatch); })) break;
          }
          for (auto& byte : message) byte = static_cast<std::uint8_t>((counter++ * 131u + 7u) >> 3);
          if (!channel->send_bytes(message)) break;
          // Counted after the send, so an acknowledgement may be recorded before its message is.
          // That cannot open the window too far, because this same thread adds the message before
          // it looks at the window again.
          std::lock_guard lock(credit_mutex);
          ++credit_sent;
        }
        std::unique_lock lock(credit_mutex);
        // Up to four messages can still be unacknowledged when the loop ends. They are waited for
        // here, so that the test finds final counts once `credit_done` is set.
        credit_changed.wait_for(lock, 60s, [&] { return credit_acknowledged >= credit_sent * kBatch; });
        credit_done = true;
        credit_changed.notify_all();
      }).detach();
      // Answered at once, while the stream goes on. Its end is told through `credit_done` and not
      // through the page's promise.
      call.responder.resolve(nullptr);
    } else if (call.command == "stream_until_gone") {
      host::ChannelRef channel = call.channel(args["onOutput"]);
      if (!channel) {
        call.responder.reject("no channel");
        return true;
      }
      call.responder.resolve(nullptr);
      // Cleared before the thread exists, so that a true value left by an earlier stream is not
      // taken for the end of this one.
      stream_done = false;
      std::thread([this, channel] {
        // The content is constant because the test only counts sends here and does not check the
        // bytes.
        const std::vector<std::uint8_t> batch(kBatch, 0x5a);
        std::uint64_t sent = 0;
        // Held back like a terminal's pump, so the queue stays bounded while the page lags.
        while (channel->send_bytes(batch)) {
          // Counts the sends that were accepted. The wait that follows allows up to eight batches,
          // 512 KiB, in the queue. It also ends when the channel closes, since a queue that no
          // page drains would otherwise hold this thread forever.
          ++sent;
          while (channel->queued_bytes() > 8 * kBatch && !channel->closed()) std::this_thread::sleep_for(1ms);
        }
        sends_before_failure = sent;
        // True only if both kinds of message are refused after the first failure. The JSON send is
        // tried only once the byte send has failed.
        failed_again = !channel->send_bytes(batch) && !channel->send_json({{"type", "after"}});
        stream_done = true;
      }).detach();
    } else {
      return false;
    }
    return true;
  }

  // Asks the application for the window at each use, so no pointer to the view is kept here.
  WebKitWebView* view() { return app->window("main")->web_view(); }

  // Answers false when the deadline passes first. A condition that is never true is therefore a
  // way to let a fixed time go by with the main loop turning.
  static bool spin_until(const std::function<bool()>& done, std::chrono::seconds deadline = 30s) {
    return page_testing::spin_until(done, deadline);
  }

  // Runs an async function body in the page and answers its resolved value as JSON.
  Json page(const std::string& body) {
    // The script runs while this thread spins the main loop, and the call returns only when it has
    // finished. A test that wants the loop held must first start its work with a script that
    // returns early, then block without calling `page`. Errors are noted with the script's text
    // and the test goes on.
    auto out = page_testing::start_in_page(view(), body);
    EXPECT_TRUE(spin_until([&] { return out->done; })) << "page script did not finish: " << body;
    EXPECT_EQ(out->error, "") << body;
    return out->value;
  }

  // Asks the page for its host object only once loading has ended, so the script is not started in
  // a page about to be replaced. The assertion returns from this function alone, so a caller goes
  // on after a failure.
  void wait_for_page() {
    ASSERT_TRUE(spin_until([&] {
      return !webkit_web_view_is_loading(view()) && page("return typeof window.__QUENDA_HOST__") == "object";
    }));
  }
};

Harness& harness() {
  // Shared by every test: one window and page for the whole program, its folder removed at exit.
  static Harness* h = [] {
    // Never deleted: callbacks hold `this`, and detached threads may still use its members when a
    // test has ended.
    auto* created = new Harness();
    // The exit handler takes no captures, so the path lives in a static. It is constructed before
    // the handler is registered, which means it is destroyed after the handler has run.
    static std::filesystem::path home = created->home;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(home, ignored);
    });
    // Waiting inside the initializer gives even the first test a loaded page. A test that reloads
    // the page has to wait again before it ends, because the next one does not.
    created->wait_for_page();
    return created;
  }();
  return *h;
}

TEST(HostWindow, page_comes_from_the_store_under_its_policy) {
  auto& h = harness();
  EXPECT_EQ(h.page("return document.getElementById('boot').textContent"), "Quenda");
  EXPECT_EQ(h.page("return location.href"), "quenda://localhost/index.html");
  // The policy forbids evaluating text as code.
  EXPECT_EQ(h.page("try { eval('1 + 1'); return 'allowed'; } catch (e) { return 'refused'; }"), "refused");
  Json header = h.page(R"(
    const r = await fetch(location.href);
    return {csp: r.headers.get('content-security-policy'), html: await r.text(),
            nonce: document.querySelector('style').nonce};)");
  // The headers belong to the fetch, which is a second response for the same address, while the
  // nonce read from `document` came with the first. That is what allows the check for reuse below.
  const std::string csp = header["csp"];
  EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
  EXPECT_NE(csp.find("'nonce-"), std::string::npos) << csp;
  // Each response carries its own nonce, written into the page's boot style.
  const std::string nonce = header["nonce"];
  EXPECT_FALSE(nonce.empty());
  EXPECT_EQ(csp.find("'nonce-" + nonce + "'"), std::string::npos) << "a second response reused the nonce";
  // The placeholder must have been replaced in the served text; a page sent with it would carry a
  // nonce that its policy does not name.
  EXPECT_EQ(std::string(header["html"]).find("__QUENDA_STYLE_NONCE__"), std::string::npos);
}

// Xvfb's GL is Mesa's llvmpipe, as in a virtual machine or on a remote desktop: the page is painted
// without the engine's accelerated compositing, and still draws WebGL where it asks for it.
TEST(HostWindow, where_gl_draws_in_software_the_page_is_painted_without_accelerated_compositing) {
  auto& h = harness();
  // Asserted and not just expected, since the checks on the view that follow hold only where the
  // renderer is a software one.
  ASSERT_TRUE(host::draws_in_software(host::gl_renderer())) << "renderer: " << host::gl_renderer();
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(h.view())),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Turning acceleration off for the page must not take WebGL 2 away from a canvas that asks for
  // it.
  EXPECT_EQ(h.page("return !!document.createElement('canvas').getContext('webgl2')"), true);

  struct Case {
    const char* renderer;
    bool software;
  };
  // Naming LLVM is not enough to count as software: the radeonsi and SVGA3D names contain it and
  // are expected to be false, while "llvmpipe" is expected to be true.
  for (const Case& c : {Case{"llvmpipe (LLVM 15.0.6, 256 bits)", true}, Case{"softpipe", true},
                        Case{"Software Rasterizer", true}, Case{"SwiftShader Device (Subzero)", true},
                        Case{"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
                        Case{"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", false},
                        Case{"SVGA3D; build: RELEASE;  LLVM;", false}, Case{"virgl (NVIDIA GeForce GTX 1080)", false},
                        Case{"", false}}) {
    EXPECT_EQ(host::draws_in_software(c.renderer), c.software) << c.renderer;
  }
}

// Served files keep their type beside the other headers: under "nosniff" a style sheet or module
// without one is refused, and the page would run unstyled.
TEST(HostWindow, served_files_carry_their_type) {
  auto& h = harness();
  Json types = h.page(R"(
    const sheet = document.querySelector('link[rel="stylesheet"]');
    const type = async (url) => (await fetch(url)).headers.get('content-type') ?? 'none';
    return {page: await type(location.href), sheet: sheet ? await type(sheet.href) : 'no style sheet linked'};)");
  // A search for the prefix that may match only at position 0, so a charset after the type is
  // accepted. A missing header arrives as 'none' and fails here with the whole answer printed.
  EXPECT_EQ(types["page"].get<std::string>().rfind("text/html", 0), 0u) << types.dump();
  EXPECT_EQ(types["sheet"].get<std::string>().rfind("text/css", 0), 0u) << types.dump();
}

TEST(HostWindow, commands_answer_once_with_value_or_error) {
  auto& h = harness();
  EXPECT_EQ(h.page("return await __QUENDA_HOST__.invoke('echo', {a: [1, 'two'], b: null})"),
            Json({{"a", {1, "two"}}, {"b", nullptr}}));
  EXPECT_EQ(h.page("try { await __QUENDA_HOST__.invoke('fail', {}); return 'resolved'; } catch (e) { return e; }"),
            Json({{"code", "not_found"}, {"message", "absent"}}));
  // Command names are matched with their case: the harness knows `echo`, and `Echo` goes through
  // the whole chain in `handle` to the final false.
  EXPECT_EQ(h.page("try { await __QUENDA_HOST__.invoke('Echo', {}); } catch (e) { return e; }"),
            "Command Echo not found");
  EXPECT_EQ(h.page("return await __QUENDA_HOST__.invoke('bytes_length', new Uint8Array([1, 2, 3, 4, 5]))"), 5);
  // Sends each byte value from 0 to 255 once, so a path that treats bytes as text would change the
  // upper half or stop at the zero.
  EXPECT_EQ(h.page(R"(
    const sent = new Uint8Array(256).map((_, i) => i);
    const got = await __QUENDA_HOST__.invoke('bytes_echo', sent);
    return [got instanceof Uint8Array, got.length, got.every((b, i) => b === i)];)"),
            Json({true, 256, true}));
}

// Above what one IPC message should carry the answer waits on the page's own scheme; the caller
// gets the same value either way.
TEST(HostWindow, answers_of_every_size_reach_the_caller_whole) {
  auto& h = harness();
  // The sizes lie on both sides of 64 KiB: 10, 65436, 65536 and 3145728. Each is asked for as
  // text, as bytes and as an error, because a rejection has to survive a large message as well as
  // a value does.
  Json got = h.page(R"(
    const out = [];
    const expected = (size) => { let t = ''; for (let i = 0; i < size; i++) t += i % 1000 ? 'x' : String.fromCharCode(97 + (i / 1000) % 26); return t; };
    for (const size of [10, 64 * 1024 - 100, 64 * 1024, 3 * 1024 * 1024]) {
      const text = await __QUENDA_HOST__.invoke('large', {kind: 'text', size});
      const bytes = await __QUENDA_HOST__.invoke('large', {kind: 'bytes', size});
      const error = await __QUENDA_HOST__.invoke('large', {kind: 'error', size}).then(() => 'resolved', (e) => e);
      out.push([
        text.content === expected(size) && text.accent === 'ção',
        bytes instanceof Uint8Array && bytes.length === size && bytes.every((b, i) => b === ((i * 7) & 255)),
        error.code === 'too_large' && error.message === expected(size),
      ]);
    }
    return out;)");
  EXPECT_EQ(got, Json({{true, true, true}, {true, true, true}, {true, true, true}, {true, true, true}}));
}

TEST(HostWindow, plugin_calls_follow_the_grant_table) {
  auto& h = harness();
  EXPECT_EQ(h.page("return await __QUENDA_HOST__.invoke('plugin:app|version')"), h.app->config().version);
  // The harness registers the window plug-in, yet its `set_size` is among the calls that must
  // fail: being registered does not make a command callable from the page.
  Json refused = h.page(R"(
    const tries = ['plugin:window|set_size', 'plugin:fs|read_file', 'plugin:process|exit'];
    const out = [];
    for (const t of tries) { try { await __QUENDA_HOST__.invoke(t, {}); out.push('ran'); } catch (e) { out.push('refused'); } }
    return out;)");
  EXPECT_EQ(refused, Json({"refused", "refused", "refused"}));
}

// Plug-in arguments of the wrong kind once threw out of the plug-in: each call is now answered
// with what was wrong, and the next call is answered as ever.
TEST(HostWindow, plugin_arguments_of_the_wrong_kind_are_refused_with_what_was_wrong) {
  auto& h = harness();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plugin:dialog|message", R"({message: 5})"},
      {"plugin:dialog|message", R"({message: "ok", buttons: ["Ok"]})"},
      {"plugin:dialog|open", R"({options: {multiple: "yes"}})"},
      {"plugin:dialog|save", R"({options: "/tmp"})"},
      {"plugin:dialog|open", R"({options: {filters: [{name: 3, extensions: ["md"]}]}})"},
      {"plugin:notification|notify", R"({options: {title: "t", body: {}}})"},
      {"plugin:opener|open_url", R"({url: 42})"},
      {"plugin:window|set_theme", R"({theme: true})"},
      {"plugin:window-state|restore_state", R"({label: ["main"]})"},
  };
  // Matched to `cases` by position, so a case added to one list needs its text at the same place
  // in the other. The text names the command, the argument and the kind that was found.
  const std::vector<std::string> expected = {
      "plugin:dialog|message: the argument `message` must be text, not number",
      "plugin:dialog|message: the argument `buttons` must be text, not array",
      "plugin:dialog|open: the argument `multiple` must be true or false, not string",
      "plugin:dialog|save: the argument `options` must be an object, not string",
      "plugin:dialog|open: the argument `name` must be text, not number",
      "plugin:notification|notify: the argument `body` must be text, not object",
      "plugin:opener|open_url: the argument `url` must be text, not number",
      "plugin:window|set_theme: the argument `theme` must be text, not boolean",
      "plugin:window-state|restore_state: the argument `label` must be text, not array",
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [command, args] = cases[i];
    // The arguments are pasted into the script as a JavaScript literal, which is why their member
    // names stand without quotes.
    EXPECT_EQ(h.page("try { await __QUENDA_HOST__.invoke('" + command + "', " + args +
                     "); return 'resolved'; } catch (e) { return e; }"),
              expected[i]);
  }
  std::lock_guard lock(h.opened_mutex);
  // The list is shared by all tests and nothing clears it, so this holds only while the test runs
  // before the link test further down, which adds an address.
  EXPECT_TRUE(h.opened.empty());
  // One more honest call shows that the host still answers after all the refusals.
  EXPECT_EQ(h.page("return await __QUENDA_HOST__.invoke('plugin:app|version')"), h.app->config().version);
}

TEST(HostWindow, event_from_a_worker_thread_reaches_listen) {
  auto& h = harness();
  // The listener is in place before the command is invoked, since the event may be emitted at
  // once. The poll then gives it up to 200 steps of 10 ms, about two seconds, because the
  // command's answer does not mean the event has come.
  Json got = h.page(R"(
    const seen = [];
    const unlisten = await __QUENDA_HOST__.listen('test://ping', (e) => seen.push(e.payload.n));
    await __QUENDA_HOST__.invoke('emit_from_worker', {n: 7});
    for (let i = 0; i < 200 && seen.length === 0; i++) await new Promise((r) => setTimeout(r, 10));
    unlisten();
    return seen;)");
  EXPECT_EQ(got, Json({7}));
}

TEST(HostWindow, channel_delivers_64k_batches_in_order_intact) {
  auto& h = harness();
  // The promise resolves on `end`, and the totals are read after that. A byte message that
  // overtook or trailed `end` would therefore also show as a wrong sum. `bad` keeps the offset of
  // the first wrong byte only.
  Json result = h.page(R"(
    const batches = 64;
    let counter = 0, bytes = 0, bad = -1, order = [], messages = 0;
    const done = new Promise((resolve) => {
      const ch = __QUENDA_HOST__.createChannel((m) => {
        if (m instanceof Uint8Array) {
          messages++;
          for (let i = 0; i < m.length; i++, counter++) {
            if (m[i] !== (((Math.imul(counter, 131) + 7) >>> 3) & 255) && bad < 0) bad = bytes + i;
          }
          bytes += m.length;
        } else {
          order.push(m.type);
          if (m.type === 'end') resolve();
        }
      });
      __QUENDA_HOST__.invoke('stream', {onOutput: ch, batches});
    });
    await done;
    return {bytes, bad, order, messages};)");
  EXPECT_EQ(result["bytes"], 64 * kBatch);
  EXPECT_EQ(result["messages"], 64) << "a 64 KiB message must arrive as one message";
  EXPECT_EQ(result["bad"], -1) << "first damaged byte";
  EXPECT_EQ(result["order"], Json({"start", "end"}));
}

// Passes only when no value is lost and no message changes place: the page writes the deliveries
// of both channels into one log, which must equal the sending order.
TEST(HostWindow, channel_bytes_lose_values_or_order_between_json_messages) {
  auto& h = harness();
  // The script ends when the second channel reports 262144, the last of `kMixedSizes`. If the last
  // size in that table changes, this number has to follow, or the promise never resolves.
  Json result = h.page(R"(
    const log = [];
    let step = 0, bad = -1;
    const check = (m) => {
      for (let i = 0; i < m.length; i++, step++) {
        if (m[i] !== (Math.imul(step, 97) & 255) && bad < 0) bad = step;
      }
      return m.length;
    };
    let output, other;
    await new Promise((resolve, reject) => {
      output = __QUENDA_HOST__.createChannel((m) => log.push(m instanceof Uint8Array ? 'bytes ' + check(m) : 'json ' + m.size));
      other = __QUENDA_HOST__.createChannel((m) => {
        log.push('other ' + m.after);
        if (m.after === 262144) resolve();
      });
      __QUENDA_HOST__.invoke('mixed_stream', {onOutput: output, other}).catch(reject);
    });
    output.dispose();
    other.dispose();
    return {log, bad};)");
  // Built in the order of the sends in `mixed_stream`: for size 3 the log must read "json 3",
  // "bytes 3", "other 3".
  Json expected = Json::array();
  for (std::size_t size : kMixedSizes) {
    expected.push_back("json " + std::to_string(size));
    expected.push_back("bytes " + std::to_string(size));
    expected.push_back("other " + std::to_string(size));
  }
  EXPECT_EQ(result["log"], expected);
  EXPECT_EQ(result["bad"], -1) << "first damaged byte";
}

// Neither the bytes nor their acknowledgements wait for the program's main loop: a stream that
// sends only as the page acknowledges runs to its end while that loop is held up.
TEST(HostWindow, channel_bytes_and_acknowledgements_flow_while_the_main_loop_is_held) {
  auto& h = harness();
  constexpr int kMessages = 64;
  // Returns after the first message, while the stream is still running, because `page` turns the
  // main loop until its script ends. The later messages are counted in `window.__credit`, where a
  // second script can find them.
  h.page(R"(
    window.__credit = {bytes: 0, bad: -1, counter: 0};
    const got = window.__credit;
    await new Promise((resolve) => {
      const ch = __QUENDA_HOST__.createChannel((m) => {
        for (let i = 0; i < m.length; i++, got.counter++) {
          if (m[i] !== (((Math.imul(got.counter, 131) + 7) >>> 3) & 255) && got.bad < 0) got.bad = got.bytes + i;
        }
        got.bytes += m.length;
        got.acknowledged = ch.acknowledge(m.length);
        resolve();
      });
      __QUENDA_HOST__.invoke('credit_stream', {onOutput: ch, messages: )" + std::to_string(kMessages) + R"(});
    });
    return true;)");
  {
    // The main loop does not turn while this thread waits.
    std::unique_lock lock(h.credit_mutex);
    // Waiting releases the mutex, so acknowledgements can be counted, but it blocks this thread
    // and with it the main loop. If deliveries or acknowledgements needed that loop, the sender
    // would stop at its window of four messages.
    EXPECT_TRUE(h.credit_changed.wait_for(lock, 60s, [&] { return h.credit_done; }))
        << "the stream stalled at " << h.credit_sent << " messages, " << h.credit_acknowledged
        << " bytes acknowledged, with the main loop held";
    EXPECT_EQ(h.credit_sent, kMessages);
    EXPECT_EQ(h.credit_acknowledged, kMessages * kBatch);
    EXPECT_FALSE(h.credit_on_main_thread) << "an acknowledgement was handled on the main loop";
  }
  // Possible only now: the lock has been released with the block above, and the script needs the
  // main loop to turn again.
  Json got = h.page("return window.__credit;");
  EXPECT_EQ(got["bytes"], kMessages * kBatch);
  EXPECT_EQ(got["bad"], -1) << "first damaged byte";
  EXPECT_EQ(got["acknowledged"], true);
}

TEST(HostWindow, road_calls_are_answered_in_order_while_the_main_loop_is_held) {
  auto& h = harness();
  {
    std::lock_guard lock(h.road_mutex);
    // Calls of earlier tests are forgotten, since the check below compares positions in this list
    // with call numbers.
    h.road_seen.clear();
    h.road_on_main_thread = false;
  }
  // One call at a time: if an answer needed the held main loop, the page would never send the next
  // call and the count would stop at one.
  constexpr int kCalls = 200;
  // Each call waits for the answer to the one before; one of them fails, and one carries text
  // longer than one part of the road.
  h.page(R"(
    window.__road = {answers: [], failed: null};
    (async () => {
      for (let n = 0; n < )" + std::to_string(kCalls) + R"(; n++) {
        try {
          const args = {n, fail: n === 7};
          if (n === 9) args.long = 'ç'.repeat(100000);
          const answer = await __QUENDA_HOST__.invoke('road_echo', args);
          window.__road.answers.push(n === 9 ? answer.length : answer.n);
        } catch (error) {
          window.__road.failed = error;
        }
      }
    })();
    return true;)");
  {
    // The main loop does not turn while this thread waits.
    std::unique_lock lock(h.road_mutex);
    // The script did not await its own loop, so `page` returned at once and the calls go on while
    // this thread blocks here.
    EXPECT_TRUE(h.road_changed.wait_for(lock, 60s, [&] { return h.road_seen.size() == kCalls; }))
        << "only " << h.road_seen.size() << " calls came with the main loop held";
    EXPECT_FALSE(h.road_on_main_thread) << "a road call was handled on the main loop";
    // Each call's number must equal its place in the list, which rules out lost, repeated and
    // swapped calls together.
    for (int n = 0; n < static_cast<int>(h.road_seen.size()); ++n) ASSERT_EQ(h.road_seen[n], n) << "calls out of order";
  }
  // The 200th call is recorded before its answer reaches the page, so the last answer is waited
  // for here. 199 are expected, because call 7 was refused and left no entry.
  ASSERT_TRUE(h.spin_until([&] { return h.page("return window.__road.answers.length") == kCalls - 1; }));
  Json road = h.page("return window.__road;");
  EXPECT_EQ(road["failed"], (Json{{"code", "refused"}, {"n", 7}}));
  // Call 9 stands at index 8, since the refused call 7 added nothing. Its text was 100000 letters
  // of two bytes each in UTF-8.
  EXPECT_EQ(road["answers"][8], 200000) << "the long call's text, in bytes";
}

// A road call's answer longer than one message comes back in the page's ring, not parked for a
// fetch of the page's address, which would wait for the window's main loop.
TEST(HostWindow, a_long_road_answer_comes_whole_while_the_main_loop_is_held) {
  auto& h = harness();
  {
    std::lock_guard lock(h.road_mutex);
    h.road_seen.clear();
    // Set to a value that the page never reports: it sends the full length if the text was whole
    // and 0 if it was damaged.
    h.road_got = -1;
  }
  // 3145745 bytes. The odd remainder keeps the length from being a whole number of 64 KiB pieces,
  // so a short last piece has to come through too.
  constexpr std::size_t kLong = 3 * 1024 * 1024 + 17;
  // While the loop is held the test cannot ask the page anything, so the page gives its verdict
  // through a second road call, whose `got` ends up in `road_got`.
  h.page(R"(
    (async () => {
      const answer = await __QUENDA_HOST__.invoke('road_echo', {n: 1, answer: )" + std::to_string(kLong) + R"(});
      const whole = answer.text.length === )" + std::to_string(kLong) + R"( && /^y*$/.test(answer.text);
      await __QUENDA_HOST__.invoke('road_echo', {n: 2, got: whole ? answer.text.length : 0});
    })();
    return true;)");
  std::unique_lock lock(h.road_mutex);
  // The list and `road_got` are changed under the same lock, so a count of two means that the
  // second call's report is already there.
  EXPECT_TRUE(h.road_changed.wait_for(lock, 60s, [&] { return h.road_seen.size() == 2; }))
      << "the page did not have the long answer with the main loop held";
  EXPECT_EQ(h.road_got, static_cast<std::int64_t>(kLong));
}

TEST(HostWindow, a_road_call_without_the_token_runs_nothing) {
  auto& h = harness();
  {
    std::lock_guard lock(h.road_mutex);
    // Emptied so that the list holds only what this test causes; the final check compares it
    // whole.
    h.road_seen.clear();
  }
  // A page script can reach the road itself, but not the token. The refusal comes back as a reply
  // to no call the page made, which the host reports as an error.
  Json reported = h.page(R"(
    const said = new Promise((resolve) => window.addEventListener('error', () => resolve(true), {once: true}));
    const sent = window.__quendaHostCall(900001, JSON.stringify({token: '0'.repeat(64), cmd: 'road_echo', args: {n: 1}}));
    return [sent, await said];)");
  // The first value says that the road took the text, which it does even for a call that will be
  // refused. The error listener is added before the call is made, so that the report cannot come
  // too early.
  EXPECT_EQ(reported, (Json{true, true}));
  // An honest call after it is still answered, so the refused one never reached the handler.
  EXPECT_EQ(h.page("return (await __QUENDA_HOST__.invoke('road_echo', {n: 2})).n;"), 2);
  std::lock_guard lock(h.road_mutex);
  // The list must hold the honest call alone. An entry of 1 would mean that the call with the
  // wrong token had reached the handler.
  EXPECT_EQ(h.road_seen, std::vector<int>{2});
}

TEST(HostWindow, short_delivery_reaches_the_page_as_data) {
  auto& h = harness();
  // What a delivery's bytes may be, and what the channel gets of a two-byte fragment of them.
  Json result = h.page(R"(
    const cases = [[new Uint8Array([0, 255]), '0,255'], [new Uint8Array([7]), 'dropped'],
                   [new Uint8Array(0), 'dropped'], ['\u0100\u00ff', 'dropped'], [undefined, 'dropped']];
    const out = [];
    for (const [bytes, expected] of cases) {
      let got = 'dropped';
      const ch = __QUENDA_HOST__.createChannel((m) => { got = Array.from(m).join(','); });
      window.__quendaHostReceive([['t', ch.id, 2, 1]], bytes);
      ch.dispose();
      out.push(got === expected ? 'ok' : String(bytes) + ' gave ' + got);
    }
    return out;)");
  // Of five forms of bytes only a Uint8Array that is long enough gives a message. One byte for a
  // two-byte fragment, an empty array, a string of two characters and no bytes at all are dropped
  // and the channel's callback is not run.
  EXPECT_EQ(result, Json({"ok", "ok", "ok", "ok", "ok"}));
}

TEST(HostWindow, reload_mid_stream_fails_the_sender_once_and_for_good) {
  auto& h = harness();
  // The script ends once four batches have arrived, so the reload falls into a running stream. The
  // channel is kept on `window` so that it lives as long as the page does.
  h.page(R"(
    let got = 0;
    await new Promise((resolve) => {
      window.__stream = __QUENDA_HOST__.createChannel((m) => {
        got += m.length;
        if (got >= 4 * 65536) resolve();
      });
      __QUENDA_HOST__.invoke('stream_until_gone', {onOutput: window.__stream});
    });
    return true;)");
  webkit_web_view_reload(h.view());
  // The sender finds out only through a failed send, so the test waits for its thread to finish
  // before it reads the counts.
  ASSERT_TRUE(Harness::spin_until([&] { return h.stream_done.load(); })) << "the sender never learned the page is gone";
  // The page had four batches before the reload, so at least four sends must have succeeded.
  EXPECT_GE(h.sends_before_failure.load(), 4u);
  EXPECT_TRUE(h.failed_again.load()) << "a send after the first failure succeeded";
  h.wait_for_page();
}

TEST(HostWindow, preview_frame_cannot_invoke) {
  auto& h = harness();
  Json reports = h.page(R"(
    const got = [];
    window.addEventListener('message', (e) => got.push(String(e.data)));
    const frame = document.createElement('iframe');
    frame.src = 'preview://root/probe.html';
    document.body.appendChild(frame);
    for (let i = 0; i < 300 && got.length < 2; i++) await new Promise((r) => setTimeout(r, 10));
    frame.remove();
    return got.sort();)");
  // The reports are sorted, so "host:" comes before "no-handler:" and "refused:". An "answered:"
  // would sort to the front and fail the next check.
  ASSERT_EQ(reports.size(), 2u) << reports.dump();
  EXPECT_EQ(reports[0], "host:undefined");
  EXPECT_TRUE(std::string(reports[1]).starts_with("refused:") || std::string(reports[1]).starts_with("no-handler:"))
      << reports.dump();
  // Counts on the program's side, so a command that ran without its answer reaching the frame
  // would show as well.
  EXPECT_EQ(h.probes.load(), 0) << "a command ran for a preview frame";
}

// Passes only when the frame gets none of the traffic: it has its own receiver under the name the
// host's page uses, and "ready" must remain its only report while batches and an event go to the
// page.
TEST(HostWindow, preview_frame_receives_channel_traffic) {
  auto& h = harness();
  Json result = h.page(R"(
    const got = [];
    window.addEventListener('message', (e) => got.push(String(e.data)));
    const frame = document.createElement('iframe');
    frame.src = 'preview://root/receiver.html';
    document.body.appendChild(frame);
    for (let i = 0; i < 300 && !got.includes('ready'); i++) await new Promise((r) => setTimeout(r, 10));
    let bytes = 0;
    await new Promise((resolve) => {
      const ch = __QUENDA_HOST__.createChannel((m) => {
        if (m instanceof Uint8Array) bytes += m.length;
        else if (m.type === 'end') resolve();
      });
      __QUENDA_HOST__.invoke('stream', {onOutput: ch, batches: 8});
      __QUENDA_HOST__.invoke('emit_from_worker', {n: 1});
    });
    // Time for a stray delivery to the frame to be reported.
    for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 10));
    frame.remove();
    return {got, bytes};)");
  EXPECT_EQ(result["got"], Json({"ready"})) << "a delivery reached the preview frame";
  // Shows that the stream did run and reached the page, without which the frame's silence would
  // prove nothing.
  EXPECT_EQ(result["bytes"], 8 * kBatch);
}

TEST(HostWindow, blank_https_link_goes_to_the_system_and_file_link_does_not) {
  auto& h = harness();
  // Both links ask for a new window. The https address is expected in the opener's list, and the
  // file address must not appear there.
  h.page(R"(
    for (const href of ['https://example.org/docs', 'file:///etc/hostname']) {
      const a = document.createElement('a');
      a.href = href; a.target = '_blank'; a.textContent = href;
      document.body.appendChild(a);
      a.click();
      a.remove();
    }
    return true;)");
  ASSERT_TRUE(Harness::spin_until([&] {
    std::lock_guard lock(h.opened_mutex);
    return !h.opened.empty();
  }));
  // Give a wrongly forwarded second link the time to arrive.
  Harness::spin_until([] { return false; }, 1s);
  std::lock_guard lock(h.opened_mutex);
  EXPECT_EQ(h.opened, std::vector<std::string>{"https://example.org/docs"});
  // Neither click may have moved the main page away from its own address.
  EXPECT_EQ(h.page("return location.href"), "quenda://localhost/index.html");
}

TEST(HostWindow, confirm_is_answered_by_a_native_dialog) {
  auto& h = harness();
  // The dialog opens 300 ms later, after this script has returned. A direct `confirm` would hold
  // the script until someone answers, and the answer comes from this test, which would be waiting
  // for the script.
  h.page("setTimeout(() => { window.__answer = confirm('Fechar o Quenda?'); }, 300); return true;");
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(Harness::spin_until([&] {
    // The list belongs to the caller but the windows in it do not, so only the list is freed.
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) dialog = GTK_WIDGET(w->data);
    }
    g_list_free(windows);
    return dialog != nullptr;
  }));
  gchar* text = nullptr;
  // The property comes back as a copy, which is why it is freed after the comparison.
  g_object_get(dialog, "text", &text, nullptr);
  EXPECT_STREQ(text, "Fechar o Quenda?");
  g_free(text);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // The response closes the dialog on this side first; the page's `confirm` returns and stores its
  // value a little later.
  ASSERT_TRUE(Harness::spin_until([&] { return h.page("return window.__answer === true") == true; }));
}

TEST(HostWindow, channel_send_fails_once_the_page_is_gone) {
  auto& h = harness();
  h.page("window.__keep = __QUENDA_HOST__.createChannel(() => {});"
         "await __QUENDA_HOST__.invoke('hold_channel', {onOutput: window.__keep}); return true;");
  ASSERT_TRUE(h.held);
  EXPECT_TRUE(h.held->send_json({{"type", "hello"}}));
  // A mark on the old page's `window`. A new page does not have it, which is how the test knows
  // that the reload really took place.
  h.page("window.__old = true; return true;");
  webkit_web_view_reload(h.view());
  // Without this wait `wait_for_page` could look before the load begins and be satisfied by the
  // old page. The result is not checked, because a quick load may begin and end between two looks;
  // the mark set above settles the matter.
  Harness::spin_until([&] { return webkit_web_view_is_loading(h.view()); }, 5s);
  h.wait_for_page();
  ASSERT_EQ(h.page("return window.__old === undefined"), true);
  EXPECT_FALSE(h.held->send_json({{"type", "after reload"}}));
  EXPECT_TRUE(h.held->closed());
  EXPECT_FALSE(h.held->send_bytes(std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(HostWindow, channel_send_fails_once_the_web_process_dies) {
  auto& h = harness();
  h.page("window.__keep = __QUENDA_HOST__.createChannel(() => {});"
         "await __QUENDA_HOST__.invoke('hold_channel', {onOutput: window.__keep}); return true;");
  ASSERT_TRUE(h.held);
  EXPECT_TRUE(h.held->send_json({{"type", "hello"}}));
  webkit_web_view_terminate_web_process(h.view());
  // The end of the process is learned of later than the call that causes it, so `closed` is waited
  // for and not read once.
  EXPECT_TRUE(Harness::spin_until([&] { return h.held->closed(); })) << "the channel outlived its web process";
  EXPECT_FALSE(h.held->send_bytes(std::vector<std::uint8_t>{1, 2, 3}));
  // A new web process gets the ring again and its page gets channel traffic.
  webkit_web_view_reload(h.view());
  h.wait_for_page();
  // The new page makes a channel of its own, since the one in `held` belongs to the dead process
  // and stays closed.
  Json bytes = h.page(R"(
    let bytes = 0;
    await new Promise((resolve) => {
      const ch = __QUENDA_HOST__.createChannel((m) => {
        if (m instanceof Uint8Array) bytes += m.length;
        else if (m.type === 'end') resolve();
      });
      __QUENDA_HOST__.invoke('stream', {onOutput: ch, batches: 2});
    });
    return bytes;)");
  EXPECT_EQ(bytes, 2 * kBatch);
}

// A feed on loopback that answers `manifest`.
struct UpdateFeed {
  SoupServer* server = soup_server_new(nullptr, nullptr);
  // The handler reads this through the object's address at each request, so the feed must stay
  // where it was constructed for as long as the server answers.
  std::string manifest;
  std::string url;

  explicit UpdateFeed(std::string answer) : manifest(std::move(answer)) {
    soup_server_add_handler(
        server, "/latest.json",
        [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
          auto* feed = static_cast<UpdateFeed*>(data);
          soup_server_message_set_status(msg, 200, nullptr);
          soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, feed->manifest.data(),
                                           feed->manifest.size());
        },
        this, nullptr);
    host::glib::Error error;
    // Port 0 lets the system choose a free one, which is why the address has to be asked for
    // afterwards.
    EXPECT_TRUE(soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, error.out())) << error.message();
    GSList* uris = soup_server_get_uris(server);
    host::glib::String base(g_uri_to_string(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    // The base ends with a slash, so the name is joined without adding one.
    url = base.str() + "latest.json";
  }
  // A well-formed feed that announces `version`.
  static std::string announcing(const std::string& version) {
    return Json({{"version", version}, {"notes", "Correções"}, {"pub_date", "2026-12-01T00:00:00Z"}}).dump();
  }
  ~UpdateFeed() {
    // Stops the server before its last reference goes, so that no handler runs with a pointer to a
    // destroyed feed.
    soup_server_disconnect(server);
    g_object_unref(server);
  }
};

TEST(HostWindow, updater_reports_a_newer_version_of_the_feed_only) {
  auto& h = harness();
  // A newer, an equal and an older version in turn. Only the first gives an update; for the other
  // two the check resolves with null.
  for (const auto& [version, expected] : std::vector<std::pair<std::string, Json>>{
           {"9.0.0", "9.0.0"}, {h.app->config().version, nullptr}, {"0.0.1", nullptr}}) {
    UpdateFeed feed(UpdateFeed::announcing(version));
    // Each feed listens on a port of its own, so the variable is set anew before each check.
    setenv("QUENDA_UPDATER_ENDPOINT", feed.url.c_str(), 1);
    Json got = h.page("const u = await __QUENDA_HOST__.updater.check(); return u ? u.version : null;");
    EXPECT_EQ(got, expected) << "feed announcing " << version;
  }
  // A feed that cannot be reached has to reject, which tells the page something other than the
  // null of "no newer version".
  setenv("QUENDA_UPDATER_ENDPOINT", "http://127.0.0.1:9/nothing-listens-here.json", 1);
  EXPECT_EQ(h.page("try { await __QUENDA_HOST__.updater.check(); return 'resolved'; } catch (e) { return 'rejected'; }"),
            "rejected");
  unsetenv("QUENDA_UPDATER_ENDPOINT");
}

// Feed answers a careless server could give. A member of the wrong kind once threw inside the
// network library's callback and ended the program: now the check answers what it could read, says
// in the log what it could not, and the page's next call is answered as ever.
TEST(HostWindow, updater_survives_feed_members_of_the_wrong_kind) {
  auto& h = harness();
  struct Case {
    std::string answer;
    Json expected;       // what the page gets: the version, date and notes read, or "rejected"
    std::string logged;  // a piece of the log line the answer gives; empty: none
  };
  const Json rejected = "rejected";
  // A null `notes` is taken as empty without a log line, while a number or a list in its place or
  // in `pub_date` is logged and the update is still offered. A `version` that is not text leaves
  // nothing to offer, and the check rejects.
  const std::vector<Case> cases = {
      {R"({"version": "9.0.0", "notes": null, "pub_date": "2026-12-01"})", {"9.0.0", "2026-12-01", ""}, ""},
      {R"({"version": "9.0.0", "notes": "Correções", "pub_date": 20261201})", {"9.0.0", "", "Correções"},
       "trouxe pub_date que nao e texto (number)"},
      {R"({"version": "9.0.0", "notes": ["a", "b"]})", {"9.0.0", "", ""}, "trouxe notes que nao e texto (array)"},
      {R"({"version": 9})", rejected, ""},
      {R"(["9.0.0"])", rejected, ""},
      {"não é JSON", rejected, ""},
  };
  for (const Case& c : cases) {
    UpdateFeed feed(c.answer);
    setenv("QUENDA_UPDATER_ENDPOINT", feed.url.c_str(), 1);
    // Made before the check and finished right after it, so the captured text belongs to this one
    // answer.
    quenda::testing::StderrToFile log;
    const Json got = h.page(R"(
      try {
        const u = await __QUENDA_HOST__.updater.check();
        return [u.version, u.date, u.body];
      } catch (e) { return 'rejected'; })");
    const std::string written = log.finish();
    EXPECT_EQ(got, c.expected) << c.answer;
    // Where no line is expected the search is for the tag, so any message of the updater fails the
    // case and other output does not.
    if (c.logged.empty()) EXPECT_EQ(written.find("[atualizacao]"), std::string::npos) << c.answer << "\n" << written;
    else EXPECT_NE(written.find(c.logged), std::string::npos) << c.answer << "\n" << written;
    EXPECT_EQ(h.page("return await __QUENDA_HOST__.invoke('echo', {still: 'here'})"), Json({{"still", "here"}}))
        << "after " << c.answer;
  }
  unsetenv("QUENDA_UPDATER_ENDPOINT");
}

// A release made on this machine: a minisign key of the test's own, a package it signs, and a
// loopback feed that announces the package and serves it, with its length or, `unsized`, until the
// connection closes.
struct SignedRelease {
  std::filesystem::path dir;
  SoupServer* server = soup_server_new(nullptr, nullptr);
  std::string base;
  std::string manifest;
  std::string package;
  // Read at each request, so a test can change it between two downloads.
  bool unsized = false;

  // The key and the server come first: `base` is known only once the server listens, and `publish`
  // writes it into the feed.
  SignedRelease() {
    char folder[] = "/tmp/quenda-release-XXXXXX";
    dir = mkdtemp(folder);
    // `-W` makes a key without a password, so neither this nor the later signing has to ask for
    // one; `run` gives the tool an empty input.
    run("minisign -G -W -p '" + (dir / "release.pub").string() + "' -s '" + (dir / "release.key").string() + "'");
    auto serve = [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
      auto* release = static_cast<SignedRelease*>(data);
      // Chooses the body by path at the time of the request, so what `publish` stored last is what
      // gets served.
      const std::string& body = std::string_view(path) == "/latest.json" ? release->manifest : release->package;
      if (std::string_view(path) == "/package" && release->unsized) {
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
        // Without a length the end of the body is the end of the connection, which is why the
        // connection must also be closed after this response.
        soup_message_headers_set_encoding(headers, SOUP_ENCODING_EOF);
        soup_message_headers_replace(headers, "Connection", "close");
      }
      soup_server_message_set_status(msg, 200, nullptr);
      soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY, body.data(), body.size());
      soup_message_body_complete(soup_server_message_get_response_body(msg));
    };
    soup_server_add_handler(server, "/latest.json", serve, this, nullptr);
    soup_server_add_handler(server, "/package", serve, this, nullptr);
    host::glib::Error error;
    EXPECT_TRUE(soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, error.out())) << error.message();
    GSList* uris = soup_server_get_uris(server);
    host::glib::String text(g_uri_to_string(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    base = text.str();
    setenv("QUENDA_UPDATER_ENDPOINT", (base + "latest.json").c_str(), 1);
    // The whole text of the public key file is handed over, its comment line included.
    setenv("QUENDA_UPDATER_PUBKEY", read(dir / "release.pub").c_str(), 1);
  }
  ~SignedRelease() {
    unsetenv("QUENDA_UPDATER_ENDPOINT");
    unsetenv("QUENDA_UPDATER_PUBKEY");
    soup_server_disconnect(server);
    g_object_unref(server);
    // The form with an error code does not throw, and an exception leaving a destructor would end
    // the program.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  static void run(const std::string& command) {
    // A failed assertion returns from this function only; the caller goes on and its own checks
    // then fail too.
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1 </dev/null").c_str()), 0) << command;
  }
  static std::string read(const std::filesystem::path& file) {
    // A file that cannot be opened reads as an empty text, so a missing file shows as a failed
    // comparison.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Announces `version` with `bytes` as its package, signed with a trusted comment naming
  // `signed_version`; `tamper` changes the served bytes after signing.
  void publish(const std::string& version, const std::string& bytes, const std::string& signed_version,
               bool tamper = false) {
    // The unnamed stream is closed with this statement, so the file is complete when minisign
    // reads it.
    std::ofstream(dir / "package", std::ios::binary | std::ios::trunc) << bytes;
    run("minisign -S -s '" + (dir / "release.key").string() + "' -m '" + (dir / "package").string() +
        "' -t 'timestamp:1 version:" + signed_version + " file:package'");
    package = bytes;
    // Flips the lowest bit of the last byte, so a final line feed, 0x0a, is served as 0x0b. The
    // length stays the same, so it cannot give the change away; the signature has to.
    if (tamper) package.back() ^= 0x01;
    // The signature is read after signing, from the file that minisign leaves beside the package.
    // The announced version is independent of the signed one, which lets a test make them
    // disagree.
    manifest = Json({{"version", version},
                     {"platforms",
                      {{"linux-x86_64", {{"url", base + "package"}, {"signature", read(dir / "package.minisig")}}}}}})
                   .dump();
  }
};

// Checks, then downloads and installs in the page; answers {ok, error, events}.
constexpr const char* kInstallInPage = R"(
  const events = [];
  let finished;
  const whenFinished = new Promise((resolve) => { finished = resolve; });
  await __QUENDA_HOST__.updater.check();
  try {
    await __QUENDA_HOST__.updater.downloadAndInstall((e) => {
      events.push(e);
      if (e.event === 'Finished') finished();
    });
    await Promise.race([whenFinished, new Promise((resolve) => setTimeout(resolve, 20000))]);
    return {ok: true, error: '', events};
  } catch (e) {
    return {ok: false, error: typeof e === 'string' ? e : String(e && e.message || e), events};
  })";

// An update replaces the installed program only when its download is whole and its signature
// holds under the configured key and names the announced version; anything else leaves the
// program as it was and no temporary file behind.
TEST(HostWindow, updater_installs_only_a_whole_package_whose_signature_holds) {
  auto& h = harness();
  SignedRelease release;
  // In the release's own folder, which is also where `leftovers` looks for temporary files.
  const auto installed = release.dir / "Quenda.AppImage";
  const std::string old_program = "#!/bin/sh\necho antiga\n";
  const auto relaunched = release.dir / "relaunched";
  // When run, this program writes "nova" to a file, which is how the relaunch is recognised. The
  // long comment line makes the package over 300000 bytes.
  const std::string new_program =
      "#!/bin/sh\necho nova > '" + relaunched.string() + "'\n" + std::string(300000, '#') + "\n";
  auto reset_installed = [&] {
    std::ofstream(installed, std::ios::binary | std::ios::trunc) << old_program;
    // A mode unlike the usual 0755, so that a replaced file with default permissions would be
    // noticed.
    std::filesystem::permissions(installed, std::filesystem::perms(0750));
  };
  auto leftovers = [&] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(release.dir)) {
      count += entry.path().filename().string().starts_with(".quenda-update-");
    }
    return count;
  };
  // Tells the updater which file is the installed program. It is taken away again at the end to
  // try an update where there is none.
  setenv("APPIMAGE", installed.c_str(), 1);

  struct Refused {
    const char* what;
    std::string version, signed_version;
    bool tamper;
    const char* key;
  };
  // In the first case the signature no longer fits the bytes. In the second it does fit, but names
  // 0.0.1 while the feed announces 9.0.0, so an old package cannot pass as a new one.
  for (const Refused& c : std::vector<Refused>{
           {"a package changed after signing", "9.0.0", "9.0.0", true, "native.updater.forgedFile"},
           {"an older package signed as what it is", "9.0.0", "0.0.1", false, "native.updater.otherVersion"},
       }) {
    reset_installed();
    release.publish(c.version, new_program, c.signed_version, c.tamper);
    const Json got = h.page(kInstallInPage);
    EXPECT_EQ(got["ok"], false) << c.what;
    EXPECT_EQ(got["error"], quenda::i18n::tr(c.key)) << c.what;
    // The program is compared byte for byte after each refusal, since an error told to the page
    // would not show that the file was left alone.
    EXPECT_EQ(SignedRelease::read(installed), old_program) << c.what;
    EXPECT_EQ(leftovers(), 0) << c.what;
  }

  // The same install with the package's length announced and without it. A download without a
  // length must complete too, and then `Started` carries no `contentLength`.
  for (bool unsized : {false, true}) {
    reset_installed();
    release.unsized = unsized;
    release.publish("9.0.0", new_program, "9.0.0");
    const Json got = h.page(kInstallInPage);
    ASSERT_EQ(got["ok"], true) << got.dump();
    const Json& events = got["events"];
    // At least `Started`, one `Progress` and `Finished`.
    ASSERT_GE(events.size(), 3u) << events.dump();
    EXPECT_EQ(events.front()["event"], "Started");
    EXPECT_EQ(events.front()["data"].contains("contentLength"), !unsized) << events.front().dump();
    std::size_t received = 0;
    for (const auto& e : events) {
      if (e["event"] == "Progress") received += e["data"]["chunkLength"].get<std::size_t>();
    }
    // The chunk lengths are steps and not running totals, so their sum must be the size of the
    // package.
    EXPECT_EQ(received, new_program.size());
    EXPECT_EQ(events.back()["event"], "Finished");
    EXPECT_EQ(SignedRelease::read(installed), new_program);
    EXPECT_EQ(std::filesystem::status(installed).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0750));
    EXPECT_EQ(leftovers(), 0);
  }
  release.unsized = false;

  // The relaunch after an install starts the replaced image, not the running executable.
  ASSERT_TRUE(host::relaunch());
  // The relaunch returns before the started program has done its work, so its file is waited for,
  // 200 times 50 ms or about ten seconds at most.
  for (int waited = 0; waited < 200 && !std::filesystem::exists(relaunched); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(SignedRelease::read(relaunched), "nova\n");

  unsetenv("APPIMAGE");
  reset_installed();
  // The feed still announces a newer version, so the check finds an update, and it is the install
  // that fails for want of an installed image.
  const Json outside = h.page(kInstallInPage);
  EXPECT_EQ(outside["error"], quenda::i18n::tr("native.updater.notAppImage"));
}

// A notification server on the private session bus, recording what it is asked to show.
struct NotificationServer {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  guint object = 0;
  guint name = 0;
  // Set by a callback once the bus has granted the name. Until then a notification would not reach
  // this object, so the test waits for it.
  bool owned = false;
  std::vector<std::pair<std::string, std::string>> shown;

  NotificationServer() {
    static const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<NotificationServer*>(data);
          const gchar *title = nullptr, *body = nullptr;
          // The title and the body are the fourth and fifth arguments. `&s` borrows them from
          // `params` without a copy, so they are copied into `shown` before the call is answered;
          // null skips an argument.
          g_variant_get(params, "(&su&s&s&sasa{sv}i)", nullptr, nullptr, nullptr, &title, &body, nullptr, nullptr,
                        nullptr);
          self->shown.emplace_back(title, body);
          // The number given here as the notification's id is the value that the page's call must
          // resolve with.
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 42u));
        },
        nullptr, nullptr, {}};
    object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                               this, nullptr, nullptr);
    // Released only after the registration, which keeps its own reference to the interface
    // description it needs.
    g_dbus_node_info_unref(info);
    name = g_bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<NotificationServer*>(data)->owned = true; },
        nullptr, this, nullptr);
  }
  ~NotificationServer() {
    // Undone in the reverse order of the constructor: the name goes first, so no new calls are
    // sent to an object about to be unregistered.
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(bus, object);
    g_object_unref(bus);
  }
};

TEST(HostWindow, notification_reaches_the_desktop_notification_server) {
  auto& h = harness();
  NotificationServer server;
  ASSERT_TRUE(Harness::spin_until([&] { return server.owned; }));
  EXPECT_EQ(h.page("return await __QUENDA_HOST__.notification.sendNotification("
                   "{title: 'Limite de uso', body: '80% do plano usado'})"),
            42);
  // Exactly one call, read after the page has its answer, so the record is complete.
  ASSERT_EQ(server.shown.size(), 1u);
  EXPECT_EQ(server.shown[0], std::make_pair(std::string("Limite de uso"), std::string("80% do plano usado")));
}

TEST(HostWindow, main_window_ignores_the_recorded_state_and_records_its_moves) {
  auto& h = harness();
  host::Window* main = h.app->window("main");
  auto* state = h.app->plugin<host::plugins::WindowStatePlugin>();
  ASSERT_NE(state, nullptr);
  // Read before the window is moved, so that it shows the place chosen at creation.
  const host::Rect opened = main->frame();
  EXPECT_EQ(opened.width, 440);
  EXPECT_EQ(opened.height, 320);
  EXPECT_FALSE(opened.x == 3 && opened.y == 2) << "the recorded position was applied at creation";

  // The move reaches the plug-in's record through the window's own events and not within this
  // call, so the record is waited for.
  main->set_position(120, 80);
  ASSERT_TRUE(Harness::spin_until([&] {
    auto recorded = state->recorded("main");
    return recorded && recorded->x == 120 && recorded->y == 80;
  }));
  ASSERT_TRUE(state->save(*h.app));
  std::ifstream file(h.home / "config" / "br.com.halvert.quenda" / ".window-state.json");
  Json saved = Json::parse(file, nullptr, false);
  // The whole entry is compared: the file written by the harness held 3 and 2, and both must have
  // been replaced by the new position, with no further member added.
  EXPECT_EQ(saved["main"], Json({{"x", 120}, {"y", 80}, {"fullscreen", false}}));
}

}  // namespace
