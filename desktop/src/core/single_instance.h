// One program per data folder. The first start on a data folder holds it: a lock file inside it,
// and a name on the session bus made from the folder. A later start on the same folder asks the
// holder to show its window and leaves, so two programs never write the same histories.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.h"

namespace quenda {

// The bus name of the program that holds `data`: the identifier, then a word made from the
// folder's path, so programs on other data folders (other homes) never meet.
std::string instance_bus_name(std::string_view identifier, const std::filesystem::path& data);

class InstanceClaim {
 public:
  enum class Outcome {
    Holder,       // this start holds the folder and runs
    HandedOver,   // another program holds it and was asked to show its window
    Unreachable,  // another program holds it and could not be asked
  };

  // Claims `data` (created when missing) for this process. Without a data folder, or one whose
  // lock file cannot be made, the start holds nothing on disk and only the bus name keeps a second
  // start away. Main thread, before any window exists.
  static std::unique_ptr<InstanceClaim> claim(std::string_view identifier,
                                              const std::optional<std::filesystem::path>& data);
  ~InstanceClaim();
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;

  Outcome outcome() const { return outcome_; }
  // The process that holds the lock, when another one does and wrote it down.
  std::optional<long> holder_pid() const { return holder_pid_; }

  // From now on a later start on this folder brings `app`'s main window forward. Holder only;
  // main thread.
  void answer_later_starts(const std::shared_ptr<host::App>& app);

  // Lets go of the folder and the bus name at once, so that a start made from now on holds them:
  // the program's own restart, once this run has ended. Main thread.
  void release();

 private:
  struct Held;
  explicit InstanceClaim(Outcome outcome);

  Outcome outcome_;
  std::optional<long> holder_pid_;
  std::unique_ptr<Held> held_;
};

}  // namespace quenda
