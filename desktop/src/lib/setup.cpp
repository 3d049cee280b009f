#include "lib/setup.h"

namespace quenda {

void setup_app(host::App& app) {
  if (host::Window* main = app.window("main")) main->set_title(app.config().product_name);
}

}  // namespace quenda
