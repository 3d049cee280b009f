// The preview scheme over real files: addresses of both forms, percent-decoding, folders served by
// their index, links and ".." kept inside the root, the types by name, and the files that must not
// be served or must not stall a worker.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support.h"
#include "workspace/files/support.h"
#include "workspace/preview/roots.h"
#include "workspace/preview/scheme.h"

namespace quenda::preview {
namespace {

namespace fs = std::filesystem;
using files::testing::TempFolder;
using testing::body_of;

using Headers = std::vector<std::pair<std::string, std::string>>;
// Compared as an ordered list, so both the set and the order of headers matter. Error answers must
// carry the same two headers as successful ones.
const Headers kAnswerHeaders{{"Cache-Control", "no-cache"}, {"Access-Control-Allow-Origin", "*"}};
constexpr const char* kPlain = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";

// Each test gets its own folder tree with one registered root. `fora` lies beside that root and
// holds the file that must not be reachable.
class PreviewScheme : public ::testing::Test {
 protected:
  // The names are chosen so that a wrong decoding lands on a different file or on none: `a b.html`
  // against `a/b.html`, and `%zz.html`, `x%4` and `%A`, which hold a literal percent sign.
  PreviewScheme() {
    base.write("projeto/index.html", "raiz");
    base.write("projeto/docs/index.html", "docs");
    base.write("projeto/a.txt", "texto");
    base.write("projeto/a b.html", "com espaco");
    base.write("projeto/a/b.html", "dentro de a");
    base.write("projeto/%zz.html", "por cento zz");
    base.write("projeto/x%4", "por cento 4");
    base.write("projeto/%A", "por cento A");
    base.write("projeto/a+b.html", "mais");
    base.write("projeto/a.html", "a pagina");
    base.write("projeto/notes.md", "# notas");
    base.write("projeto/PAGE.HTML", "maiusculas");
    base.write("projeto/archive.tar.gz", "gz");
    base.write("projeto/fim.", "ponto");
    base.write("fora/secret.txt", "segredo");
    fs::create_symlink(base / "fora/secret.txt", base / "projeto/out.txt");
    // The link target is relative to the link's own folder, so it stays inside the root. Its name
    // says html but the target is markdown, which shows whether the type follows the link or its
    // target.
    fs::create_symlink("notes.md", base / "projeto/page.html");
    auto registered = register_preview_root(roots, (base / "projeto").string());
    // Throws if the registration was refused, so no test goes on with an empty id.
    id = std::get<0>(registered);
  }

  host::SchemeResponse get(const std::string& uri) { return handle_preview_request(roots, uri); }

