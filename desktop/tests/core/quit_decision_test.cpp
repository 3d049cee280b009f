// Quitting with nothing to lose needs no question; which dialog answers confirm.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "core/quit.h"
#include "i18n/catalog.h"
#include "support/headless_app.h"
#include "support/temp_home.h"

namespace quenda {
namespace {

// Covers the decisions behind quitting without opening a dialog: whether a question is needed,
// which answers confirm, and what the prompt says. An unknown count and a count of zero both exit
// at once with code 0, recorded by the headless application. The prompt tests set the global
// language before building texts, since quit_prompt reads it when called.
TEST(QuitDecision, no_manager_or_no_session_exits_at_once_with_code_0) {
  testing::TempHome home;
  for (std::optional<std::size_t> open : {std::optional<std::size_t>{}, std::optional<std::size_t>{0}}) {
    auto app = std::make_shared<testing::HeadlessApp>(host::AppDirs::resolve("br.com.halvert.quenda"));
    confirm_quit(app, [open] { return open; });
    EXPECT_EQ(app->exits(), std::vector<int>{0});
  }
}

// Yes and OK confirm by their response alone. Response 1 confirms only when its label equals the
// confirm text exactly, so "Sair " with a trailing space does not, and Cancel does not even when
// labelled "Sair".
TEST(QuitDecision, only_yes_ok_or_the_confirm_button_confirm) {
  struct Case {
    int response;
    std::string label;
    bool confirms;
  };
  const Case cases[] = {
      {GTK_RESPONSE_YES, "", true},         {GTK_RESPONSE_OK, "", true},
      {1, "Sair", true},                    {1, "Sair ", false},
      {GTK_RESPONSE_CANCEL, "Sair", false}, {GTK_RESPONSE_DELETE_EVENT, "", false},
      {GTK_RESPONSE_NO, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(quit_answer_confirms(c.response, c.label, "Sair"), c.confirms) << c.response;
}

TEST(QuitDecision, prompt_texts_follow_the_count_and_the_language) {
  // The data folder is writable here, so the message may say that the histories are kept.
  const DataFolderState kept{"/home/ana/.local/share/br.com.halvert.quenda", true, ""};
  i18n::set_locale_index("pt-BR");
  const QuitPrompt one = quit_prompt(1, kept);
  EXPECT_EQ(one.title, "Sair do Quenda?");
  EXPECT_TRUE(one.message.starts_with("Há 1 terminal aberto. Sair encerra os shells"));
  EXPECT_NE(one.message.find("ficam salvos"), std::string::npos) << one.message;
  EXPECT_EQ(one.confirm, "Sair");
  EXPECT_EQ(one.cancel, "Cancelar");
  // The count picks the singular or plural sentence: 1 gives "1 terminal aberto", 3 gives "3
  // terminais abertos".
  EXPECT_TRUE(quit_prompt(3, kept).message.starts_with("Há 3 terminais abertos. "));
  i18n::set_locale_index("en");
  EXPECT_EQ(quit_prompt(2, kept).confirm, "Quit");
  EXPECT_EQ(quit_prompt(2, kept).cancel, "Cancel");
  // Puts the language back, as it is shared by the whole process.
  i18n::set_locale_index("pt-BR");
}

TEST(QuitDecision, prompt_promises_saved_history_while_the_data_folder_cannot_keep_it) {
  i18n::set_locale_index("pt-BR");
  // With a folder that cannot be written, the sentence about saved histories has to disappear, and
  // the message instead names the folder, gives the reason in parentheses and says the content is
  // not saved.
  const QuitPrompt prompt = quit_prompt(2, {"/dados/quenda", false, "sem permissão de gravação"});
  EXPECT_TRUE(prompt.message.starts_with("Há 2 terminais abertos. Sair encerra os shells")) << prompt.message;
  EXPECT_EQ(prompt.message.find("ficam salvos"), std::string::npos) << prompt.message;
  EXPECT_NE(prompt.message.find("A pasta de dados /dados/quenda não pode ser gravada (sem permissão de gravação)"), std::string::npos)
      << prompt.message;
  EXPECT_NE(prompt.message.find("não está salvo"), std::string::npos) << prompt.message;
}

}  // namespace
}  // namespace quenda
