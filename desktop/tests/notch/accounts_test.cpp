#include "notch/accounts.h"

#include <gtest/gtest.h>

namespace quenda::notch {
namespace {

TEST(ProfileSlug, KeysFolderNamesTheWayTheStatusLineScriptDoes) {
  const struct {
    const char* folder;
    const char* slug;
  } cases[] = {
      {"/home/ana/.claude", "claude"},
      {"/home/ana/.claude-Work", "claude-work"},
      {"/home/ana/.codex/", "codex"},
      {"/home/ana/.codex/.", "codex"},
      {"/home/ana/..hidden", "hidden"},
      {"/home/ana/.cláude pessoal", "cludepessoal"},
      {"/home/ana/.a\xff\xfe" "b", "ab"},
      {"/home/ana/.claude_2.bak", "claude_2.bak"},
      {"/", "perfil"},
      {"", "perfil"},
      {"/home/ana/..", "perfil"},
      {"/home/ana/...", "perfil"},
      {"/home/ana/\xc3\xa9\xc3\xa9", "perfil"},
  };
  for (const auto& c : cases) EXPECT_EQ(profile_slug(c.folder), c.slug) << c.folder;
}

}  // namespace
}  // namespace quenda::notch