  TempFolder base;
  PreviewRoots roots;
  std::string id;
};

TEST_F(PreviewScheme, addresses_are_served_by_the_part_of_the_root_they_name) {
  struct Case {
    std::string uri;
    int status;
    std::string body;
    std::string type;
  };
  // The id stands where a host would in this form; in the http form below it is the first part of
  // the path.
  const std::string p = "preview://" + id;
  const std::string h = "http://preview.localhost/" + id;
  // An outside file that exists gives 403, while a missing one gives 404. A percent sign without
  // two hex digits after it stays as it is: in `/%%41` the first one is followed by `%4` and is
  // kept, then `%41` becomes `A`, which names the file `%A`. The decoding also comes before the
  // path is split, so `a%2Fb.html` reaches `b.html` in folder `a`.
  const std::vector<Case> cases{
      {p, 200, "raiz", kHtml},
      {p + "/", 200, "raiz", kHtml},
      {p + "/docs", 200, "docs", kHtml},
      {p + "/docs/", 200, "docs", kHtml},
      {p + "/a.txt/", 404, "nao encontrado", kPlain},
      {p + "/a.txt?v=2", 200, "texto", kPlain},
      {p + "/a.txt#parte", 200, "texto", kPlain},
      {"preview://user@" + id + ":99/a.txt", 200, "texto", kPlain},
      {h, 200, "raiz", kHtml},
      {h + "/a.txt", 200, "texto", kPlain},
      {"http://preview.localhost//" + id + "/a.txt", 200, "texto", kPlain},
      {"http://preview.localhost/", 400, "origem invalida", kPlain},
      {"http://preview.localhost", 400, "origem invalida", kPlain},
      {"https://preview.localhost/" + id + "/a.txt", 400, "origem invalida", kPlain},
      {"http://localhost/" + id + "/a.txt", 400, "origem invalida", kPlain},
      {"http://PREVIEW.localhost/" + id + "/a.txt", 400, "origem invalida", kPlain},
      {"preview:///a.txt", 400, "origem invalida", kPlain},
      {"preview:a.txt", 400, "origem invalida", kPlain},
      {"/" + id + "/a.txt", 400, "origem invalida", kPlain},
      {"preview://p0000000000000000/a.txt", 404, "projeto nao registrado", kPlain},
      {p + "/a%20b.html", 200, "com espaco", kHtml},
      {p + "/a%2Fb.html", 200, "dentro de a", kHtml},
      {p + "/a%2fb.html", 200, "dentro de a", kHtml},
      {p + "/%zz.html", 200, "por cento zz", kHtml},
      {p + "/x%4", 200, "por cento 4", "application/octet-stream"},
      {p + "/%%41", 200, "por cento A", "application/octet-stream"},
      {p + "/a+b.html", 200, "mais", kHtml},
      {p + "/docs/../a.txt", 200, "texto", kPlain},
      {p + "/docs/%2E%2E/a.txt", 200, "texto", kPlain},
      {p + "/../fora/secret.txt", 403, "fora do projeto", kPlain},
      {p + "/%2E%2E/fora/secret.txt", 403, "fora do projeto", kPlain},
      {p + "/../fora/nada.txt", 404, "nao encontrado", kPlain},
      {p + "/out.txt", 403, "fora do projeto", kPlain},
      {p + "/page.html", 200, "# notas", kPlain},
      {p + "/PAGE.HTML", 200, "maiusculas", kHtml},
      {p + "/archive.tar.gz", 200, "gz", "application/octet-stream"},
      {p + "/fim.", 200, "ponto", "application/octet-stream"},
      {p + "/nada.html", 404, "nao encontrado", kPlain},
      // A decoded NUL is no end of the name: this is not a.html.
      {p + "/a.html%00.png", 404, "nao encontrado", kPlain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    host::SchemeResponse response = get(c.uri);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, c.type);
    EXPECT_EQ(response.headers, kAnswerHeaders);
    // Comes last because `body_of` takes the response by mutable reference and hands it to
    // `take_scheme_body`.
    EXPECT_EQ(body_of(response), c.body);
  }
}

// `projeto2` starts with the text `projeto`, so a plain string prefix test would take it for a
// part of the root. The comparison has to end at a path separator.
TEST_F(PreviewScheme, a_folder_outside_with_the_roots_name_as_prefix_is_outside) {
  base.write("projeto2/a.txt", "vizinho");
  fs::create_symlink(base / "projeto2", base / "projeto/vizinho");
  EXPECT_EQ(get("preview://" + id + "/vizinho/a.txt").status, 403);
}

// Opening a FIFO for reading normally blocks until a writer appears. There is no writer here, so a
// blocking open would hang this test instead of failing it.
TEST_F(PreviewScheme, a_fifo_in_the_root_is_not_found_at_once_and_holds_no_worker) {
  ASSERT_EQ(::mkfifo((base / "projeto/cano.html").c_str(), 0600), 0);
  host::SchemeResponse response = get("preview://" + id + "/cano.html");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(body_of(response), "nao encontrado");
}

// The path is good when it is checked, and the hook then replaces `sub` with a link to `fora`.
// Since `fora/alvo.txt` exists, opening the checked path again by name alone would answer 200 with
// "de fora".
TEST_F(PreviewScheme, a_folder_swapped_for_a_link_between_check_and_open_does_not_escape) {
  base.write("projeto/sub/alvo.txt", "de dentro");
  base.write("fora/alvo.txt", "de fora");
  testing::set_before_open([&](const std::string&) {
    fs::rename(base / "projeto/sub", base / "sub-antes");
    fs::create_symlink(base / "fora", base / "projeto/sub");
  });
  host::SchemeResponse response = get("preview://" + id + "/sub/alvo.txt");
  // The hook is set through a free function and outlives the fixture, whose members it captures by
  // reference. Left in place, it would run in later tests on a destroyed object.
  testing::set_before_open(nullptr);
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(body_of(response), "fora do projeto");
}

TEST_F(PreviewScheme, a_file_changed_on_disk_is_served_anew) {
  host::SchemeResponse first = get("preview://" + id + "/a.txt");
  EXPECT_EQ(body_of(first), "texto");
  // The new text has 10 bytes and the old one 5, so a remembered length would show as well as a
  // remembered body.
  base.write("projeto/a.txt", "novo texto");
  host::SchemeResponse again = get("preview://" + id + "/a.txt");
  EXPECT_EQ(body_of(again), "novo texto");
}

TEST_F(PreviewScheme, a_large_file_streams_without_raising_memory) {
  // 2 GiB is 2147483648 bytes, one more than a signed 32-bit integer holds, so a length narrowed
  // on the way would fail too.
  constexpr std::uint64_t kSize = 2ULL << 30;
  {
    const fs::path video = base / "projeto/video.mp4";
    Fd file(::open(video.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    // Extending an empty file this way leaves a hole that reads as zeros, so the test need not
    // write 2 GiB. The inner block closes the descriptor before the request.
    ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(kSize)), 0);
  }
  // Taken before the request, so memory used while building the answer counts as growth.
  const std::uint64_t before = testing::resident_bytes();
  host::SchemeResponse response = get("preview://" + id + "/video.mp4");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "video/mp4");
  EXPECT_EQ(response.file_length, kSize);
  // The bytes must stay in the file: the answer gives only a length, and the content comes through
  // the stream.
  EXPECT_TRUE(response.body.empty());

