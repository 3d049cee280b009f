// The preview commands: registering a folder whose files the preview frames show, and office
// documents converted to PDF for them.
#include <variant>

#include "commands/bodies.h"
#include "host/app.h"
#include "workspace/preview/office.h"
#include "workspace/preview/roots.h"

namespace quenda::commands::body {

Result<TextError> preview_register(const Caller&, PreviewRoots& roots, std::string root) {
  auto registered = preview::register_preview_root(roots, root);
  if (registered.index() == 1) return TextError{std::get<1>(std::move(registered))};
  return Answer(std::get<0>(std::move(registered)));
}

Result<CommandError> office_convert(const Caller& caller, OfficeQueue& queue, PreviewRoots& roots, std::string path,
                                    std::optional<bool> force) {
  const host::AppDirs& dirs = caller.app->dirs();
  const preview::OfficeSetup setup{.home = dirs.home, .cache = dirs.cache};
  auto converted = preview::convert_office_document(setup, queue, roots, path, force.value_or(false));
  if (!converted.ok()) return std::move(converted.error());
  return preview::office_conversion_json(converted.value());
}

}  // namespace quenda::commands::body
