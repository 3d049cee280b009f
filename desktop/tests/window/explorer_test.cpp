// Files in the real program's Terminals view, against real files, a real git repository and the
// home's real trash: the explorer seeing another program's writes and git's changes, the editor
// reloading or flagging outside edits and keeping CRLF bytes, trashing, the editor's styles under
// the production policy, and previews of HTML, PDF and office documents.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <cairo.h>
#include <webkit2/webkit2.h>
#include <zlib.h>

#include "host/glib_glue.h"
#include "program_window.h"
#include "support/page_script.h"
#include "terminal_view.h"

namespace {

using namespace window_testing;
namespace fs = std::filesystem;

// Dumping the text as JSON gives a quoted, escaped literal that is also valid JavaScript, so paths
// and names can be spliced into page scripts without breaking the quoting.
std::string js(const std::string& text) { return Json(text).dump(); }

// Creates the parent folders first, so a test can name a file in a folder that does not exist yet.
// Binary mode writes CRLF bytes as given, and the stream closes on return, so the bytes have left
// this process before the caller's next step.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened reads as an empty string instead of failing, which lets a caller
// poll for expected contents.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the raw status of std::system, so callers compare it with 0 only: the shell ran and the
// command succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }

// The defaults of -1 lie outside the 0 to 255 of a real channel, so a colour that could not be
// read never equals an expected one.
struct Rgb {
  int red = -1, green = -1, blue = -1;
};

// The colour the window shows at a point of the page, read from a snapshot of the web view (what
// a frame paints is out of the page's own reach).
Rgb pixel_at(ProgramWindow& window, int x, int y) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  // The snapshot is asynchronous: this call only starts it, and the callback runs later from the
  // main loop, which the wait below keeps turning.
  webkit_web_view_get_snapshot(
      window.app().window("main")->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Shot*>(data);
        host::glib::Error error;
        // The finish call gives null on failure. The flag is set either way, so a failed snapshot
        // ends the wait at once instead of using up the whole patience.
        out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, error.out());
        out->done = true;
      },
      &shot);
  // A timeout and a failed snapshot both yield the -1 colour, which a polling caller simply takes
  // as "not yet".
  if (!page_testing::spin_until([&] { return shot.done; }, kPatience) || shot.surface == nullptr) return {};
  Rgb colour;
  // Cairo asks for a flush before a surface's memory is read directly, so that pending drawing is
  // in the bytes.
  cairo_surface_flush(shot.surface);
  // A point outside the image keeps the -1 colour instead of reading beyond the pixel data.
  if (x >= 0 && y >= 0 && x < cairo_image_surface_get_width(shot.surface) && y < cairo_image_surface_get_height(shot.surface)) {
    const unsigned char* data = cairo_image_surface_get_data(shot.surface);
    // The stride counts bytes per image row and may include padding, so the row is found in bytes
    // and only then is x added in 32-bit pixels. With a stride of 400, the point (3, 2) is at byte
    // 2 * 400 + 3 * 4 = 812.
    const auto* pixel = reinterpret_cast<const std::uint32_t*>(data + y * cairo_image_surface_get_stride(shot.surface)) + x;
    // Each pixel is one native-endian word with alpha on top, then red, green and blue. The opaque
    // word 0xff0ac81e gives 10, 200, 30.
    colour = {static_cast<int>((*pixel >> 16) & 0xff), static_cast<int>((*pixel >> 8) & 0xff), static_cast<int>(*pixel & 0xff)};
  }
  // The finish call hands the surface over to its caller, so it is released here, after the last
  // read of its pixels.
  cairo_surface_destroy(shot.surface);
  return colour;
}

// Builds a JavaScript expression, not a statement, so callers can append a comparison or a
// property to it. In the page, JSON.stringify adds the quotes of the attribute value, giving for
// example [data-path="/h/a.txt"]. It evaluates to null while the explorer has no such row, hence
// the "!== null" and "?." at its uses.
std::string row(const fs::path& path) {
  return "document.querySelector('#terminais-explorer .terminais-row[data-path=' + JSON.stringify(" + js(path.native()) + ") + ']')";
}

