// The program's small part inside the web process: it hands deliveries from the program to the
// page's receiver, with the bytes of a delivery read out of a ring the program shares with it.
// It serves only the main frame of the app origin, in the page's own script world, and only the
// document the program accepted: a delivery meant for an earlier document is dropped.
//
// Runs inside the engine's callbacks: nothing here throws.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include "host/glib_glue.h"
#include "host/page_port_wire.h"

namespace {

namespace wire = host::page_port;

// The app origin with its closing slash, from the program's initialisation data.
std::string g_own_prefix;

bool is_own_address(const char* uri) {
  return uri != nullptr && !g_own_prefix.empty() && std::string_view(uri).starts_with(g_own_prefix);
}

// What the extension keeps for one page.
struct PageState {
  std::uint64_t documents = 0;  // main-frame documents seen so far
  std::uint64_t accepted = 0;   // the document the program accepted, 0 while none is
  host::glib::Object<JSCContext> context;  // the page's own script world in the latest document
  const std::uint8_t* ring = nullptr;

  ~PageState() { unmap(); }

  void unmap() {
    if (ring != nullptr) munmap(const_cast<std::uint8_t*>(ring), wire::kRingSize);
    ring = nullptr;
  }
};

PageState& state_of(WebKitWebPage* page) {
  static const char kKey[] = "quenda-page-state";
  auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), kKey));
  if (state == nullptr) {
    state = new PageState();
    g_object_set_data_full(G_OBJECT(page), kKey, state, [](gpointer data) { delete static_cast<PageState*>(data); });
  }
  return *state;
}

// The answer of one delivery: whether the page got it, and the ids of channels it did not know.
void answer_batch(WebKitUserMessage* message, bool delivered, const char* unknown = "[]") {
  webkit_user_message_send_reply(
      message, webkit_user_message_new(wire::kBatch, g_variant_new("(bs)", delivered, unknown)));
}

struct DocumentHello {
  host::glib::Object<WebKitWebPage> page;
  std::uint64_t document;
};

void on_ring(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<DocumentHello> hello(static_cast<DocumentHello*>(data));
  auto reply = host::glib::Object<WebKitUserMessage>::adopt(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr));
  PageState& state = state_of(hello->page.get());
  GUnixFDList* fds = reply ? webkit_user_message_get_fd_list(reply.get()) : nullptr;
  GVariant* params = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
  // Only the answer for the page's latest document counts; a later document asked again.
  if (state.documents == hello->document && fds != nullptr && g_unix_fd_list_get_length(fds) == 1 &&
      params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 slot_size = 0, slots = 0;
    g_variant_get(params, "(uu)", &slot_size, &slots);
    const int fd = g_unix_fd_list_get(fds, 0, nullptr);
    if (fd >= 0 && slot_size == wire::kSlotSize && slots == wire::kSlots) {
      void* ring = mmap(nullptr, wire::kRingSize, PROT_READ, MAP_SHARED, fd, 0);
      if (ring != MAP_FAILED) {
        state.unmap();
        state.ring = static_cast<const std::uint8_t*>(ring);
        state.accepted = hello->document;
      } else {
        g_warning("quenda: cannot map the page's delivery ring: %s", std::strerror(errno));
      }
    }
    if (fd >= 0) close(fd);
  }
}

// A new document in the main frame, before any of its scripts: the program learns of it and
// everything of the previous document is refused from here on.
void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  PageState& state = state_of(page);
  const std::uint64_t document = ++state.documents;
  state.accepted = 0;
  state.unmap();
  state.context = host::glib::Object<JSCContext>::adopt(webkit_frame_get_js_context(frame));
  const bool own = is_own_address(webkit_frame_get_uri(frame));
  WebKitUserMessage* message =
      webkit_user_message_new(wire::kDocument, g_variant_new("(tb)", static_cast<guint64>(document), own));
  webkit_web_page_send_message_to_view(page, message, nullptr, on_ring,
                                       new DocumentHello{host::glib::Object<WebKitWebPage>::share(page), document});
}

// Hands one delivery to the page's receiver: the items parsed by the engine itself and the bytes
// as one Uint8Array, so no page script stands between the program and the receiver. False when
// the page has no receiver to hand it to; `unknown` gets the receiver's answer.
bool deliver(WebKitWebPage* page, PageState& state, std::uint32_t slot, std::uint32_t length, const char* items,
             std::string& unknown) {
  if (!state.context || !is_own_address(webkit_web_page_get_uri(page))) return false;
  JSCContext* context = state.context.get();
  using Value = host::glib::Object<JSCValue>;
  const Value global = Value::adopt(jsc_context_get_global_object(context));
  const Value receive = Value::adopt(jsc_value_object_get_property(global.get(), "__quendaHostReceive"));
  const Value batch =
      jsc_value_is_function(receive.get()) ? Value::adopt(jsc_value_new_from_json(context, items)) : Value();
  const bool delivered = batch && jsc_value_is_array(batch.get());
  if (delivered) {
    const Value bytes = Value::adopt(jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, length));
    gsize size = 0;
    void* data = jsc_value_typed_array_get_data(bytes.get(), &size);
    if (size > 0) std::memcpy(data, state.ring + static_cast<std::size_t>(slot) * wire::kSlotSize, size);
    const Value result = Value::adopt(
        jsc_value_function_call(receive.get(), JSC_TYPE_VALUE, batch.get(), JSC_TYPE_VALUE, bytes.get(), G_TYPE_NONE));
    if (result && jsc_value_is_array(result.get())) {
      host::glib::String json(jsc_value_to_json(result.get(), 0));
      if (json.get() != nullptr) unknown = json.str();
    }
  }
  if (JSCException* exception = jsc_context_get_exception(context)) {
    g_warning("quenda: a delivery to the page failed: %s", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context);
  }
  return delivered;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), wire::kBatch) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tuus)"))) {
    answer_batch(message, false);
    return TRUE;
  }
  guint64 document = 0;
  guint32 slot = 0, length = 0;
  const char* items = nullptr;
  g_variant_get(params, "(tuu&s)", &document, &slot, &length, &items);
  PageState& state = state_of(page);
  // A delivery for an earlier document, or one that does not fit its slot, reaches nothing.
  if (state.accepted == 0 || document != state.accepted || state.ring == nullptr || slot >= wire::kSlots ||
      length > wire::kSlotSize) {
    answer_batch(message, false);
    return TRUE;
  }
  std::string unknown = "[]";
  const bool delivered = deliver(page, state, slot, length, items, unknown);
  answer_batch(message, delivered, unknown.c_str());
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  auto* origin = const_cast<GVariant*>(data);
  if (origin == nullptr || !g_variant_is_of_type(origin, G_VARIANT_TYPE_STRING)) {
    g_warning("quenda: the page extension was started without the app origin; it serves no page");
    return;
  }
  g_own_prefix = std::string(g_variant_get_string(origin, nullptr)) + "/";
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
