// The commands that keep the page's view of a project current: watching paths, quick open, the
// document graph's scan, and git status and diff.
#include <exception>
#include <utility>
#include <variant>

#include "commands/bodies.h"
#include "workspace/docgraph/scan.h"
#include "workspace/files/find.h"
#include "workspace/files/paths.h"
#include "workspace/git/git.h"

namespace quenda::commands::body {

Result<TextError> fs_watch(const Caller&, WatchRegistry& watcher, std::string path) {
  auto watched = watcher.watch(path);
  // The registry answers with either a refusal text or a watch id, and the text becomes the error
  // the page sees.
  if (auto* refused = std::get_if<std::string>(&watched)) return TextError{std::move(*refused)};
  return Answer(std::get<watch::WatchId>(watched));
}

Result<TextError> fs_unwatch(const Caller&, WatchRegistry& watcher, std::uint64_t id) {
  watcher.unwatch(id);
  // Null is the answer whether or not the id was being watched, as the registry's result is not
  // looked at.
  return Answer(nullptr);
}

Result<CommandError> fs_find(const Caller&, FindCache& cache, std::string root, std::string query,
                             std::optional<std::uint64_t> limit) {
  Expected<files::FindResult> found = cache.find(root, query, limit);
  if (!found.ok()) return std::move(found.error());
  return files::find_result_json(found.value());
}

Result<CommandError> docgraph_scan(const Caller&, ScanRegistry& scans, std::string key, std::string token,
                                   std::string root) {
  // Lives until the body returns, so the scan is registered for as long as it works. It is created
  // outside the try block, so an exception from `begin` is not reported as a failed scan.
  docgraph::ScanGuard guard = scans.begin(key, token);
  try {
    Expected<docgraph::ScanResult> scanned = docgraph::scan_document_graph(root, guard);
    if (!scanned.ok()) return std::move(scanned.error());
    docgraph::ScanResult& result = scanned.value();
    // The scan receives only the root and the guard, so the request's key and token are put into
    // the result here.
    result.key = std::move(key);
    result.token = std::move(token);
    return docgraph::scan_result_json(result);
  } catch (const std::exception& failure) {
    // Keeps a thrown error in the command's own form, with the io code and the exception's text.
    return files::refusal(error_code::io, "native.error.scanFailed", {{"error", failure.what()}});
  }
}

Result<TextError> docgraph_cancel(const Caller&, ScanRegistry& scans, std::string key,
                                  std::optional<std::string> token) {
  // The page receives what `cancel` reports; a missing token is passed on as missing.
  return Answer(scans.cancel(key, token));
}

Result<TextError> git_status(const Caller&, std::string dir) {
  auto status = git::git_status(dir);
  // A string in the variant is git's failure text; the other alternative is the status.
  if (auto* failure = std::get_if<std::string>(&status)) return TextError{std::move(*failure)};
  return git::git_status_json(std::get<git::GitStatus>(status));
}

Result<TextError> git_diff(const Caller&, std::string root, std::string path) {
  auto diff = git::git_diff(root, path);
  if (auto* failure = std::get_if<std::string>(&diff)) return TextError{std::move(*failure)};
  return git::git_diff_json(std::get<git::GitDiff>(diff));
}

}  // namespace quenda::commands::body
