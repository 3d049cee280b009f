// bench/panels in the real window: the files column of the real program over real files against its
// bare peers (bare.html) in a web view of the same kind: a 2 MiB TypeScript file to painted lines
// and key-to-paint against bare CodeMirror with the same extensions; a 2,500-entry folder to
// painted rows and the longest frame scrolling it against a plain list; quick open over 100,000
// files, key-to-paint against a bare input and its last key to the list (less its 120 ms wait)
// against a raw `fs_find` call and two frames; a 1 MiB Markdown file and a 5,000-line CSV file to
// first paint against bare marked with DOMPurify (given a minute, see bare_markdown) and the bare
// reader; the longest stall of the page's thread while a 20 MiB workbook loads. The document graph
// tab over 10,000 linked Markdown documents in 1,200 folders: its scan's answer to the first frame,
// and while the layout settles the 95th percentile of its steps against bare `d3-force` stepping
// the same bodies with the same forces (and, beside it, the same drawing the bodies after each
// step), and of its frames (step and draw) beside a 16 ms frame. Keys are real X key presses.
// Medians of 3, key-to-paint as the 95th percentile of 200 keys; prints figures and ratios next to
// their goals and never fails on a time: only a step that never finishes fails.
//
// usage: panels [--files <folder>] [--only <group>,...]. The project and the bare page are written
// into the throw-away home, or with --files into <folder> ("bench" and "bare" in it), where they
// stay for the next run to reuse: writing the 100,000 files takes minutes. --only measures some of
// the groups (editor, folder, preview, workbook, quick, graph) and prints only their lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/compositing.h"
#include "program_window.h"
#include "support/page_script.h"
#include "terminal_view.h"

