// The page's tunnel_delete_api_key: removes the API key of an outside coordination server that
// earlier versions kept in the Secret Service or, without one, in a file of the tunnel's state
// folder. Nothing reads or writes that key any more.
#pragma once

#include <filesystem>
#include <functional>

#include "tunnel/problem.h"

namespace quenda::tunnel {

// The Secret Service item: these two attributes, whatever schema name it was stored with.
inline constexpr const char* kLegacyKeyService = "br.com.halvert.quenda";
inline constexpr const char* kLegacyKeyAccount = "headscale-api-key";

// Removes a file by path without following a link (unlink(2)); tests put a failing one in.
using RemoveFile = std::function<int(const char* path)>;

// Deletes the Secret Service item, then the file at `legacy_file` when it is a regular file (a
// symbolic link or anything else there is left alone). Null on success; keyring_unavailable when
// neither step succeeded, or when a legacy file is there and could not be removed, which would
// leave the key on disk in the clear.
Outcome delete_legacy_api_key(const std::filesystem::path& legacy_file, const RemoveFile& remove = {});

}  // namespace quenda::tunnel
