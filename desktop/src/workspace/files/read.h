// Reading one file for the editor and the previews: text for the editor, a picture as a data URL,
// any file's raw bytes. Only regular files are read (a FIFO, socket or device never is), and never
// more than the command's limit is held, however large the file is or grows while it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/command_error.h"

namespace quenda::files {

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kEditorLimit = 2 * kMiB;
inline constexpr std::uint64_t kImageLimit = 15 * kMiB;
inline constexpr std::uint64_t kPreviewLimit = 40 * kMiB;
// Bytes looked at to tell text from binary content.
inline constexpr std::size_t kBinarySample = 8192;

struct TextFile {
  std::string path;     // display form
  std::string content;  // UTF-8, invalid sequences as U+FFFD
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;
  bool crlf = false;  // a CR LF pair occurs somewhere
};

// {path, content, size, modifiedMs, lineEnding ("crlf" or "lf")}, in that order.
nlohmann::ordered_json text_file_json(const TextFile& file);

// The file for the editor: at most kEditorLimit bytes, not binary by its first kBinarySample bytes
// (a zero byte, or more than one control byte in 20).
Expected<TextFile> read_text_file(std::string_view path_text);

struct ImageFile {
  std::string path;
  std::string data_url;  // "data:<type>;base64,<bytes>"
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;
};

// {path, dataUrl, size, modifiedMs}, in that order.
nlohmann::ordered_json image_file_json(const ImageFile& file);

// The MIME type of a picture the preview shows, by the extension of the path's last name (ASCII
// letters of any case); nothing for another extension or none.
std::optional<std::string_view> image_type_of(std::string_view path);

// A picture of at most kImageLimit bytes as a data URL.
Expected<ImageFile> read_image_file(std::string_view path_text);

// The bytes of a file of at most kPreviewLimit bytes.
Expected<std::vector<std::uint8_t>> read_file_bytes(std::string_view path_text);

}  // namespace quenda::files
