// What the application configuration tests share: temporary folders, running the embed tool,
// and a reference unpacking and hashing path independent of the tool's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quenda::appconfig::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& file, std::string_view bytes);
std::string read_file(const std::filesystem::path& file);

struct RunResult {
  int exit_status = -1;  // the exit code, or -1 when the process did not exit normally
  std::string out;       // standard output
  std::string err;       // standard error
};

// Runs `program` with `args` to the end; its output goes through files in `scratch`.
RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::filesystem::path& scratch);

// The whole of a raw Brotli stream; throws std::runtime_error when it is damaged or truncated.
std::string brotli_unpack(std::span<const std::uint8_t> stream);

// "'sha256-<base64>'" of `bytes`, computed with GLib's checksum and base64 coders.
std::string reference_script_hash(std::string_view bytes);

}  // namespace quenda::appconfig::testing