// A project folder with a git repository and one session open in it.
fs::path open_project(ProgramWindow& window, const std::string& name) {
  const auto folder = window.home() / name;
  fs::create_directories(folder);
  // Both files exist before the commit, so the tree starts with nothing modified and a later write
  // to either one is a change for git.
  write_file(folder / "tracked.txt", "first\n");
  write_file(folder / "crlf.txt", "one\r\ntwo\r\n");
  const std::string git = "git -C '" + folder.native() + "' ";
  // The identity is passed on each command because a commit needs one and the home may have none
  // configured. The && chain stops at the first failing step, whose status then fails the
  // expectation.
  EXPECT_EQ(run(git + "init -q && " + git + "-c user.email=t@t -c user.name=t add -A && " + git +
                "-c user.email=t@t -c user.name=t commit -qm first"),
            0);
  // These are EXPECT checks because the function returns a value, and googletest's fatal
  // assertions need a void function. After a failure here the test goes on with the folder.
  EXPECT_TRUE(open_session_through_picker(window, folder));
  EXPECT_TRUE(window.wait_in_page(row(folder / "tracked.txt") + " !== null")) << "the explorer never listed the project";
  return folder;
}

// The optional call makes a missing row a harmless click, so the failure shows as a false result
// from the wait. The wait asks for both the active tab's title and a drawn line, since a tab alone
// does not prove that the text has arrived. It suits files shown as text only: a viewer without
// .cm-line elements would never satisfy it.
bool open_in_editor(ProgramWindow& window, const fs::path& path) {
  window.page(row(path) + "?.click(); return true;");
  return window.wait_in_page("document.querySelector('.terminais-tab.is-active')?.title?.endsWith(" + js(path.filename().native()) +
                             ") && document.querySelector('.terminais-code .cm-line') !== null");
}

// Without an open editor the page answers null, which becomes an empty string, so this can be used
// in a failure message at any moment.
std::string editor_text(ProgramWindow& window) {
  const Json text = window.page("return document.querySelector('.terminais-code .cm-content')?.innerText ?? null");
  return text.is_string() ? text.get<std::string>() : std::string();
}

TEST(Files, another_program_writes_and_git_changes_reach_the_tree) {
  auto& window = program();
  const auto folder = open_project(window, "arvore");
  write_file(folder / "novo.md", "# novo\n");
  EXPECT_TRUE(window.wait_in_page(row(folder / "novo.md") + " !== null")) << "a file written by another program never appeared";
  // This file was committed by open_project with other contents, so git reports it as modified;
  // novo.md above is untracked and is only checked for its row.
  write_file(folder / "tracked.txt", "changed\n");
  EXPECT_TRUE(window.wait_in_page(row(folder / "tracked.txt") + "?.querySelector('.terminais-row__git')?.textContent === 'M'"))
      << "the changed tracked file got no M";
}

TEST(Files, outside_edits_reload_a_clean_tab_and_flag_a_dirty_one_and_crlf_survives) {
  auto& window = program();
  const auto folder = open_project(window, "editor");
  const auto file = folder / "crlf.txt";
  ASSERT_TRUE(open_in_editor(window, file));

  // The editor is styled: the production policy let its styles in.
  EXPECT_EQ(window.page("return getComputedStyle(document.querySelector('.cm-editor')).display"), "flex");

  // Nothing has been typed yet, so the tab is clean and must take the new contents by itself,
  // without a question.
  write_file(file, "from outside\r\n");
  EXPECT_TRUE(window.wait_in_page("document.querySelector('.terminais-code .cm-content')?.innerText.startsWith('from outside')"))
      << editor_text(window);

  window.page("document.querySelector('.terminais-code .cm-content').focus(); return true;");
  // The caret goes to the end of the document, after the line break, so the typed word becomes a
  // second line with no line end of its own.
  ASSERT_TRUE(window.type("", {"ctrl+End"}));
  ASSERT_TRUE(window.type("mine"));
  // The dirty mark must be there before the next outside write. Otherwise that write could still
  // meet a clean tab and be reloaded, and no conflict would appear.
  ASSERT_TRUE(window.wait_in_page("document.querySelector('.terminais-tab.is-dirty') !== null"));
  write_file(file, "again from outside\r\n");
  EXPECT_TRUE(window.wait_in_page("document.querySelector('.terminais-conflict--disk-changed') !== null")) << "a dirty tab was not flagged";
  // Choosing to overwrite keeps the editor's side of the conflict, and the notice must leave the
  // page.
  EXPECT_TRUE(click_button(window, ".terminais-conflict", "Sobrescrever", "document.querySelector('.terminais-conflict') === null"));
  // The expected bytes show two things: the second outside text was replaced by the editor's, and
  // the line break went back to disk as CRLF. The file is polled because the save need not have
  // finished when the notice disappears.
  EXPECT_TRUE(page_testing::spin_until([&] { return read_file(file) == "from outside\r\nmine"; }, kPatience)) << read_file(file);
}

