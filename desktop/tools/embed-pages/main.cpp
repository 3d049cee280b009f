// embed-pages: packs the page build into the files the desktop program links as its page store.
//
//   embed-pages --dist desktop/dist --host-script desktop/dist-host/quenda-host.js
//               --out <folder> --symbol quenda_pages
//
// Writes <folder>/pages.bin (every file as one Brotli stream), pages.S (brings the blob and the
// host script into the program), pages.cpp (the table and the script hashes) and host-script.js.

#include <exception>
#include <iostream>
#include <regex>

#include <CLI/CLI.hpp>

#include "dist.h"
#include "generate.h"
#include "output.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path dist;
  fs::path host_script;
  fs::path out;
  std::string symbol;
};

// The digest is taken before packing, so a run with unchanged inputs ends without compressing
// anything.
void embed(const Options& options) {
  const std::vector<embed_pages::DistFile> files = embed_pages::read_dist(options.dist);
  const std::string host_script = embed_pages::read_file(options.host_script);
  // Checked before the output folder is touched, so an empty script leaves the previous outputs in
  // place.
  if (host_script.empty()) throw std::runtime_error(options.host_script.string() + ": is empty");

  // The assembly source names the blob and the host script by path, so the path must hold whatever
  // folder it is later assembled from. The digest covers this path too: another output folder
  // counts as a changed input.
  const fs::path out = fs::absolute(options.out);
  const std::string digest = embed_pages::inputs_digest(files, host_script, options.symbol, out);
  if (embed_pages::outputs_current(out, digest)) return;

  const auto packed = embed_pages::pack(files);
  std::string blob = embed_pages::blob_bytes(packed);
  std::size_t unpacked = 0, scripts = 0;
  for (const auto& file : packed) {
    unpacked += file.unpacked;
    // Only files with a script hash count as scripts: three files of which one has a hash print as
    // "3 files, 1 scripts".
    scripts += file.script_hash.empty() ? 0 : 1;
  }
  std::cout << "embed-pages: " << packed.size() << " files, " << scripts << " scripts, "
            << blob.size() << " bytes stored, " << unpacked << " unpacked\n";

  using embed_pages::OutputFile;
  std::vector<OutputFile> outputs;
  outputs.push_back({embed_pages::table_file,
                     embed_pages::table_source(options.symbol, packed, host_script.size())});
  outputs.push_back({embed_pages::assembly_file,
                     embed_pages::assembly_source(options.symbol, out / embed_pages::blob_file,
                                                  out / embed_pages::host_script_file)});
  // The blob is moved away here, so its size has to be printed before this point.
  outputs.push_back({embed_pages::blob_file, std::move(blob)});
  outputs.push_back({embed_pages::host_script_file, host_script});
  embed_pages::write_outputs(out, outputs, digest);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Packs the page build into the desktop program's page store."};
  Options options;
  app.add_option("--dist", options.dist, "the page build folder")->required();
  app.add_option("--host-script", options.host_script, "the host's page-side script")->required();
  app.add_option("--out", options.out, "folder for the generated files")->required();
  app.add_option("--symbol", options.symbol, "prefix of the linker symbols")->required();
  CLI11_PARSE(app, argc, argv);

  // The symbol ends up in generated source, so the whole string must match: "quenda_pages" passes,
  // while "2pages", "a-b" and an empty value end with exit code 2.
  if (!std::regex_match(options.symbol, std::regex("[A-Za-z_][A-Za-z0-9_]*"))) {
    std::cerr << "embed-pages: --symbol " << options.symbol << ": not a C identifier\n";
    return 2;
  }
  // Failures in reading, packing or writing arrive here as exceptions and become exit code 1,
  // which fails the build step.
  try {
    embed(options);
  } catch (const std::exception& error) {
    std::cerr << "embed-pages: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
