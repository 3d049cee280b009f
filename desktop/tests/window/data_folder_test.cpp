// A data folder the program cannot write, as a person meets it: the window says so at start,
// naming the folder and the reason, and the quit dialog does not promise a history that is not
// being kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <gtk/gtk.h>

#include "lib/fd.h"
#include "program_window.h"
#include "support/page_script.h"
#include "terminal_view.h"

namespace {

using namespace window_testing;

// Makes `folder` refuse new entries. Permission bits stop an ordinary user; a process that may
// override them (root) is stopped by the folder's immutable flag instead. Undone on destruction.
class Unwritable {
 public:
  explicit Unwritable(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                              std::filesystem::perms::group_read | std::filesystem::perms::group_exec);
    if (writable()) set_immutable(true);
  }
  ~Unwritable() {
    set_immutable(false);
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
  }
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;

  bool writable() const {
    const auto probe = folder_ / "probe";
    quenda::Fd file(::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!file) return false;
    ::unlink(probe.c_str());
    return true;
  }

 private:
  void set_immutable(bool on) {
    quenda::Fd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (!dir || ::ioctl(dir.get(), FS_IOC_GETFLAGS, &flags) != 0) return;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ::ioctl(dir.get(), FS_IOC_SETFLAGS, &flags);
  }

  std::filesystem::path folder_;
};

Unwritable* made = nullptr;

ProgramWindow& unwritable_window() {
  ProgramSetup setup;
  setup.prepare = [](const std::filesystem::path& home) { made = new Unwritable(data_folder(home)); };
  return program(setup);
}

// The quit dialog on screen, or null.
GtkMessageDialog* quit_dialog() {
  GtkMessageDialog* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) found = GTK_MESSAGE_DIALOG(item->data);
  }
  g_list_free(toplevels);
  return found;
}

std::string secondary_text(GtkMessageDialog* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "secondary-text", &text, nullptr);
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  return copy;
}

TEST(DataFolder, unwritable_folder_is_lost_without_a_word) {
  auto& window = unwritable_window();
  ASSERT_NE(made, nullptr);
  // The folder is given back whatever happens here, so the test's home can be removed.
  const std::unique_ptr<Unwritable> undo(std::exchange(made, nullptr));
  if (undo->writable()) GTEST_SKIP() << "this machine lets the test process write into any folder";
  const std::string folder = data_folder(window.home()).string();

  ASSERT_TRUE(window.wait_in_page("document.querySelector('.mac-data-banner') !== null"));
  const std::string banner = window.page("return document.querySelector('.mac-data-banner').textContent");
  EXPECT_NE(banner.find("A pasta de dados " + folder + " não pode ser gravada"), std::string::npos) << banner;
  EXPECT_TRUE(banner.find("sem permissão de gravação") != std::string::npos) << banner;

  // Quitting with a terminal open asks, and says the history is not kept.
  const auto work = window.home() / "trabalho";
  std::filesystem::create_directories(work);
  ASSERT_TRUE(open_session_through_picker(window, work));
  window.app().window("main")->close();
  GtkMessageDialog* dialog = nullptr;
  ASSERT_TRUE(page_testing::spin_until([&] { return (dialog = quit_dialog()) != nullptr; }, kPatience));
  const std::string text = secondary_text(dialog);
  EXPECT_EQ(text.find("ficam salvos"), std::string::npos) << text;
  EXPECT_NE(text.find(folder), std::string::npos) << text;
  EXPECT_NE(text.find("não está salvo"), std::string::npos) << text;
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(page_testing::spin_until([] { return quit_dialog() == nullptr; }, kPatience));
}

}  // namespace