namespace {

namespace fs = std::filesystem;
using window_testing::Json;
using namespace std::chrono_literals;

constexpr int kRuns = 3;
constexpr int kKeys = 200;
constexpr std::chrono::minutes kStepLimit{5};
// The bare Markdown peer's one run may take this long before it is given up (see bare_markdown).
constexpr std::chrono::minutes kPeerLimit{1};

// The groups of figures this run measures; empty for all of them.
std::set<std::string> g_only;

bool measured(const std::string& group) { return g_only.empty() || g_only.contains(group); }

// A page to measure in: its scripts' answers (null when one failed or never ended) and the X
// window its keys go to.
struct Surface {
  std::function<Json(const std::string& body)> run;
  std::function<bool()> focus;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

std::string js(const std::string& text) { return Json(text).dump(); }

// Time from running `start` until `done` holds and two frames have been drawn since.
std::string timed(const std::string& start, const std::string& done) {
  return "const startAt = performance.now();\n" + start + ";\nwhile (!(" + done +
         ")) await new Promise((resolve) => setTimeout(resolve, 1));\n"
         "await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));\n"
         "return performance.now() - startAt;";
}

std::string wait_for(const std::string& condition) {
  return "while (!(" + condition + ")) await new Promise((resolve) => setTimeout(resolve, 5)); return true;";
}

// The longest time the page's thread went without running a 10 ms probe timer, from `start`
// until `done` holds.
std::string longest_stall(const std::string& start, const std::string& done) {
  return "const PROBE_MS = 10; let last = performance.now(); let longest = 0; let probing = true;\n"
         "const probe = () => { const now = performance.now(); longest = Math.max(longest, now - last - PROBE_MS);"
         " last = now; if (probing) setTimeout(probe, PROBE_MS); };\n"
         "setTimeout(probe, PROBE_MS);\n" +
         start + ";\nwhile (!(" + done + ")) await new Promise((resolve) => setTimeout(resolve, PROBE_MS));\n"
                 "probing = false; return Math.max(longest, performance.now() - last - PROBE_MS);";
}

// The longest frame while the element scrolls from top to bottom, one step a frame.
std::string longest_scroll_frame(const std::string& selector) {
  return "const box = document.querySelector(" + js(selector) +
         ");\n"
         "const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));\n"
         "box.scrollTop = 0; await frame();\n"
         "let last = performance.now(); let longest = 0; const STEPS = 120;\n"
         "for (let step = 1; step <= STEPS; step++) {\n"
         "  box.scrollTop = ((box.scrollHeight - box.clientHeight) * step) / STEPS; await frame();\n"
         "  const now = performance.now(); longest = Math.max(longest, now - last); last = now;\n"
         "}\nreturn longest;";
}

std::optional<double> number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// Key-to-paint: from each real key press's keydown until the frame after it, the 95th percentile
// of kKeys presses of `key` into whatever the page has focused.
std::optional<double> keys_to_paint(Surface& surface, const std::string& key) {
  surface.run(
      "window.__keyTimes = [];\n"
      "window.addEventListener('keydown', () => { const at = performance.now();"
      " requestAnimationFrame(() => window.__keyTimes.push(performance.now() - at)); }, true);\n"
      "return true;");
  if (!surface.focus()) return std::nullopt;
  for (int index = 1; index <= kKeys; ++index) {
    if (!window_testing::run_tool({"xdotool", "key", key}).ok) return std::nullopt;
    if (surface.run(wait_for("window.__keyTimes.length >= " + std::to_string(index))) != true) return std::nullopt;
  }
  const Json times = surface.run("return window.__keyTimes.slice().sort((a, b) => a - b);");
  if (!times.is_array() || times.empty()) return std::nullopt;
  return times[std::min<std::size_t>(times.size() - 1, times.size() * 95 / 100)].get<double>();
}

std::optional<double> median_of_runs(const std::function<std::optional<double>(int run)>& measure) {
  std::vector<double> values;
  for (int run = 0; run < kRuns; ++run) {
    const auto value = measure(run);
    if (!value) return std::nullopt;
    values.push_back(*value);
  }
  return median(values);
}

struct LastKey {
  std::optional<double> list, raw_painted, raw;
};

struct Figures {
  std::optional<double> editor_open, editor_keys, folder_open, folder_scroll, quick_keys, markdown, csv, workbook_stall;
  LastKey quick_last;
};

// Bench steps print where they are, since a real window under load takes minutes.
void progress(const char* what) { std::fprintf(stderr, "bench/panels window: %s\n", what); }

std::string row(const fs::path& path) {
  return "document.querySelector('#terminais-explorer .terminais-row[data-path=' + JSON.stringify(" + js(path.native()) + ") + ']')";
}
const std::string kCloseTabs =
    "document.querySelectorAll('.terminais-tab__close').forEach((button) => button.click());"
    "while (document.querySelectorAll('.terminais-tab').length > 0) await new Promise((resolve) => setTimeout(resolve, 5));";

// Quick open's last key to its list, less the 120 ms the page waits after a key, against the same
// search asked of the native side by hand: to its answer and the two frames `timed` waits for
// after a change, and to its answer alone. The names searched are "file<d>999" and a last digit,
// one per run, in a folder the index holds (a walk stops at 60,000 entries, so it holds only some
// of the 100,000 files). Typed up to the last digit the list shows ten names or more, so the
// last key has landed only when the list shows the one name it leaves.
LastKey quick_open_last_key(Surface& ours, const fs::path& folder) {
  const auto find = [&](const std::string& query) {
    return "await window.__QUENDA_HOST__.invoke('fs_find', { root: " + js(folder.native()) + ", query: " + query + ", limit: 40 })";
  };
  std::string family;
  for (int digit = 9; digit >= 1 && family.empty(); --digit) {
    const std::string prefix = "file" + std::to_string(digit) + "999";
    const Json held = ours.run("for (let run = 0; run < " + std::to_string(kRuns) + "; run++) {\n  const query = " + js(prefix) +
                               " + run;\n  if (!(" + find("query") + ").items.some((item) => item.relative.endsWith('/' + query + '.txt'))) return false;\n}\nreturn true;");
    if (held == true) family = prefix;
  }
  if (family.empty()) {
    std::fprintf(stderr, "bench/panels window: the search index holds none of the names quick open is timed on\n");
    return {};
  }
  const std::string field = "const field = document.querySelector('.terminais-quick__input'); field.focus();";
  const std::string names = "[...document.querySelectorAll('.terminais-quick__name')].map((name) => name.textContent)";
  LastKey figures;
  figures.list = median_of_runs([&](int run) -> std::optional<double> {
    const std::string query = family + std::to_string(run);
    const std::string shown = js(query + ".txt");
    ours.run(field + "field.select(); document.execCommand('insertText', false, " + js(family) + ");\n" +
             wait_for("(() => { const shown = " + names + "; return shown.length > 1 && shown.includes(" + shown + "); })()"));
    const auto last = number(ours.run(timed(field + "field.setSelectionRange(field.value.length, field.value.length);"
                                                    "document.execCommand('insertText', false, " + js(std::to_string(run)) + ")",
                                            "(() => { const shown = " + names + "; return shown.length === 1 && shown[0] === " + shown + "; })()")));
    if (!last) return std::nullopt;
    return *last - 120;
  });
  const auto raw = [&](bool painted) {
    return median_of_runs([&](int run) {
      return number(ours.run("const startAt = performance.now();\n" + find(js(family + std::to_string(run))) + ";\n" +
                             (painted ? "await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));\n" : "") +
                             "return performance.now() - startAt;"));
    });
  };
  figures.raw_painted = raw(true);
  figures.raw = raw(false);
  return figures;
}

Figures measure_ours(window_testing::ProgramWindow& window, const fs::path& folder) {
  Figures figures;
  Surface ours{[&](const std::string& body) { return window.page(body, kStepLimit); },
               [&] { return window_testing::focus_main_window(window); }};
  const auto click = [&](const fs::path& path) { return row(path) + ".click()"; };

  if (measured("editor")) {
    figures.editor_open = median_of_runs([&](int) {
      return number(ours.run(kCloseTabs + timed(click(folder / "big.ts"), "document.querySelectorAll('.terminais-code .cm-line').length > 10")));
    });
    progress("ours: editor opened");
    ours.run("document.querySelector('.terminais-code .cm-content').focus(); return true;");
    figures.editor_keys = keys_to_paint(ours, "x");
    // Saved, the typed tab closes without asking; the file is as it was for the bare page.
    window.type("", {"ctrl+s"});
    ours.run(wait_for("document.querySelector('.terminais-tab.is-dirty') === null"));
    ours.run(kCloseTabs + "return true;");
    progress("ours: editor keys");
  }

  if (measured("folder")) {
    figures.folder_open = median_of_runs([&](int run) {
      const fs::path sub = folder / ("folder" + std::to_string(run));
      return number(ours.run(timed(click(sub), "document.querySelectorAll('#terminais-explorer .terminais-row[data-path^=' + JSON.stringify(" +
                                                   js(sub.native() + "/") + ") + ']').length === 2500")));
    });
    for (int run = 1; run < kRuns; ++run) ours.run(click(folder / ("folder" + std::to_string(run))) + "; return true;");
    ours.run(wait_for("document.querySelectorAll('#terminais-explorer .terminais-row[data-path]').length < 2600"));
    figures.folder_scroll = median_of_runs([&](int) { return number(ours.run(longest_scroll_frame("#terminais-explorer .terminais-tree"))); });
    ours.run(click(folder / "folder0") + "; return true;");
    progress("ours: folders");
  }

  if (measured("preview")) {
    const auto preview = [&](const fs::path& file, const std::string& painted) {
      return median_of_runs([&](int) {
        ours.run(kCloseTabs + click(file) + "; " + wait_for("document.querySelector('.terminais-work__preview') !== null"));
        return number(ours.run(timed("document.querySelector('.terminais-work__preview').click()", painted)));
      });
    };
    figures.markdown = preview(folder / "doc.md", "document.querySelectorAll('.terminais-md h2').length > 100");
    figures.csv = preview(folder / "table.csv", "document.querySelectorAll('.terminais-sheet__table tbody tr').length === 250");
    progress("ours: markdown and csv");
    ours.run(kCloseTabs + "return true;");
  }
  if (measured("workbook")) {
    figures.workbook_stall =
        number(ours.run(longest_stall(click(folder / "book.xlsx"), "document.querySelectorAll('.terminais-sheet__table tbody tr').length > 0")));
    ours.run(kCloseTabs + "return true;");
    progress("ours: workbook");
  }

  // Quick open, asked from the terminal as a person asks it.
  if (measured("quick") && window_testing::focus_terminal(window) && window.type("", {"ctrl+shift+p"}) &&
      ours.run(wait_for("document.activeElement?.classList.contains('terminais-quick__input')")) == true) {
    figures.quick_keys = keys_to_paint(ours, "f");
    progress("ours: quick open keys");
    figures.quick_last = quick_open_last_key(ours, folder);
    progress("ours: quick open");
  }
  return figures;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the bare page's scheme serves: the built page from one folder, the project's files below
// "/input/" from the other.
struct BareFiles {
  fs::path page;
  fs::path project;
};

const char* type_of(const fs::path& path) {
  const std::string extension = path.extension().string();
  if (extension == ".html") return "text/html";
  if (extension == ".js") return "text/javascript";
  if (extension == ".css") return "text/css";
  return "application/octet-stream";
}

void serve_bare(WebKitURISchemeRequest* request, gpointer data) {
  const auto* files = static_cast<const BareFiles*>(data);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const fs::path file = path.starts_with("/input/") ? files->project / path.substr(7) : files->page / path.substr(1);
  std::error_code error;
  if (path.find("..") != std::string::npos || !fs::is_regular_file(file, error)) {
    GError* missing = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no %s here", path.c_str());
    webkit_uri_scheme_request_finish_error(request, missing);
    g_error_free(missing);
    return;
  }
  auto* body = new std::string(read_whole(file));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, type_of(file));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

Json run_in(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit = kStepLimit) {
  auto answer = page_testing::start_in_page(view, body);
  if (!page_testing::spin_until([&] { return answer->done; }, limit)) return nullptr;
  if (!answer->error.empty()) {
    std::fprintf(stderr, "bench/panels window: bare page script failed: %s\n", answer->error.c_str());
    return nullptr;
  }
  return answer->value;
}

// The bare page in a web view of its own, of the main window's size, the project's files read
// through the scheme.
class BareView {
 public:
  static constexpr const char* kBarePage = "bench://page/bare.html";

  explicit BareView(const BareFiles& files) : context_(webkit_web_context_new_ephemeral()), window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
    webkit_web_context_register_uri_scheme(context_, "bench", serve_bare, const_cast<BareFiles*>(&files), nullptr);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context_), "bench");
    gtk_window_set_default_size(GTK_WINDOW(window_), 1380, 880);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
    host::choose_compositing(webkit_web_view_get_settings(view_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, kBarePage);
  }
  BareView(const BareView&) = delete;
  BareView& operator=(const BareView&) = delete;
  ~BareView() {
    gtk_widget_destroy(window_);
    g_object_unref(context_);
  }

