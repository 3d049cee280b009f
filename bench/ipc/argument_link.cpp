/*
 * Hands a batch to the page as data for a constant function body, so the source text stays the
 * same from one delivery to the next. The link built at the bottom sends scripts through deliver,
 * which cuts the batch out of its wrapper and starts an asynchronous call; finished later turns
 * the page's answer into text for the Done callback. A reference on the view and a heap copy of
 * the callback travel with the call and are released in finished.
 */
#include "argument_link.h"

#include <functional>
#include <string>
#include <string_view>

#include "host/glib_glue.h"

namespace bench {

namespace {

// How the host's link wraps a batch into a script; the batch itself is the JSON array between.
constexpr std::string_view kScriptHead = "window.__quendaHostReceive&&window.__quendaHostReceive(";
constexpr std::string_view kScriptTail = ")";
// The name batch must match the key under which deliver inserts the argument.
constexpr std::string_view kReceiveBody = "return window.__quendaHostReceive(JSON.parse(batch));";

using Done = std::function<void(std::string)>;

// A failed call or an answer that is not an array still calls done, with empty text, so the sender
// is not left waiting.
void finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  host::glib::Error error;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, error.out());
  std::string text;
  if (value != nullptr) {
    if (jsc_value_is_array(value)) text = host::glib::String(jsc_value_to_json(value, 0)).str();
    g_object_unref(value);
  }
  (*done)(std::move(text));
  g_object_unref(source);
}

void deliver(WebKitWebView* view, const std::string& script, Done done) {
  const std::size_t framing = kScriptHead.size() + kScriptTail.size();
  // The length test comes first: it keeps the tail's start from wrapping below zero and stops head
  // and tail from overlapping. The head followed by [1,2]) is wrapped, and the batch becomes
  // [1,2].
  const bool wrapped = script.size() >= framing && script.compare(0, kScriptHead.size(), kScriptHead) == 0 &&
                       script.compare(script.size() - kScriptTail.size(), kScriptTail.size(), kScriptTail) == 0;
  // A script shaped otherwise still runs, as the host would run it.
  const std::string body = wrapped ? std::string(kReceiveBody) : "return " + script + ";";
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  if (wrapped) {
    const std::string batch = script.substr(kScriptHead.size(), script.size() - framing);
    g_variant_dict_insert_value(&arguments, "batch", g_variant_new_string(batch.c_str()));
  }
  // Keeps the view alive until finished drops this reference.
  g_object_ref(view);
  webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()),
                                                 g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, finished,
                                                 new Done(std::move(done)));
}

void soon(std::function<void()> fn) {
  // The default priority puts this on a level with ordinary events instead of behind them. The
  // destroy callback frees the function once the source is removed, after its single run.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

// The link keeps a bare pointer, so the view must still exist whenever a script is sent.
std::shared_ptr<host::PageLink> argument_page_link(WebKitWebView* view) {
  return std::make_shared<host::PageLink>(
      [view](std::string script, Done done) { deliver(view, script, std::move(done)); }, soon);
}

}  // namespace bench
