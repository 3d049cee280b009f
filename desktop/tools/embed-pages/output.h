// Writes the generated files all or nothing, and only when their inputs changed, so a build that
// did not touch the page recompiles nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dist.h"

namespace embed_pages {

inline constexpr std::string_view blob_file = "pages.bin";
inline constexpr std::string_view assembly_file = "pages.S";
inline constexpr std::string_view table_file = "pages.cpp";
inline constexpr std::string_view host_script_file = "host-script.js";
// SHA-256 of everything the outputs were made from, written last.
inline constexpr std::string_view inputs_file = "inputs.sha256";

struct OutputFile {
  std::string_view name;
  std::string bytes;
};

// Hex SHA-256 over this program's own bytes, the arguments and every input file with its key.
std::string inputs_digest(const std::vector<DistFile>& files, std::string_view host_script,
                          std::string_view symbol, const std::filesystem::path& out);

// True when `out` holds every output and they were made from inputs with this digest.
bool outputs_current(const std::filesystem::path& out, std::string_view digest);

// Replaces the outputs in `out` (created if missing) by `files`, then records `digest`. Each file
// is written beside its final name and renamed into place; on failure the temporary files are
// removed and the digest is not recorded, so the next run writes everything again. Throws
// std::runtime_error naming the file that could not be written.
void write_outputs(const std::filesystem::path& out, const std::vector<OutputFile>& files,
                   std::string_view digest);

}  // namespace embed_pages