  // Whether the bare page came up. Scripts wait for its load to end: one started in the document
  // before it would be dropped with that document.
  bool loaded() {
    const bool ended = page_testing::spin_until(
        [&] { return !webkit_web_view_is_loading(view_) && std::string(webkit_web_view_get_uri(view_) ?: "") == kBarePage; }, kStepLimit);
    return ended && run_in(view_, wait_for("typeof window.__bare === 'object'")) == true;
  }

  Json run(const std::string& body, std::chrono::milliseconds limit) { return run_in(view_, body, limit); }

  // A script still running past its limit holds the page's thread: the page's process ends, and
  // with it the script.
  void give_up() { webkit_web_view_terminate_web_process(view_); }

  Surface surface() {
    return {[this](const std::string& body) { return run_in(view_, body); },
            [this] {
              gtk_widget_grab_focus(GTK_WIDGET(view_));
              const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window_)));
              return page_testing::spin_until([&] { return window_testing::run_tool({"xdotool", "windowfocus", "--sync", xid}).ok; },
                                              window_testing::kPatience);
            }};
  }

 private:
  WebKitWebContext* context_;
  GtkWidget* window_;
  WebKitWebView* view_ = nullptr;
};

// The bare peers of the files column, their inputs read from the project's files.
Figures measure_bare(const BareFiles& files) {
  Figures figures;
  BareView view(files);
  Surface bare = view.surface();
  const Json loaded = view.loaded() ? bare.run(
      "const text = async (name) => (await fetch('bench://page/input/' + name)).text();\n"
      "const book = new Uint8Array(await (await fetch('bench://page/input/book.xlsx')).arrayBuffer());\n"
      "let binary = ''; for (let at = 0; at < book.length; at += 32768) binary += String.fromCharCode(...book.subarray(at, at + 32768));\n"
      "window.__inputs = { typescript: await text('big.ts'), csv: await text('table.csv'),\n"
      "  folderNames: Array.from({ length: 2500 }, (_, index) => `f${String(index + 1).padStart(5, '0')}.txt`), workbook: btoa(binary) };\n"
      "return window.__inputs.typescript.length;") : Json(nullptr);
  if (!loaded.is_number()) {
    std::fprintf(stderr, "bench/panels window: the bare page never came up\n");
  } else {
    const auto run3 = [&](const std::string& start, const std::string& done) {
      return median_of_runs([&](int) { return number(bare.run("window.__bare.clear();\n" + timed(start, done))); });
    };
    if (measured("editor")) {
      figures.editor_open = run3("window.__bare.editor(window.__inputs.typescript)", "document.querySelectorAll('.cm-line').length > 10");
      figures.editor_keys = keys_to_paint(bare, "x");
    }
    if (measured("folder")) {
      figures.folder_open = run3("window.__bare.list(window.__inputs.folderNames)", "document.querySelectorAll('#stage .terminais-row').length === 2500");
      bare.run("window.__bare.clear(); window.__bare.list(window.__inputs.folderNames); return true;");
      figures.folder_scroll = median_of_runs([&](int) { return number(bare.run(longest_scroll_frame("#stage"))); });
    }
    if (measured("preview")) {
      figures.csv = run3("window.__bare.csv(window.__inputs.csv)", "document.querySelectorAll('#stage tr').length === 250");
    }
    if (measured("workbook")) {
      bare.run("window.__bare.clear(); return true;");
      figures.workbook_stall = number(bare.run(longest_stall("window.__bare.workbook(window.__inputs.workbook)", "document.querySelectorAll('#stage tr').length > 0")));
    }
    if (measured("quick")) {
      bare.run("window.__bare.clear(); window.__bare.input(); return true;");
      figures.quick_keys = keys_to_paint(bare, "f");
    }
  }
  progress("bare peers");
  return figures;
}

