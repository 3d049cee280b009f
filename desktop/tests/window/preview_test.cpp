// Previews in the real program's own page: a registered project's page comes out styled by its
// relative style sheet in a frame, and an office document's PDF, converted by the real LibreOffice,
// loads in a frame and is read through the scheme by a previewed page.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <webkit2/webkit2.h>

#include "host/app.h"
#include "program_window.h"

namespace {

using namespace window_testing;
namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// What the previewed page reports to the page around it: its body's colour, and, when its address
// names a PDF, what fetching that address gave.
constexpr const char* kReporter = R"(
addEventListener('load', async () => {
  const report = { color: getComputedStyle(document.body).color };
  const pdf = new URLSearchParams(location.search).get('pdf');
  if (pdf) {
    const answer = await fetch(pdf);
    const bytes = new Uint8Array(await answer.arrayBuffer());
    report.status = answer.status;
    report.type = answer.headers.get('content-type');
    report.head = String.fromCharCode(...bytes.slice(0, 5));
    report.size = bytes.length;
  }
  parent.postMessage(report, '*');
});
)";

// Registers the folder, shows `file` of it in a sandboxed frame and answers the frame's report.
std::string show_in_frame(const fs::path& folder, const std::string& file) {
  return R"(
    const host = window.__QUENDA_HOST__;
    const id = await host.invoke('preview_register', { root: )" + Json(folder.string()).dump() + R"( });
    const report = new Promise((resolve) => addEventListener('message', (event) => resolve(event.data), { once: true }));
    const frame = document.createElement('iframe');
    frame.sandbox = 'allow-scripts';
    frame.src = 'preview://' + id + '/' + )" + file + R"(;
    document.body.append(frame);
    const answer = await report;
    frame.remove();
    return { id, ...answer };
  )";
}

// The loads the web view finished, with their status and type: what a frame showed, which a page
// script cannot read across origins. Kept for the whole process, as a load may finish late.
struct FinishedLoad {
  std::string uri;
  unsigned status = 0;
  std::string type;
};
std::vector<FinishedLoad>& finished_loads() {
  static std::vector<FinishedLoad> loads;
  return loads;
}

void record_finished(WebKitWebResource* resource, gpointer) {
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  const char* type = response != nullptr ? webkit_uri_response_get_mime_type(response) : nullptr;
  finished_loads().push_back({webkit_web_resource_get_uri(resource),
                              response != nullptr ? webkit_uri_response_get_status_code(response) : 0u,
                              type != nullptr ? type : ""});
}

void watch_loads(WebKitWebView* view) {
  g_signal_connect(view, "resource-load-started",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
                     g_signal_connect(resource, "finished", G_CALLBACK(record_finished), nullptr);
                   }),
                   nullptr);
}

TEST(Previews, a_project_page_and_an_office_pdf_load_in_frames_of_the_real_page) {
  auto& window = program();
  watch_loads(window.app().window("main")->web_view());
  const fs::path site = window.home() / "site";
  write(site / "index.html",
        "<!doctype html><link rel=stylesheet href=\"estilo/base.css\"><script src=\"report.js\"></script><p>ola</p>");
  write(site / "estilo/base.css", "body { color: rgb(1, 2, 3); }");
  write(site / "report.js", kReporter);

  const Json styled = window.page(show_in_frame(site, "''"));
  EXPECT_EQ(styled["color"], "rgb(1, 2, 3)") << styled.dump();
  EXPECT_EQ(styled["id"].get<std::string>().size(), 17u);

  const fs::path document = window.home() / "docs/carta.rtf";
  write(document, "{\\rtf1\\ansi\\pard Uma carta para a previa.\\par}");
  const Json converted = window.page(R"(
    const host = window.__QUENDA_HOST__;
    const converted = await host.invoke('office_convert', { path: )" + Json(document.string()).dump() + R"( });
    const frame = document.createElement('iframe');
    frame.id = 'office-preview';
    frame.src = converted.url;
    document.body.append(frame);
    return converted;
  )");
  ASSERT_TRUE(converted.contains("url")) << converted.dump();
  EXPECT_EQ(converted["cached"], false);
  // The frame's own load, as the web view reports it (its viewer fires no load event outward).
  const std::string url = converted["url"];
  auto frame_loaded = [&] {
    for (const FinishedLoad& load : finished_loads()) {
      if (load.uri == url) return load.status == 200 && load.type == "application/pdf";
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!frame_loaded() && std::chrono::steady_clock::now() < deadline) {
    window.page("await new Promise((resolve) => setTimeout(resolve, 100)); return true;");
  }
  EXPECT_TRUE(frame_loaded()) << "the PDF did not load in its frame";
  window.page("document.getElementById('office-preview').remove(); return true;");

  const Json fetched = window.page(show_in_frame(site, "'index.html?pdf=' + encodeURIComponent(" +
                                                            converted["url"].dump() + ")"));
  EXPECT_EQ(fetched["status"], 200) << fetched.dump();
  EXPECT_EQ(fetched["type"], "application/pdf");
  EXPECT_EQ(fetched["head"], "%PDF-");
  EXPECT_EQ(fetched["size"], converted["size"]);
}

}  // namespace
