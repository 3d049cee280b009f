// The program's end of the handshake with the page extension in the web process: for each new
// main-frame document of the app origin it makes the document's ring (page_ring.h), attaches it to
// the page's link and hands the web process its descriptors; a thread of the ring's own reads what
// the web process tells back. A document of any other origin gets nothing.
#pragma once

#include <filesystem>
#include <memory>

#include <webkit2/webkit2.h>

#include "host/dirs.h"
#include "host/page_link.h"

namespace host {

// The folder holding the page extension: beside the program, else the build folder it was built
// in. Throws std::runtime_error naming both when neither holds it: without it no page gets any
// event or channel message.
std::filesystem::path page_extension_folder(const AppDirs& dirs);

class PagePort {
 public:
  explicit PagePort(std::weak_ptr<PageLink> link) : link_(std::move(link)) {}

  // Answers the extension's word of a new main-frame document: the page's old document is gone,
  // and the new one is delivered to when both sides see the app's own page in it. Main thread.
  void document_started(WebKitUserMessage* message, bool own_page);

 private:
  std::weak_ptr<PageLink> link_;
};

}  // namespace host