TEST(Files, trash_reaches_the_home_trash) {
  auto& window = program();
  const auto folder = open_project(window, "lixo");
  write_file(folder / "velho.txt", "x");
  ASSERT_TRUE(window.wait_in_page(row(folder / "velho.txt") + " !== null"));
  // The right click is a synthetic event on the row; it bubbles so that a listener on an ancestor
  // would receive it too.
  window.page("const r = " + row(folder / "velho.txt") +
              "; r.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 20, clientY: 20 })); return true;");
  // The two labels differ: the menu entry ends in an ellipsis and only opens the dialog, while the
  // dialog's button without one does the move. The row's disappearance is the sign that it is
  // done.
  ASSERT_TRUE(click_button(window, ".terminais-menu", "Mover para a Lixeira…", "document.querySelector('.terminais-dialog') !== null"));
  ASSERT_TRUE(click_button(window, ".terminais-dialog", "Mover para a Lixeira", row(folder / "velho.txt") + " === null"));
  EXPECT_FALSE(fs::exists(folder / "velho.txt"));
  // The home's trash is the one of its data folder, which the program's environment names.
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  const fs::path trash = fs::path(data) / "Trash";
  // A freedesktop trash keeps the file itself under files/ and a record of its origin under info/,
  // with the same name plus .trashinfo. Both are checked, since the record is what a restore
  // relies on.
  EXPECT_EQ(read_file(trash / "files/velho.txt"), "x");
  // The path is compared unescaped, while trash records percent-encode special characters, so this
  // relies on a home path that needs no encoding.
  EXPECT_NE(read_file(trash / "info/velho.txt.trashinfo").find("Path=" + (folder / "velho.txt").native()), std::string::npos)
      << read_file(trash / "info/velho.txt.trashinfo");
}

TEST(Files, html_preview_paints_its_relative_style_sheet) {
  auto& window = program();
  const auto folder = open_project(window, "site");
  // An unusual colour that no default page background has, so finding it on screen proves that the
  // style sheet was loaded and applied.
  write_file(folder / "estilo.css", "body { background: rgb(10, 200, 30); margin: 0; }");
  // The link is relative, so the sheet is found only if the preview's address resolves to the
  // file's own folder.
  write_file(folder / "index.html", "<!doctype html><link rel=stylesheet href=estilo.css><body>site</body>");
  ASSERT_TRUE(window.wait_in_page(row(folder / "index.html") + " !== null"));
  ASSERT_TRUE(open_in_editor(window, folder / "index.html"));
  ASSERT_TRUE(click_button(window, ".terminais-modebar", "Visualizar", "document.querySelector('iframe.terminais-frame') !== null"));
  const std::string frame = window.page("return document.querySelector('iframe.terminais-frame').src");
  // Searching backwards from position 0 can only match at the start, so this is a test of the
  // address's prefix.
  EXPECT_EQ(frame.rfind("preview://", 0), 0u) << frame;
  // The frame's centre, in page coordinates, doubles as the pixel to sample in the snapshot. The
  // body text sits at the top left, so the centre shows plain background.
  const Json centre = window.page(
      "const box = document.querySelector('iframe.terminais-frame').getBoundingClientRect();"
      "return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];");
  ASSERT_TRUE(centre.is_array());
  Rgb colour;
  // The frame element exists before its document has painted, so snapshots are repeated until the
  // colour matches. The last colour is kept outside the lambda for the failure message.
  const bool painted = page_testing::spin_until(
      [&] {
        colour = pixel_at(window, centre[0].get<int>(), centre[1].get<int>());
        return colour.red == 10 && colour.green == 200 && colour.blue == 30;
      },
      kPatience);
  EXPECT_TRUE(painted) << "the frame shows " << colour.red << "," << colour.green << "," << colour.blue
                       << ", not the project's style sheet";
}

