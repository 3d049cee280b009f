// The host's page link with one thing changed, to size a proposed change to the host: a batch
// reaches the page as the argument of one fixed function instead of as the text of a new script.
// The web process then compiles the delivery once, rather than lexing every batch of up to
// 64 KiB as program source and keeping each distinct script around.
#pragma once

#include <memory>

#include <webkit2/webkit2.h>

#include "host/page_link.h"

namespace bench {

// A page link into `view`'s page, beside the window's own. Its channels are the page's channels
// of the same ids. Main thread.
std::shared_ptr<host::PageLink> argument_page_link(WebKitWebView* view);

}  // namespace bench
