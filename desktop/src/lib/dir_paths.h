// The folders inside a folder, for readers that walk dated folder trees (newest name first).
#pragma once

#include <filesystem>
#include <vector>

namespace quenda {

// The folders in `folder` (links not followed), greatest name first; empty when it cannot be
// listed. Codex keeps its sessions in year/month/day folders.
std::vector<std::filesystem::path> list_dir_paths(const std::filesystem::path& folder);

}  // namespace quenda
