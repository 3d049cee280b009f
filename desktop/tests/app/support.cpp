/*
 * Does the tests' work with the system and with outside libraries: temporary folders, whole-file
 * reads and writes, child processes, Brotli unpacking and SHA-256 hashing. A failed file, spawn or
 * unpacking step surfaces as an exception, so a test need not check return values. run() collects
 * a child's output through read_file() and needs a scratch folder that already exists, such as the
 * path of a TempDir.
 */
#include "support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <brotli/decode.h>
#include <glib.h>

// posix_spawn takes the child's environment as an argument; passing this one gives the child the
// test's own.
extern "C" char** environ;

namespace quenda::appconfig::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string, which
  // afterwards holds the real path.
  std::string pattern = (fs::temp_directory_path() / "quenda-appconfig-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing; an exception leaving a
  // destructor would end the test program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open is caught here too, because the stream stays in its failed state through the
  // write.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

RunResult run(const fs::path& program, const std::vector<std::string>& args, const fs::path& scratch) {
  // The names are fixed, so two runs at the same time need different scratch folders. With files
  // instead of pipes, the child cannot stall on a full pipe while the parent waits for it.
  const fs::path out_file = scratch / "run.out", err_file = scratch / "run.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change until the spawn is done. The null
  // pointer after them marks the end of the list.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "spawn " + program.string());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  RunResult result;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_file(out_file);
  result.err = read_file(err_file);
  fs::remove(out_file);
  fs::remove(err_file);
  return result;
}

std::string brotli_unpack(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) throw std::runtime_error("brotli: no decoder");
  std::string out;
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  BrotliDecoderResult result;
  // Each round takes at most 64 KiB: 150000 bytes can come out as 65536, 65536 and 18928. The
  // whole input is offered at once, so a request for more input ends the loop and counts as
  // truncation.
  do {
    std::uint8_t chunk[65536];
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // The decoder succeeds at the end of its stream even when input is left over, so avail_in has to
  // be checked as well. The state is already freed before the throw.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) {
    throw std::runtime_error("brotli: damaged, truncated or followed by extra bytes");
  }
  return out;
}

std::string reference_script_hash(std::string_view bytes) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  // Goes in as the buffer's size and comes back as the digest's, 32 bytes. Base64 makes 44
  // characters of them, and the quoted result has 53.
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* text = g_base64_encode(digest, length);
  std::string hash = "'sha256-" + std::string(text) + "'";
  g_free(text);
  return hash;
}

}  // namespace quenda::appconfig::testing