// The bare Markdown peer, in a view of its own after the others: bare marked lexes each block
// against all the text still ahead, and this web view's engine tries several of its rules at every
// position of that text, so the 1 MiB file takes many minutes. A first run past kPeerLimit is
// ended with its page and reported as a bound; a peer that keeps within it gets its three runs.
struct PeerTime {
  std::optional<double> ms;
  bool gave_up = false;
};

PeerTime bare_markdown(const BareFiles& files) {
  BareView view(files);
  if (!view.loaded() || view.run("window.__markdown = await (await fetch('bench://page/input/doc.md')).text(); return true;", kStepLimit) != true) {
    std::fprintf(stderr, "bench/panels window: the bare page never came up for Markdown\n");
    return {};
  }
  const std::string run = "window.__bare.clear();\n" + timed("window.__bare.markdown(window.__markdown)", "document.querySelectorAll('#stage h2').length > 100");
  const auto first = number(view.run(run, kPeerLimit));
  if (!first) {
    view.give_up();
    progress("bare Markdown given up");
    return {std::chrono::duration<double, std::milli>(kPeerLimit).count(), true};
  }
  std::vector<double> values{*first};
  for (int again = 1; again < kRuns; ++again) {
    const auto value = number(view.run(run, kStepLimit));
    if (!value) return {};
    values.push_back(*value);
  }
  progress("bare Markdown");
  return {median(values), false};
}

