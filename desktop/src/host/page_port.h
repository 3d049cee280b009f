// The program's end of the road into one web view's page: the ring of slots it shares with the
// page extension in the web process, and the small messages that hand a batch over by naming its
// slot. The web process maps the ring read-only; it gets the ring only for a main-frame document
// of the app origin, and only that document is delivered to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "host/dirs.h"
#include "host/page_link.h"
#include "lib/fd.h"

namespace host {

// The folder holding the page extension: beside the program, else the build folder it was built
// in. Throws std::runtime_error naming both when neither holds it: without it no page gets any
// event or channel message.
std::filesystem::path page_extension_folder(const AppDirs& dirs);

class PagePort : public std::enable_shared_from_this<PagePort> {
 public:
  // Throws std::system_error when the ring cannot be made.
  PagePort();
  ~PagePort();
  PagePort(const PagePort&) = delete;
  PagePort& operator=(const PagePort&) = delete;

  // Answers the extension's word of a new main-frame document. The document is delivered to from
  // now on when both sides see the app's own page in it; otherwise nothing is, until the next one.
  void document_started(WebKitUserMessage* message, bool own_page);
  // The web process is gone, and the document with it.
  void document_gone() { document_ = 0; }

  // Hands `batch` to the accepted document of `view`. It is not delivered when there is no
  // accepted document, when the web process holds a newer one, or when the web process did not
  // answer. Main thread.
  void deliver(WebKitWebView* view, PageBatch batch, PageLink::Done done);

 private:
  struct Pending;
  static void on_answer(GObject* source, GAsyncResult* result, gpointer data);

  quenda::Fd ring_fd_;
  std::uint8_t* ring_ = nullptr;
  std::uint64_t document_ = 0;  // the extension's number of the accepted document; 0 while none is
  std::vector<std::uint32_t> free_slots_;
};

}  // namespace host
