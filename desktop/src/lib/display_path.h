// A path as the page and the phones show it.
#pragma once

#include <filesystem>
#include <string>

namespace quenda {

// The path's bytes as UTF-8 (each invalid sequence U+FFFD), every backslash a slash, and a Windows
// verbatim prefix rewritten: "//?/UNC/server/..." becomes "//server/...", "//?/C:/..." loses "//?/".
std::string display_path(const std::filesystem::path& path);

}  // namespace quenda
