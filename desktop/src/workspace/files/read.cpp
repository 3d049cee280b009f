#include "workspace/files/read.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <utility>

#include <glib.h>

#include "lib/display_path.h"
#include "lib/read_file.h"
#include "lib/utf8.h"
#include "workspace/files/entries.h"
#include "workspace/files/paths.h"

namespace quenda::files {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kImageTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"avif", "image/avif"},
    {"heic", "image/heic"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
}};

// Which failure of reading a command reports, by what went wrong.
struct ReadContexts {
  std::string_view open;  // the metadata or the open failed
  std::string_view read;  // a read failed
  // The refusals, by catalogue key; empty where the command has none of its own.
  std::string_view folder;     // a folder where a file is read
  std::string_view too_large;  // past the limit
  bool size_in_mib = false;    // the too-large text names the size
};

// What a read found: the file's bytes and the metadata of the very file they came from.
template <class Buffer>
struct ReadBytes {
  Buffer bytes;
  struct stat info {};
};

CommandError too_large(const ReadContexts& contexts, std::uint64_t size) {
  if (!contexts.size_in_mib) return refusal(error_code::too_large, contexts.too_large);
  return refusal(error_code::too_large, contexts.too_large, {{"size", size / kMiB}});
}

// The whole regular file `path`, no more than `limit` bytes of it. The checks on the metadata come
// before the open, in the order the commands give them; the open then makes sure it is still that
// regular file.
template <class Buffer>
Expected<ReadBytes<Buffer>> read_bounded(const std::string& path, std::uint64_t limit, const ReadContexts& contexts) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return io_failure(contexts.open, errno);
  if (S_ISDIR(info.st_mode)) {
    if (contexts.folder.empty()) return io_failure(contexts.read, EISDIR);
    return refusal(error_code::is_dir, contexts.folder);
  }
  if (static_cast<std::uint64_t>(info.st_size) > limit) return too_large(contexts, static_cast<std::uint64_t>(info.st_size));
  if (!S_ISREG(info.st_mode)) return not_regular_failure(contexts.open);

  RegularFile file = open_regular_file(path);
  if (file.error == EINVAL || file.error == EISDIR) return not_regular_failure(contexts.open);
  if (!file.fd) return io_failure(contexts.open, file.error);
  ReadBytes<Buffer> read;
  read.info = file.info;
  read.bytes.reserve(std::min<std::uint64_t>(static_cast<std::uint64_t>(file.info.st_size), limit));
  const int error = read_up_to(file.fd.get(), limit, read.bytes);
  if (error == EFBIG) return too_large(contexts, limit + 1);
  if (error != 0) return io_failure(contexts.read, error);
  return read;
}

// Binary when the sample holds a zero byte or more than one control byte (0-7, 14-31) in 20.
bool looks_binary(std::string_view bytes) {
  const std::string_view sample = bytes.substr(0, kBinarySample);
  std::size_t controls = 0;
  for (const char c : sample) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) return true;
    if (byte < 8 || (byte >= 14 && byte < 32)) ++controls;
  }
  return controls * 20 > sample.size();
}

// The last name of a path, a trailing slash not counting.
std::string_view last_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

nlohmann::ordered_json modified_json(const std::optional<std::uint64_t>& modified_ms) {
  return modified_ms ? nlohmann::ordered_json(*modified_ms) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json text_file_json(const TextFile& file) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["path"] = file.path;
  json["content"] = file.content;
  json["size"] = file.size;
  json["modifiedMs"] = modified_json(file.modified_ms);
  json["lineEnding"] = file.crlf ? "crlf" : "lf";
  return json;
}

Expected<TextFile> read_text_file(std::string_view path_text) {
  Expected<std::string> path = require_absolute_path(path_text);
  if (!path.ok()) return path.error();
  const ReadContexts contexts{"native.error.openFile", "native.error.readFile", "native.error.isFolder",
                              "native.error.editorTooLarge", true};
  auto read = read_bounded<std::string>(path.value(), kEditorLimit, contexts);
  if (!read.ok()) return read.error();
  const std::string& bytes = read.value().bytes;
  if (looks_binary(bytes)) return refusal(error_code::binary, "native.error.binaryFile");
  TextFile file;
  file.path = display_path(path.value());
  file.content = lossy_utf8(bytes);
  file.size = static_cast<std::uint64_t>(read.value().info.st_size);
  file.modified_ms = system_time_ms(read.value().info.st_mtim);
  file.crlf = file.content.find("\r\n") != std::string::npos;
  return file;
}

nlohmann::ordered_json image_file_json(const ImageFile& file) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["path"] = file.path;
  json["dataUrl"] = file.data_url;
  json["size"] = file.size;
  json["modifiedMs"] = modified_json(file.modified_ms);
  return json;
}

std::optional<std::string_view> image_type_of(std::string_view path) {
  const std::string_view name = last_name(path);
  const std::size_t dot = name.rfind('.');
  // A name whose only dot leads it (".png") has no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [known, type] : kImageTypes) {
    if (known == extension) return type;
  }
  return std::nullopt;
}

Expected<ImageFile> read_image_file(std::string_view path_text) {
  Expected<std::string> path = require_absolute_path(path_text);
  if (!path.ok()) return path.error();
  const std::optional<std::string_view> type = image_type_of(path.value());
  if (!type) return refusal(error_code::unsupported, "native.error.imageUnsupported");
  const ReadContexts contexts{"native.error.openImage", "native.error.readImage", {}, "native.error.imageTooLarge",
                              false};
  auto read = read_bounded<std::string>(path.value(), kImageLimit, contexts);
  if (!read.ok()) return read.error();
  const std::string& bytes = read.value().bytes;
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  ImageFile file;
  file.path = display_path(path.value());
  file.data_url = "data:" + std::string(*type) + ";base64,";
  file.data_url += encoded;
  g_free(encoded);
  file.size = static_cast<std::uint64_t>(read.value().info.st_size);
  file.modified_ms = system_time_ms(read.value().info.st_mtim);
  return file;
}

Expected<std::vector<std::uint8_t>> read_file_bytes(std::string_view path_text) {
  Expected<std::string> path = require_absolute_path(path_text);
  if (!path.ok()) return path.error();
  const ReadContexts contexts{"native.error.openFile", "native.error.readFile", "native.error.isFolder",
                              "native.error.previewTooLarge", true};
  auto read = read_bounded<std::vector<std::uint8_t>>(path.value(), kPreviewLimit, contexts);
  if (!read.ok()) return read.error();
  return std::move(read.value().bytes);
}

}  // namespace quenda::files
