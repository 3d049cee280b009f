// A first start in the real program, as a person has it: the assistant covers the window, finds
// the project folder in the home, tests the shell in a real terminal, and on finishing saves both
// and opens the first session there; the next start goes straight to work.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "program_window.h"

namespace {

using namespace window_testing;

// Clicks the first button of the assistant whose text is `label`; false when there is none or it
// is disabled.
std::string click_button(const std::string& label) {
  return "const button = [...document.querySelectorAll('.mac-onboarding button')].find((b) => b.textContent.trim() === " +
         Json(label).dump() + "); if (!button || button.disabled) return false; button.click(); return true;";
}

std::string shown(const std::string& label) {
  return "document.querySelector('.mac-onboarding')?.innerText.includes(" + Json(label).dump() + ") === true";
}

Json stored_preferences(const std::filesystem::path& home) {
  std::ifstream in(home / "config" / "br.com.halvert.quenda" / "preferences.json");
  return Json::parse(in, nullptr, false);
}

TEST(Onboarding, first_start_saves_the_folder_and_shell_and_opens_a_session_there) {
  ProgramWindow& window = program({.prepare = [](const std::filesystem::path& home) {
                                     std::filesystem::create_directories(home / "Projects");
                                   },
                                   .environment = {},
                                   .first_run = true});
  const std::string folder = (window.home() / "Projects").string();
  ASSERT_TRUE(window.wait_in_page("document.querySelector('.mac-onboarding') !== null"))
      << window.page("return document.body.innerText.slice(0, 400)");
  ASSERT_TRUE(window.wait_in_page(shown("Configurar o estúdio")));
  ASSERT_EQ(window.page(click_button("Configurar o estúdio")), true);
  // The standard folder of the home is found and chosen.
  ASSERT_TRUE(window.wait_in_page(shown(folder) + " && " + shown("Incluída")));
  ASSERT_EQ(window.page(click_button("Continuar")), true);

  // The shell field starts with the account's shell; it is tested in a real terminal.
  ASSERT_TRUE(window.wait_in_page("document.activeElement?.value === '/bin/bash'"));
  EXPECT_EQ(window.page(click_button("Continuar")), false) << "Continue before the shell was tested";
  ASSERT_EQ(window.page(click_button("Testar shell")), true);
  ASSERT_TRUE(window.wait_in_page(shown("Aprovado")))
      << window.page("return document.querySelector('.mac-onboarding__probe')?.innerText");
  ASSERT_EQ(window.page(click_button("Continuar")), true);
  ASSERT_TRUE(window.wait_in_page(shown("Só celulares vinculados")));
  ASSERT_EQ(window.page(click_button("Continuar")), true);
  ASSERT_TRUE(window.wait_in_page(shown("Abrir primeira sessão")));
  ASSERT_EQ(window.page(click_button("Abrir primeira sessão")), true);

  ASSERT_TRUE(window.wait_in_page("document.querySelector('.mac-onboarding') === null"));
  const Json saved = stored_preferences(window.home());
  EXPECT_EQ(saved["projectRoots"], Json::array({folder})) << saved.dump();
  EXPECT_EQ(saved["terminal"]["shell"], "/bin/bash");
  EXPECT_EQ(saved["terminal"]["args"], Json::array());
  EXPECT_TRUE(window.wait_in_page("(localStorage.getItem('quenda_terminals') || '').includes(" + Json(folder).dump() + ")"))
      << window.page("return localStorage.getItem('quenda_terminals')");
  EXPECT_EQ(window.page("return localStorage.getItem('quenda_onboarding_complete')"), "1");

  ASSERT_TRUE(window.reload());
  EXPECT_TRUE(window.wait_in_page("document.querySelector('.mac-window.is-booted') !== null"));
  EXPECT_EQ(window.page("return document.querySelector('.mac-onboarding') === null"), true);
}

}  // namespace
