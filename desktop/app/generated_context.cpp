// Compiled into every page store library, so the program's context comes from the store it links.
#include <stdexcept>

#include "app/context.h"

namespace quenda::appconfig {

ApplicationContext generated_context() {
  // Lives as long as the program: the host serves from it until the end.
  static const EmbeddedPages pages(linked_page_data());
  ApplicationContext context = build_application_context(pages);
  for (const auto& window : context.config.windows) {
    if (!pages.find("/" + window.url)) {
      throw std::runtime_error("page store: no page \"/" + window.url + "\" for the window \"" +
                               window.label + "\"");
    }
  }
  return context;
}

}  // namespace quenda::appconfig