  std::int64_t length = 0;
  host::glib::Object<GInputStream> stream = host::take_scheme_body(response, length);
  EXPECT_EQ(static_cast<std::uint64_t>(length), kSize);
  std::vector<char> chunk(1 << 20);
  std::uint64_t read = 0;
  std::uint64_t peak = before;
  while (true) {
    const gssize got = g_input_stream_read(stream.get(), chunk.data(), chunk.size(), nullptr, nullptr);
    // Zero is the end and a negative value an error. Both leave the loop, and an early error then
    // shows as a short total.
    if (got <= 0) break;
    read += static_cast<std::uint64_t>(got);
    // With full 1 MiB reads the total meets a multiple of 256 MiB eight times, which keeps the
    // reads of the process status few.
    if (read % (256 << 20) == 0) peak = std::max(peak, testing::resident_bytes());
  }
  EXPECT_EQ(read, kSize);
  // `peak` starts at `before` and never falls, so this unsigned subtraction cannot wrap.
  EXPECT_LT(peak - before, 64u << 20) << "resident memory grew while the file was read";
}

TEST(PreviewRoots, one_folder_has_one_id_however_it_is_named) {
  TempFolder base;
  fs::create_directories(base / "projeto");
  base.write("arquivo.txt", "x");
  fs::create_symlink(base / "projeto", base / "atalho");
  PreviewRoots roots;
  const auto plain = register_preview_root(roots, (base / "projeto").string());
  ASSERT_EQ(plain.index(), 0u);
  const std::string id = std::get<0>(plain);
  EXPECT_EQ(id, preview_id((base / "projeto").string()));
  EXPECT_EQ(id.size(), 17u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  EXPECT_EQ(id[0], 'p');
  EXPECT_EQ(std::get<0>(register_preview_root(roots, (base / "projeto").string() + "/")), id);
  // The link gives the same id because it is resolved before the id is computed from the path.
  EXPECT_EQ(std::get<0>(register_preview_root(roots, (base / "atalho").string())), id);
  EXPECT_EQ(roots.find(id), (base / "projeto").string());

  const std::string not_found = i18n::tr("native.error.projectFolderNotFound");
  // In order: an empty path, a relative one, a leading space that must not be trimmed away, a file
  // instead of a folder, and a missing folder.
  for (const std::string& unusable : {std::string(), std::string("projeto"), " " + (base / "projeto").string(),
                                      (base / "arquivo.txt").string(), (base / "nada").string()}) {
    SCOPED_TRACE(unusable);
    const auto refused = register_preview_root(roots, unusable);
    ASSERT_EQ(refused.index(), 1u);
    EXPECT_EQ(std::get<1>(refused), not_found);
  }
}

TEST(PreviewRoots, ids_keep_their_leading_zeros) {
  // Small values are padded to 16 digits, here with fourteen zeros. With the leading `p` this
  // keeps each id at 17 characters.
  EXPECT_EQ(hex16(0x1f), "000000000000001f");
  // The published FNV-1a test values.
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  // One byte makes one round: xor with 0x61, then multiply by the FNV prime. Doing these in the
  // other order gives a different value.
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
}

}  // namespace
}  // namespace quenda::preview