// Where the desktop program looks for the office suite.
bool office_suite_installed() {
  // Fixed install places are tried first, then the PATH through the shell; command -v answers with
  // its exit status, so its output is discarded.
  if (fs::exists("/usr/lib/libreoffice/program/soffice") || fs::exists("/snap/bin/libreoffice")) return true;
  return run("command -v soffice >/dev/null 2>&1 || command -v libreoffice >/dev/null 2>&1") == 0;
}

// A zip archive of `entries` (name, bytes), stored without compression: all a Word document needs.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Appends the low bytes of a value, lowest first, as zip fields require. For example 0x04034b50
  // over four bytes becomes 50 4b 03 04, which starts with "PK".
  const auto le = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  // Two buffers grow side by side: the archive with each header and its data, and the directory
  // with one record for each entry. The directory can only be appended once all the data is in
  // place.
  std::string archive;
  std::string directory;
  for (const auto& [name, bytes] : entries) {
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    // Taken before this entry's header is appended, because the directory must point at the
    // header's first byte. The first entry gets 0, the second 30 plus the length of the first name
    // and data.
    const auto offset = static_cast<std::uint32_t>(archive.size());
    // Version 2.0, no flags, stored, 1980-01-01 00:00.
    std::string common;
    // These 26 bytes are the same in an entry's local header and its directory record, so they are
    // built once. The date packs year, month and day as (0 << 9) | (1 << 5) | 1 = 0x21.
    le(common, 20, 2), le(common, 0, 2), le(common, 0, 2), le(common, 0, 2), le(common, 0x21, 2);
    // The size appears twice, as compressed and uncompressed, and the two agree because the data
    // is stored as it is. The last field says that no extra data follows the name.
    le(common, crc, 4), le(common, bytes.size(), 4), le(common, bytes.size(), 4), le(common, name.size(), 2), le(common, 0, 2);
    le(archive, 0x04034b50, 4);
    archive += common + name + bytes;
    // The directory record has one more version field than the local header, placed before the
    // shared bytes.
    le(directory, 0x02014b50, 4), le(directory, 20, 2);
    directory += common;
    le(directory, 0, 2), le(directory, 0, 2), le(directory, 0, 2), le(directory, 0, 4), le(directory, offset, 4);
    directory += name;
  }
  // The directory's position must be read before it is appended; the closing record below stores
  // it so that a reader can work back from the end of the file.
  const auto start = static_cast<std::uint32_t>(archive.size());
  archive += directory;
  le(archive, 0x06054b50, 4), le(archive, 0, 2), le(archive, 0, 2), le(archive, entries.size(), 2), le(archive, entries.size(), 2);
  le(archive, directory.size(), 4), le(archive, start, 4), le(archive, 0, 2);
  return archive;
}

