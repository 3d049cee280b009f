/*
 * Shows an xterm.js terminal in a GTK window of its own and runs scripts in it. A private web
 * context answers the bench scheme through serve, which returns the built-in HTML or reads the
 * emulator's files from disk. The constructor blocks until the page has loaded, so run can follow
 * directly. The text from terminal_setup is meant to go at the start of a script passed to run.
 * GTK must be initialised before a page is made.
 */
#include "bare_terminal.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "host/compositing.h"
#include "support/page_script.h"

namespace bench {
namespace {

// Plain script tags run in order while the page is parsed, so Terminal and FitAddon exist once
// loading ends.
constexpr std::string_view kPage = R"(<!doctype html>
<meta charset="utf-8">
<link rel="stylesheet" href="bench://page/xterm.css">
<style>html, body { margin: 0; background: #000; } #box { position: absolute; left: 0; top: 0; }</style>
<div id="box"></div>
<script src="bench://page/xterm.js"></script>
<script src="bench://page/addon-fit.js"></script>)";

// A file that cannot be opened gives an empty string, which serve answers as not found.
std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const std::filesystem::path xterm = *static_cast<const std::string*>(data);
  std::string body;
  const char* type = "text/javascript";
  if (path == "/index.html") {
    body = kPage;
    type = "text/html";
  } else if (path == "/xterm.js") {
    body = read_whole(xterm / "xterm/lib/xterm.js");
  } else if (path == "/addon-fit.js") {
    body = read_whole(xterm / "addon-fit/lib/addon-fit.js");
  } else if (path == "/xterm.css") {
    body = read_whole(xterm / "xterm/css/xterm.css");
    type = "text/css";
  }
  if (body.empty()) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no %s here", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Copies the body, since the stream may be read after this function has returned and the string
  // is gone.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), type);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

BareTerminalPage::BareTerminalPage(std::string xterm_dir) : xterm_dir_(std::move(xterm_dir)) {
  context_ = webkit_web_context_new_ephemeral();
  // The handler gets the member's address, which holds because the class cannot be copied.
  webkit_web_context_register_uri_scheme(context_, "bench", serve, &xterm_dir_, nullptr);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), 1380, 880);
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
  host::choose_compositing(webkit_web_view_get_settings(view_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view_, "bench://page/index.html");
  page_testing::spin_until([&] { return !webkit_web_view_is_loading(view_); }, std::chrono::minutes(1));
}

BareTerminalPage::~BareTerminalPage() {
  // Destroying the window takes the view inside it along; the context is released after its user.
  gtk_widget_destroy(window_);
  g_object_unref(context_);
}

nlohmann::json BareTerminalPage::run(const std::string& body, std::chrono::milliseconds limit) {
  auto answer = page_testing::start_in_page(view_, body);
  // A timeout only stops the waiting; the script itself is not cancelled.
  if (!page_testing::spin_until([&] { return answer->done; }, limit)) return nullptr;
  if (!answer->error.empty()) {
    std::fprintf(stderr, "bare terminal page: script failed: %s\n", answer->error.c_str());
    return nullptr;
  }
  return answer->value;
}

std::string BareTerminalPage::terminal_setup(const nlohmann::json& box) {
  // JSON is also a valid object literal, so a width of 800 becomes '800px'. The box is sized
  // before fit, which derives columns and rows from it. The constants end with the script, so
  // window.__term is what later runs can reach.
  return "const box = " + box.dump() +
         ";\n"
         "const el = document.getElementById('box');\n"
         "el.style.width = box.width + 'px'; el.style.height = box.height + 'px';\n"
         "const term = new Terminal({fontFamily: box.font, fontSize: box.size, scrollback: 5000});\n"
         "const fit = new FitAddon.FitAddon();\n"
         "term.loadAddon(fit); term.open(el); fit.fit();\n"
         "window.__term = term;\n";
}

}  // namespace bench
