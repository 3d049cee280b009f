// Turns the page files into what the program links: the Brotli blob, the assembler source that
// carries it in, and the C++ table that points into it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dist.h"

namespace embed_pages {

struct PackedFile {
  std::string key;
  std::string compressed;   // one raw Brotli stream
  std::size_t unpacked = 0;
  std::string script_hash;  // "'sha256-<base64>'" for a script, else empty
};

// Compresses every file (quality 11, the largest standard window) on all cores; the result is in
// the order of `files`. Throws std::runtime_error naming the file the encoder refused.
std::vector<PackedFile> pack(const std::vector<DistFile>& files);

// "'sha256-<base64 with padding>'" of `bytes`: the form a script source takes in a page policy.
std::string script_hash(std::string_view bytes);

// The blob: every compressed stream back to back, in the order of `files`.
std::string blob_bytes(const std::vector<PackedFile>& files);

// Assembler source defining `<symbol>_blob` and `<symbol>_host_script` from the two files.
std::string assembly_source(std::string_view symbol, const std::filesystem::path& blob,
                            const std::filesystem::path& host_script);

// C++ source defining linked_page_data() over the symbols of assembly_source.
std::string table_source(std::string_view symbol, const std::vector<PackedFile>& files,
                         std::size_t host_script_size);

}  // namespace embed_pages
