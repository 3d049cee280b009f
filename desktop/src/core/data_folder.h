// Whether the data folder can keep what the program saves in it (the terminals' histories, the
// page's own storage, the log), and the system's reason when it cannot. Asked at start, for the
// page to say so, and again before quitting, so the quit dialog promises only what is kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quenda {

struct DataFolderState {
  std::string path;    // as the page shows it; empty when no data folder could be named
  bool writable = false;
  std::string reason;  // in the interface language; empty when writable
};

// Creates the folder of the saved terminals when missing and writes and removes a small file in
// it. Any thread.
DataFolderState probe_data_folder(const std::optional<std::filesystem::path>& data);

// The reason of a failed write with this errno, in the interface language.
std::string write_failure_reason(int error);

}  // namespace quenda
