// The Turkish locale, in which the C library and GLib lower-case "I" to the dotless "ı": built from
// the system's locale sources into a folder of the test's own, since the machine may have none
// generated.
#pragma once

#include <stdlib.h>

#include <clocale>
#include <filesystem>
#include <string>

namespace quenda::testing {

// Makes tr_TR.UTF-8 the process locale for as long as it lives; `active()` is false when the
// locale could not be built here.
class TurkishLocale {
 public:
  TurkishLocale() {
    static const Built built;
    if (built.folder.empty()) return;
    ::setenv("LOCPATH", built.folder.c_str(), 1);
    active_ = std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr;
  }
  ~TurkishLocale() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }
  TurkishLocale(const TurkishLocale&) = delete;
  TurkishLocale& operator=(const TurkishLocale&) = delete;
  bool active() const { return active_; }

 private:
  // Built once per test program, removed when it ends.
  struct Built {
    Built() {
      char pattern[] = "/tmp/quenda-locale-XXXXXX";
      if (::mkdtemp(pattern) == nullptr) return;
      made = pattern;
      const std::string command = "localedef -i tr_TR -f UTF-8 " + (made / "tr_TR.UTF-8").string() + " >/dev/null 2>&1";
      // localedef may exit 1 over harmless notes on the locale source; what it wrote is what counts.
      [[maybe_unused]] const int status = std::system(command.c_str());
      if (std::filesystem::exists(made / "tr_TR.UTF-8" / "LC_CTYPE")) folder = made;
    }
    ~Built() {
      std::error_code ignored;
      if (!made.empty()) std::filesystem::remove_all(made, ignored);
    }
    std::filesystem::path made;
    std::filesystem::path folder;  // empty when the locale could not be built
  };

  bool active_ = false;
};

}  // namespace quenda::testing