// The smallest Word document LibreOffice and the Word reader both open: one paragraph.
std::string word_document(const std::string& paragraph) {
  constexpr const char* kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
  // The three parts form a chain: the content types declare what each part is, the relationships
  // name word/document.xml as the main document, and that part holds the text. The paragraph goes
  // into the XML unescaped, so it must not contain characters such as & or <.
  return stored_zip({
      {"[Content_Types].xml",
       std::string(kHead) +
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Override PartName=\"/word/document.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
      {"_rels/.rels",
       std::string(kHead) +
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
           "Target=\"word/document.xml\"/></Relationships>"},
      {"word/document.xml",
       std::string(kHead) + "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                            "<w:body><w:p><w:r><w:t>" + paragraph + "</w:t></w:r></w:p></w:body></w:document>"},
  });
}

// "Ver como PDF" on a real Word document: the suite converts it into a PDF frame; without the
// suite the tab says how to install it and offers to try again.
TEST(Files, docx_as_pdf_shows_the_pdf_or_the_missing_suite) {
  auto& window = program();
  const auto folder = open_project(window, "carta");
  const bool suite = office_suite_installed();
  write_file(folder / "carta.docx", word_document("Prezados,"));
  ASSERT_TRUE(window.wait_in_page(row(folder / "carta.docx") + " !== null"));
  // The row is clicked directly because open_in_editor waits for lines of the text editor, while
  // this tab is recognised by the reader's text in its body.
  window.page(row(folder / "carta.docx") + ".click(); return true;");
  // The Word reader shows it first, on the page.
  EXPECT_TRUE(window.wait_in_page("document.querySelector('.terminais-editor__body')?.innerText.includes('Prezados,')"))
      << window.page("return document.querySelector('.terminais-editor__body')?.innerText ?? ''");
  // Either outcome ends the wait, so a result that does not match the installed suite fails below
  // with the tab's text in the message.
  ASSERT_TRUE(click_button(window, ".terminais-editor", "Ver como PDF",
                           "document.querySelector('.terminais-binary') !== null || document.querySelector('.terminais-frame--pdf') !== null"));
  ASSERT_TRUE(window.wait_in_page("document.querySelector('.terminais-binary') !== null || document.querySelector('.terminais-frame--pdf') !== null"));
  const std::string text = window.page("return document.querySelector('.terminais-editor__body')?.innerText ?? ''");
  if (suite) {
    EXPECT_NE(text.find("Convertido agora pelo LibreOffice"), std::string::npos) << text;
    const std::string url = window.page("return document.querySelector('.terminais-frame--pdf')?.src ?? ''");
    EXPECT_NE(url.find(".pdf?v="), std::string::npos) << url;
  } else {
    EXPECT_NE(text.find("LibreOffice não encontrado"), std::string::npos) << text;
    EXPECT_NE(text.find("Tentar de novo"), std::string::npos) << text;
    // Trying again asks the suite again and comes back to the same hint.
    const std::string hint = "document.querySelector('.terminais-binary')";
    // The mark tells the old hint from a new one: an element drawn again does not carry it, even
    // if its text is identical.
    window.page(hint + ".dataset.seen = '1'; return true;");
    EXPECT_TRUE(click_button(window, ".terminais-binary", "Tentar de novo", hint + " === null || " + hint + ".dataset.seen !== '1'"));
    // The first half also holds while there is no hint at all, so the second half is needed to
    // require a new hint with its text.
    EXPECT_TRUE(window.wait_in_page(hint + "?.dataset.seen !== '1' && " + hint + "?.innerText.includes('LibreOffice não encontrado')"))
        << window.page("return document.querySelector('.terminais-editor__body')?.innerText ?? ''");
  }
}

// A PDF file shows in its frame, under the viewer bar.
TEST(Files, pdf_shows_in_its_frame) {
  auto& window = program();
  const auto folder = open_project(window, "pdf");
  // The document is only a catalog, a page tree and one empty 200 by 200 page, enough because the
  // test looks at the frame and its address and not at painted contents.
  write_file(folder / "doc.pdf",
             "%PDF-1.1\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj "
             "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n");
  ASSERT_TRUE(window.wait_in_page(row(folder / "doc.pdf") + " !== null"));
  window.page(row(folder / "doc.pdf") + ".click(); return true;");
  ASSERT_TRUE(window.wait_in_page("document.querySelector('.terminais-frame--pdf') !== null && document.querySelector('.terminais-viewerbar') !== null"));
  const std::string url = window.page("return document.querySelector('.terminais-frame--pdf').src");
  EXPECT_EQ(url.rfind("preview://", 0), 0u) << url;
  // The address must carry the file's name followed by a v parameter, as the converted document's
  // address does above.
  EXPECT_NE(url.find("doc.pdf?v="), std::string::npos) << url;
}

}  // namespace