// The document graph's project: 10,000 Markdown documents linking to one another in 1,200
// folders (24 top folders of 7 folders of 6: 24 + 168 + 1,008), 9 documents in each of the first
// 400 folders and 8 in the others.
void write_graph_project(const fs::path& root) {
  std::vector<std::string> folders;
  for (int top = 0; top < 24; ++top) {
    const std::string area = "area-" + std::to_string(top);
    folders.push_back(area);
    for (int middle = 0; middle < 7; ++middle) {
      const std::string theme = area + "/tema-" + std::to_string(middle);
      folders.push_back(theme);
      for (int leaf = 0; leaf < 6; ++leaf) folders.push_back(theme + "/nota-" + std::to_string(leaf));
    }
  }
  std::vector<std::string> documents;
  for (std::size_t index = 0; index < folders.size(); ++index) {
    fs::create_directories(root / folders[index]);
    for (int page = 0; page < (index < 400 ? 9 : 8); ++page) documents.push_back(folders[index] + "/pagina-" + std::to_string(page) + ".md");
  }
  for (std::size_t index = 0; index < documents.size(); ++index) {
    std::ofstream(root / documents[index]) << "# Página " << index << "\n\nVer [a seguinte](/" << documents[(index + 97) % documents.size()]
                                           << ") e [[pagina-" << (index + 1) % 9 << "]].\n";
  }
}

// One opening of the graph tab: the scan's answer to the first frame; while the layout settles,
// the 95th percentile of its steps and of its frames' work (steps and draws); the bodies its
// simulation started from.
struct GraphRun {
  double answer_to_frame = 0;
  double step_p95 = 0;
  double frame_p95 = 0;
  Json bodies;
};

const std::string kPercentile95 =
    "const p95 = (values) => { const sorted = [...values].sort((a, b) => a - b);"
    " return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))]; };\n";

