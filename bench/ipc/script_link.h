// The host's page link with one thing changed, to keep measuring the road the host left: a batch
// reaches the page as the text of a new script instead of as the argument of one fixed function.
// The web process then lexes every batch of up to 64 KiB as program source and keeps each
// distinct script around.
#pragma once

#include <memory>

#include <webkit2/webkit2.h>

#include "host/page_link.h"

namespace bench {

// A page link into `view`'s page, beside the window's own. Its channels are the page's channels
// of the same ids. Main thread.
std::shared_ptr<host::PageLink> script_page_link(WebKitWebView* view);

}  // namespace bench
