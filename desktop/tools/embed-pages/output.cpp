/*
 * Decides whether the generated files are still current and replaces them when they are not. The
 * inputs are condensed into one hex digest, which is compared with the digest stored beside the
 * outputs by the last complete run. That stored digest works as a commit mark: it is removed
 * before the first output is replaced and put back after the last, so an interrupted run does not
 * count as current.
 */
#include "output.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <nettle/sha2.h>

namespace embed_pages {
namespace fs = std::filesystem;

namespace {

class Digest {
 public:
  Digest() { sha256_init(&ctx_); }
  // The fields "ab", "c" are hashed as "2:ab1:c", but "a", "bc" as "1:a2:bc".
  void add(std::string_view bytes) {
    // The length first, so that no two different sequences of fields hash alike.
    const std::string length = std::to_string(bytes.size()) + ":";
    sha256_update(&ctx_, length.size(), reinterpret_cast<const std::uint8_t*>(length.data()));
    sha256_update(&ctx_, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  }
  // Finishes the hash, so call it once, after the last add. Byte 0x3f becomes "3" and then "f", 64
  // characters in all.
  std::string hex() {
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx_, sizeof digest, digest);
    std::string text;
    for (std::uint8_t byte : digest) {
      text += "0123456789abcdef"[byte >> 4];
      text += "0123456789abcdef"[byte & 15];
    }
    return text;
  }

 private:
  sha256_ctx ctx_;
};

void write_whole(const fs::path& file, std::string_view bytes) {
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a full disk may show only now; a failed open is caught by the
  // same check.
  stream.close();
  if (!stream) throw std::runtime_error(file.string() + ": cannot write it");
}

// A missing file reads as empty, which never equals a 64-character digest.
std::string read_if_present(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream bytes;
  if (stream) bytes << stream.rdbuf();
  return std::move(bytes).str();
}

}  // namespace

std::string inputs_digest(const std::vector<DistFile>& files, std::string_view host_script,
                          std::string_view symbol, const fs::path& out) {
  Digest digest;
  // A rebuilt tool may write different outputs from the same page.
  digest.add(read_if_present("/proc/self/exe"));
  digest.add(symbol);
  digest.add(out.string());
  digest.add(host_script);
  // Order counts: the same files listed differently give another digest.
  for (const auto& file : files) {
    digest.add(file.key);
    digest.add(file.bytes);
  }
  return digest.hex();
}

bool outputs_current(const fs::path& out, std::string_view digest) {
  for (auto name : {blob_file, assembly_file, table_file, host_script_file}) {
    // With an error code, an unreadable path means "not current" instead of an exception.
    std::error_code error;
    if (!fs::is_regular_file(out / name, error)) return false;
  }
  return read_if_present(out / inputs_file) == digest;
}

void write_outputs(const fs::path& out, const std::vector<OutputFile>& files, std::string_view digest) {
  std::error_code error;
  fs::create_directories(out, error);
  if (error) throw std::runtime_error(out.string() + ": cannot create the folder: " + error.message());

  const std::string suffix = ".tmp-" + std::to_string(::getpid());
  std::vector<fs::path> pending;
  try {
    for (const auto& file : files) {
      // Listed before it is written, so a half-written file is cleaned up too.
      pending.push_back(out / (std::string(file.name) + suffix));
      write_whole(pending.back(), file.bytes);
    }
    pending.push_back(out / (std::string(inputs_file) + suffix));
    write_whole(pending.back(), digest);

    // Outputs of two different runs must never pass for current together.
    fs::remove(out / inputs_file, error);
    if (error) throw std::runtime_error((out / inputs_file).string() + ": cannot remove it: " + error.message());
    for (std::size_t i = 0; i < pending.size(); ++i) {
      // With four files, indexes 0 to 3 are outputs and index 4 is the digest.
      const fs::path target = i < files.size() ? out / files[i].name : out / inputs_file;
      fs::rename(pending[i], target, error);
      if (error) throw std::runtime_error(target.string() + ": cannot write it: " + error.message());
    }
  } catch (...) {
    // Files already renamed are no longer there, and removing a missing file is no error.
    for (const auto& temporary : pending) fs::remove(temporary, error);
    throw;
  }
}

}  // namespace embed_pages
