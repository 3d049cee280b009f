// Whether the data folder keeps what is saved, as the start banner and the quit dialog learn it.
#include "core/data_folder.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "i18n/catalog.h"
#include "support/temp_home.h"

namespace quenda {
namespace {

TEST(DataFolder, writable_folder_is_reported_unwritable_or_a_blocked_one_writable) {
  i18n::set_locale_index("pt-BR");
  testing::TempHome home;
  const auto data = home.path() / "data" / "quenda";

  // Missing folders are made: nothing is wrong with a first start.
  const DataFolderState fresh = probe_data_folder(data);
  EXPECT_TRUE(fresh.writable);
  EXPECT_EQ(fresh.path, data.string());
  EXPECT_EQ(fresh.reason, "");
  EXPECT_TRUE(std::filesystem::is_directory(data / "terminals"));
  // The probe leaves nothing behind.
  EXPECT_TRUE(std::filesystem::is_empty(data / "terminals"));

  // A file where the folder of the histories should be.
  std::filesystem::remove(data / "terminals");
  testing::write_file(data / "terminals", "x");
  const DataFolderState blocked = probe_data_folder(data);
  EXPECT_FALSE(blocked.writable);
  EXPECT_EQ(blocked.reason, "um arquivo ocupa o lugar de uma pasta no caminho");

  const DataFolderState unknown = probe_data_folder(std::nullopt);
  EXPECT_FALSE(unknown.writable);
  EXPECT_EQ(unknown.path, "");
}

TEST(DataFolder, reason_is_not_in_the_interface_language) {
  struct Case {
    int error;
    const char* pt;
    const char* en;
  };
  const Case cases[] = {
      {EACCES, "sem permissão de gravação", "no permission to write"},
      {EPERM, "sem permissão de gravação", "no permission to write"},
      {EROFS, "o sistema de arquivos é somente leitura", "the file system is read-only"},
      {ENOSPC, "o disco está cheio", "the disk is full"},
      {EDQUOT, "o disco está cheio", "the disk is full"},
  };
  for (const Case& c : cases) {
    i18n::set_locale_index("pt-BR");
    EXPECT_EQ(write_failure_reason(c.error), c.pt) << c.error;
    i18n::set_locale_index("en");
    EXPECT_EQ(write_failure_reason(c.error), c.en) << c.error;
  }
  i18n::set_locale_index("pt-BR");
  EXPECT_TRUE(write_failure_reason(EIO).starts_with("erro do sistema: ")) << write_failure_reason(EIO);
}

}  // namespace
}  // namespace quenda
