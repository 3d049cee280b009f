/*
 * Carries page batches by evaluating each one as a fresh script. deliver builds and starts the
 * script, finished turns its result into the reply, and soon queues deferred work on GLib's main
 * loop. Callbacks cross the C interfaces as heap objects, freed once they have run.
 */
#include "script_link.h"

#include <functional>
#include <string>

#include "host/glib_glue.h"

namespace bench {

namespace {

using Done = std::function<void(std::string)>;

// Passes done the JSON text if the script returned an array, otherwise an empty string, as after
// an error or when the page has no receiver.
void finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  host::glib::Error error;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out());
  std::string text;
  if (value != nullptr) {
    if (jsc_value_is_array(value)) text = host::glib::String(jsc_value_to_json(value, 0)).str();
    g_object_unref(value);
  }
  (*done)(std::move(text));
  g_object_unref(source);
}

void deliver(WebKitWebView* view, const host::PageBatch& batch, Done done) {
  // The byte text becomes a string literal of the script.
  const std::string script = "window.__quendaHostReceive&&window.__quendaHostReceive(" + batch.items + "," +
                             nlohmann::json(batch.bytes).dump() + ")";
  // finished drops this reference after done has run, so the view outlives the pending evaluation.
  g_object_ref(view);
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, finished, new Done(std::move(done)));
}

void soon(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

// The link keeps a bare pointer, so the view must outlive its sends.
std::shared_ptr<host::PageLink> script_page_link(WebKitWebView* view) {
  return std::make_shared<host::PageLink>(
      [view](host::PageBatch batch, Done done) { deliver(view, batch, std::move(done)); }, soon);
}

}  // namespace bench