// Watches the graph engine frame by frame from before the tab opens until its layout has settled,
// through the engine's measuring hook; the answer lands in window.__graphRun. This script's frame
// callback runs before the engine's in each frame, so the bodies are copied before the first
// step, and the frame after the first drawn graph counts as the first frame shown, as `timed`
// waits two frames.
const std::string kWatchGraph =
    "window.__graphRun = null;\n"
    "window.__quendaDocgraph?.resetSamples();\n" + kPercentile95 +
    "const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));\n"
    "(async () => {\n"
    "  let session = null, bodies = null, answerToFrame = null, steps = 0, draws = 0; const frames = [];\n"
    "  for (;;) {\n"
    "    await frame();\n"
    "    const graph = window.__quendaDocgraph;\n"
    "    const marks = graph?.snapshot().marks ?? {};\n"
    "    if (bodies === null) {\n"
    "      if (marks.scanAnswered === undefined || marks.graphDrawn === undefined) continue;\n"
    "      session = document.querySelector('.terminais-tab.is-docgraph.is-active')?.getAttribute('data-tab')?.slice('docgraph-'.length);\n"
    "      bodies = graph.bodies(session);\n"
    "    } else if (answerToFrame === null) {\n"
    "      answerToFrame = performance.now() - marks.scanAnswered;\n"
    "    }\n"
    "    const ticks = graph.recentSamples('tickMs'), drawn = graph.recentSamples('drawMs');\n"
    "    const work = ticks.slice(steps).concat(drawn.slice(draws)).reduce((sum, value) => sum + value, 0);\n"
    "    if (ticks.length > steps) frames.push(work);\n"
    "    steps = ticks.length; draws = drawn.length;\n"
    "    if (!graph.graph(session)?.looping) {\n"
    "      window.__graphRun = { answerToFrame, stepP95: p95(ticks), frameP95: p95(frames), bodies };\n"
    "      return;\n"
    "    }\n"
    "  }\n"
    "})();\n"
    "return true;";

std::string selected_session() { return "document.querySelector('[data-session-id][aria-selected=\"true\"]')?.dataset.sessionId"; }

// A new session on `folder` (through the picker, as a person opens one) with its graph tab open
// and measured until the layout has settled.
std::optional<GraphRun> graph_run(window_testing::ProgramWindow& window, const fs::path& folder) {
  const Json known = window.page("return [...document.querySelectorAll('[data-session-id]')].map((card) => card.dataset.sessionId);");
  if (!window_testing::open_session_through_picker(window, folder) ||
      !window.wait_in_page("(() => { const id = " + selected_session() + "; return id !== undefined && !" + known.dump() + ".includes(id); })()")) {
    std::fprintf(stderr, "bench/panels window: no new session on the graph's project\n");
    return std::nullopt;
  }
  if (window.page(kWatchGraph) != true ||
      !window_testing::click_button(window, "#view-terminais .terminais-work__tools", "Grafo da documentação",
                                    "document.querySelector('.terminais-docgraph[data-status]') !== null") ||
      !window.wait_in_page("window.__graphRun !== null", kStepLimit)) {
    std::fprintf(stderr, "bench/panels window: the graph tab never settled: %s\n",
                 window.page("return document.querySelector('.terminais-docgraph')?.innerText ?? 'no graph tab'").dump().c_str());
    return std::nullopt;
  }
  const Json run = window.page("return window.__graphRun;");
  if (!run.is_object() || !run["answerToFrame"].is_number() || !run["stepP95"].is_number() || !run["frameP95"].is_number() ||
      !run["bodies"].is_object()) {
    std::fprintf(stderr, "bench/panels window: the graph run measured nothing: %s\n", run.dump().c_str());
    return std::nullopt;
  }
  return GraphRun{run["answerToFrame"].get<double>(), run["stepP95"].get<double>(), run["frameP95"].get<double>(), run["bodies"]};
}

struct GraphFigures {
  std::optional<double> answer_to_frame, step_p95, frame_p95, bare_step_p95, drawing_step_p95;
  std::size_t bodies = 0;
};

// Ours over three new sessions on the graph's project, each followed by bare `d3-force` stepping
// the bodies that run started from, so both see the machine's load of the same moment, once
// alone and once drawing the bodies after each step: what showing a layout costs its steps in
// this web view, whatever draws it.
GraphFigures measure_graph(window_testing::ProgramWindow& window, const fs::path& folder, const BareFiles& files) {
  GraphFigures figures;
  BareView view(files);
  if (!view.loaded()) {
    std::fprintf(stderr, "bench/panels window: the bare page never came up\n");
    return figures;
  }
  Surface bare = view.surface();
  std::vector<GraphRun> runs;
  std::vector<double> bare_steps, drawing_steps;
  for (int run = 0; run < kRuns; ++run) {
    auto measured = graph_run(window, folder);
    if (!measured) return figures;
    const auto bare_step = [&](bool draw) {
      return number(bare.run("const bodies = " + measured->bodies.dump() + ";\n" + kPercentile95 +
                             "return p95(await window.__bare.settle(bodies, { draw: " + (draw ? "true" : "false") + " }));"));
    };
    const auto alone = bare_step(false);
    const auto drawing = bare_step(true);
    if (!alone || !drawing) return figures;
    std::fprintf(stderr, "bench/panels window: graph run %d: step p95 %.1f ms (bare %.1f ms, drawing %.1f ms), step + draw p95 %.1f ms\n",
                 run + 1, measured->step_p95, *alone, *drawing, measured->frame_p95);
    bare_steps.push_back(*alone);
    drawing_steps.push_back(*drawing);
    runs.push_back(std::move(*measured));
  }
  const auto median_of = [&](double GraphRun::*field) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run.*field);
    return median(values);
  };
  figures.answer_to_frame = median_of(&GraphRun::answer_to_frame);
  figures.step_p95 = median_of(&GraphRun::step_p95);
  figures.frame_p95 = median_of(&GraphRun::frame_p95);
  figures.bare_step_p95 = median(bare_steps);
  figures.drawing_step_p95 = median(drawing_steps);
  figures.bodies = runs.front().bodies["nodes"].size();
  return figures;
}

// One line: our figure, the peer's and their ratio against its goal. False when either is missing.
bool line(const char* label, const std::optional<double>& mine, const std::optional<double>& peer, double goal) {
  if (!mine || !peer) {
    std::printf("%-46s never finished\n", label);
    return false;
  }
  const double ratio = *mine / *peer;
  std::printf("%-46s %8.1f ms  peer %8.1f ms  ratio %.2f (goal <= %.2f)%s\n", label, *mine, *peer, ratio, goal,
              ratio <= goal ? "" : "  MISSED");
  return true;
}

// Writes the project folder and builds the bare page (prepare.mjs). It runs before the program
// starts, so no window waits on it and it takes as long as a busy disk needs.
bool prepare_files(const fs::path& folder, const fs::path& bare_page) {
  const std::string script = BENCH_PANELS_DIR "/prepare.mjs";
  std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(script.c_str()), const_cast<char*>(folder.c_str()),
                          const_cast<char*>(bare_page.c_str()), nullptr};
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status, &error) ||
      !g_spawn_check_wait_status(status, &error)) {
    std::fprintf(stderr, "bench/panels window: prepare.mjs failed: %s\n", error != nullptr ? error->message : "no reason given");
    if (error != nullptr) g_error_free(error);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> kept;
  for (int index = 1; index < argc; ++index) {
    const std::string option = argv[index];
    if (index + 1 == argc || (option != "--files" && option != "--only")) {
      std::fprintf(stderr, "usage: panels [--files <folder>] [--only editor,folder,preview,workbook,quick,graph]\n");
      return 2;
    }
    const std::string value = argv[++index];
    if (option == "--only") {
      std::istringstream groups(value);
      for (std::string group; std::getline(groups, group, ',');) g_only.insert(group);
      continue;
    }
    std::error_code error;
    kept = fs::absolute(value, error);
    if (!error) fs::create_directories(*kept, error);
    if (error) {
      std::fprintf(stderr, "bench/panels window: no folder %s to keep the files in: %s\n", value.c_str(), error.message().c_str());
      return 2;
    }
  }
  int status = 0;
  {
    bool prepared = false;
    fs::path folder;
    fs::path bare_page;
    window_testing::ProgramSetup setup;
    setup.prepare = [&](const fs::path& home) {
      progress("writing the files and building the bare page");
      write_graph_project(home / "graph");
      folder = kept ? *kept / "bench" : home / "bench";
      bare_page = kept ? *kept / "bare" : home / ".bench-bare";
      prepared = prepare_files(folder, bare_page);
    };
    auto& window = window_testing::program(setup);
    const fs::path graph_project = window.home() / "graph";
    if (!prepared) {
      status = 1;
    } else {
      const BareFiles files{bare_page, folder};
      // The bare peers first, over the files as written: ours types into and saves the TypeScript file.
      const bool files_column = measured("editor") || measured("folder") || measured("preview") || measured("workbook") || measured("quick");
      const Figures bare = files_column ? measure_bare(files) : Figures{};
      const PeerTime markdown_peer = measured("preview") ? bare_markdown(files) : PeerTime{};
      Figures ours;
      if (files_column) {
        if (window_testing::open_session_through_picker(window, folder) &&
            window.wait_in_page(row(folder / "big.ts") + " !== null", kStepLimit)) {
          ours = measure_ours(window, folder);
        } else {
          std::fprintf(stderr, "bench/panels window: the explorer never listed the project\n");
        }
      }
      const GraphFigures graph = measured("graph") ? measure_graph(window, graph_project, files) : GraphFigures{};
      std::printf("bench/panels (the real window against bare peers in the same web view; medians of %d)\n", kRuns);
      bool complete = true;
      if (measured("editor")) {
        complete = line("2 MiB TypeScript to painted lines", ours.editor_open, bare.editor_open, 1.3) && complete;
        complete = line("key to paint in the editor, p95 of 200", ours.editor_keys, bare.editor_keys, 1.2) && complete;
      }
      if (measured("folder")) {
        complete = line("2,500-entry folder to painted rows", ours.folder_open, bare.folder_open, 1.5) && complete;
        complete = line("longest frame scrolling it", ours.folder_scroll, bare.folder_scroll, 1.5) && complete;
      }
      if (measured("quick")) {
        complete = line("quick open key to paint, p95 of 200", ours.quick_keys, bare.quick_keys, 1.2) && complete;
        complete = line("quick open last key to list, less 120 ms", ours.quick_last.list, ours.quick_last.raw_painted, 1.3) && complete;
        if (ours.quick_last.raw) {
          std::printf("%-46s %8.1f ms  (the peer above is the same call and two frames)\n", "  fs_find asked by hand, to its answer", *ours.quick_last.raw);
        }
      }
      if (measured("preview")) {
        if (markdown_peer.gave_up && ours.markdown) {
          std::printf("%-46s %8.1f ms  peer > %6.0f ms  ratio < %.3f (goal <= 1.25)\n", "1 MiB Markdown to first paint", *ours.markdown,
                      *markdown_peer.ms, *ours.markdown / *markdown_peer.ms);
        } else {
          complete = line("1 MiB Markdown to first paint", ours.markdown, markdown_peer.ms, 1.25) && complete;
        }
        complete = line("5,000-line CSV to first paint", ours.csv, bare.csv, 1.25) && complete;
      }
      if (measured("workbook")) {
        if (ours.workbook_stall && bare.workbook_stall) {
          std::printf("%-46s %8.1f ms  peer %8.1f ms  (goal <= 100 ms)%s\n", "longest stall loading a 20 MiB workbook", *ours.workbook_stall,
                      *bare.workbook_stall, *ours.workbook_stall <= 100 ? "" : "  MISSED");
        } else {
          std::printf("%-46s never finished\n", "longest stall loading a 20 MiB workbook");
          complete = false;
        }
      }
      if (measured("graph")) {
        std::printf("document graph of 10,000 documents in 1,200 folders (%zu bodies):\n", graph.bodies);
        if (graph.answer_to_frame) {
          std::printf("%-46s %8.1f ms\n", "scan answer to first frame", *graph.answer_to_frame);
        } else {
          std::printf("%-46s never finished\n", "scan answer to first frame");
          complete = false;
        }
        complete = line("step p95 while settling, against d3-force", graph.step_p95, graph.bare_step_p95, 1.2) && complete;
        if (graph.step_p95 && graph.drawing_step_p95) {
          std::printf("%-46s %8.1f ms  peer %8.1f ms  ratio %.2f\n", "  against d3-force drawing after each step", *graph.step_p95,
                      *graph.drawing_step_p95, *graph.step_p95 / *graph.drawing_step_p95);
        }
        if (graph.frame_p95) {
          std::printf("%-46s %8.1f ms  (a frame is 16 ms)%s\n", "step + draw p95 while settling", *graph.frame_p95,
                      *graph.frame_p95 <= 16 ? "" : "  OVER");
        } else {
          std::printf("%-46s never finished\n", "step + draw p95 while settling");
          complete = false;
        }
      }
      if (!complete) status = 1;
    }
    window.app().exit(0);
    page_testing::spin_until([&] { return window.app().exited(); }, window_testing::kPatience);
    delete &window;
  }
  std::fflush(nullptr);
  std::_Exit(status);
}
