// The program's small part inside the web process: it hands events and channel messages to the
// page's receiver, reading them from a ring the program shares with it read-only, when the
// program's wake-up says records are there; and it hands the page's acknowledgements of its
// channels, and its calls of the commands that may run on any thread, straight back to the program
// over the document's return socket. None of it waits for the program's window main loop.
//
// It serves only the main frame of the app origin, in the page's own script world, and only the
// document the program accepted: a new document drops the old one's ring, wake-up and socket
// before any of its scripts run.
//
// Runs inside the engine's callbacks: nothing here throws.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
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

constexpr std::size_t aligned(std::size_t size) {
  return (size + wire::kRecordAlign - 1) / wire::kRecordAlign * wire::kRecordAlign;
}

// What the extension keeps for one page.
struct PageState {
  std::uint64_t documents = 0;  // main-frame documents seen so far
  std::uint64_t accepted = 0;   // the document the program accepted, 0 while none is
  host::glib::Object<JSCContext> context;  // the page's own script world in the latest document
  const std::uint8_t* ring = nullptr;
  int wake = -1;
  int socket = -1;
  guint wake_source = 0;
  guint flush_source = 0;
  std::uint64_t read = 0;  // how far the ring is read
  std::string item;        // an item whose parts are still arriving
  // What the socket could not take yet: the newest read count and the acknowledgements summed by
  // channel, so it stays small however long the program is slow to read.
  std::vector<wire::ReturnRecord> unsent;
  // Packets of call parts the socket could not take yet, in order; they go after the records.
  std::deque<std::string> unsent_calls;

  ~PageState() { release(); }

  void release() {
    if (wake_source != 0) g_source_remove(wake_source);
    if (flush_source != 0) g_source_remove(flush_source);
    wake_source = flush_source = 0;
    if (ring != nullptr) munmap(const_cast<std::uint8_t*>(ring), wire::kRingSize);
    ring = nullptr;
    // Closing the socket tells the program this document is gone.
    for (int* fd : {&wake, &socket}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    accepted = 0;
    read = 0;
    item.clear();
    unsent.clear();
    unsent_calls.clear();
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

// Sends what waits; false when the socket takes nothing more now.
bool flush_unsent(PageState& state) {
  while (!state.unsent.empty()) {
    const std::size_t count = std::min(state.unsent.size(), wire::kMaxReturnRecords);
    const ssize_t sent = send(state.socket, state.unsent.data(), count * sizeof(wire::ReturnRecord), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // Sent, or the program is gone and will read nothing more: either way it is done with.
    state.unsent.erase(state.unsent.begin(), state.unsent.begin() + static_cast<std::ptrdiff_t>(count));
  }
  while (!state.unsent_calls.empty()) {
    const std::string& packet = state.unsent_calls.front();
    const ssize_t sent = send(state.socket, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    state.unsent_calls.pop_front();
  }
  return true;
}

gboolean on_socket_writable(gint, GIOCondition, gpointer data) {
  PageState& state = state_of(WEBKIT_WEB_PAGE(data));
  if (!flush_unsent(state)) return G_SOURCE_CONTINUE;
  state.flush_source = 0;
  return G_SOURCE_REMOVE;
}

void flush_soon(PageState& state, WebKitWebPage* page) {
  if (state.flush_source == 0 && !flush_unsent(state)) {
    state.flush_source = g_unix_fd_add(state.socket, G_IO_OUT, on_socket_writable, page);
  }
}

void tell_program(PageState& state, WebKitWebPage* page, wire::ReturnRecord record) {
  if (state.socket < 0) return;
  for (wire::ReturnRecord& waiting : state.unsent) {
    if (waiting.kind == record.kind && record.kind == wire::ReturnKind::Read) {
      waiting.value = record.value;
      return;
    }
    if (waiting.kind == record.kind && record.kind == wire::ReturnKind::Acknowledged && waiting.channel == record.channel) {
      waiting.value += record.value;
      return;
    }
  }
  state.unsent.push_back(record);
  flush_soon(state, page);
}

// Hands one delivery to the page's receiver: the items parsed by the engine itself and the bytes
// as one Uint8Array, so no page script stands between the program and the receiver. False when
// the page has no receiver to hand it to; `unknown` gets the receiver's answer.
bool deliver(WebKitWebPage* page, PageState& state, const std::string& items, const std::string& bytes,
             host::glib::Object<JSCValue>& unknown) {
  if (!state.context || !is_own_address(webkit_web_page_get_uri(page))) return false;
  JSCContext* context = state.context.get();
  using Value = host::glib::Object<JSCValue>;
  const Value global = Value::adopt(jsc_context_get_global_object(context));
  const Value receive = Value::adopt(jsc_value_object_get_property(global.get(), "__quendaHostReceive"));
  const Value batch =
      jsc_value_is_function(receive.get()) ? Value::adopt(jsc_value_new_from_json(context, items.c_str())) : Value();
  const bool delivered = batch && jsc_value_is_array(batch.get());
  if (delivered) {
    const Value array = Value::adopt(jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, bytes.size()));
    gsize size = 0;
    void* data = jsc_value_typed_array_get_data(array.get(), &size);
    if (size > 0) std::memcpy(data, bytes.data(), size);
    unknown = Value::adopt(
        jsc_value_function_call(receive.get(), JSC_TYPE_VALUE, batch.get(), JSC_TYPE_VALUE, array.get(), G_TYPE_NONE));
  }
  if (JSCException* exception = jsc_context_get_exception(context)) {
    g_warning("quenda: a delivery to the page failed: %s", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context);
  }
  return delivered;
}

// The most deliveries one wake-up hands the page before the engine's own work gets its turn.
constexpr int kDeliveriesPerWake = 4;

// Reads the ring up to what the program has written and hands it to the page in deliveries of at
// most kMaxDelivery bytes and item text each, the space of each freed before the page sees it.
// After kDeliveriesPerWake it wakes itself again instead of going on, so a flood never keeps the
// page from its timers, its input and its drawing.
void drain(WebKitWebPage* page, PageState& state) {
  const std::uint64_t document = state.accepted;
  const std::uint8_t* ring = state.ring;
  if (document == 0 || ring == nullptr) return;
  const std::uint8_t* records = ring + wire::kRingHeader;
  // Stored by the program after the records it covers.
  const std::uint64_t written =
      __atomic_load_n(reinterpret_cast<const std::uint64_t*>(ring + wire::kWrittenOffset), __ATOMIC_ACQUIRE);
  // A count behind what was read, or more than the ring holds ahead of it, is not the program's.
  if (written < state.read || written - state.read > wire::kRingCapacity) return;
  for (int deliveries = 0; state.read < written; ++deliveries) {
    if (deliveries == kDeliveriesPerWake) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t ignored = write(state.wake, &one, sizeof one);
      return;
    }
    std::string items = "[";
    std::string bytes;
    bool first = true;
    auto add_item = [&](std::string_view text) {
      if (!first) items.push_back(',');
      items += text;
      first = false;
    };
    while (state.read < written) {
      const std::size_t at = static_cast<std::size_t>(state.read % wire::kRingCapacity);
      const std::size_t to_end = wire::kRingCapacity - at;
      wire::RecordHeader header{};
      if (to_end >= sizeof header) std::memcpy(&header, records + at, sizeof header);
      if (to_end < sizeof header || header.kind == wire::RecordKind::Wrap) {
        state.read += to_end;
        continue;
      }
      if (header.size > wire::kMaxRecordPayload || sizeof header + header.size > to_end) {
        g_warning("quenda: the page's delivery ring holds a damaged record; nothing more is read from it");
        state.read = written;
        break;
      }
      const char* payload = reinterpret_cast<const char*>(records + at + sizeof header);
      // A delivery that has something keeps within its bounds; the next one takes the rest.
      if (header.kind == wire::RecordKind::Bytes) {
        if (!first && bytes.size() + header.size > wire::kMaxDelivery) break;
        add_item("[\"t\"," + std::to_string(header.channel) + "," + std::to_string(header.size) +
                 (header.last ? ",1]" : ",0]"));
        bytes.append(payload, header.size);
      } else if (header.kind == wire::RecordKind::Item) {
        if (header.last && !first && items.size() + state.item.size() + header.size > wire::kMaxDelivery) break;
        state.item.append(payload, header.size);
        if (header.last) {
          add_item(state.item);
          state.item.clear();
        }
      }
      state.read += aligned(sizeof header + header.size);
    }
    items.push_back(']');
    tell_program(state, page, {wire::ReturnKind::Read, 0, state.read});
    if (first) continue;
    host::glib::Object<JSCValue> unknown;
    const bool delivered = deliver(page, state, items, bytes, unknown);
    // The page may have left its document meanwhile: what follows is not for the new one.
    if (state.accepted != document || state.ring != ring) return;
    if (!delivered) {
      tell_program(state, page, {wire::ReturnKind::NoReceiver, 0, 0});
      continue;
    }
    if (unknown && jsc_value_is_array(unknown.get())) {
      const auto length = host::glib::Object<JSCValue>::adopt(jsc_value_object_get_property(unknown.get(), "length"));
      const std::int32_t count = jsc_value_to_int32(length.get());
      for (std::int32_t i = 0; i < count; ++i) {
        const auto id = host::glib::Object<JSCValue>::adopt(jsc_value_object_get_property_at_index(unknown.get(), i));
        const double value = jsc_value_is_number(id.get()) ? jsc_value_to_double(id.get()) : 0;
        if (value >= 1 && value <= UINT32_MAX && value == std::floor(value)) {
          tell_program(state, page, {wire::ReturnKind::Unknown, static_cast<std::uint32_t>(value), 0});
        }
      }
    }
  }
}

gboolean on_wake(gint fd, GIOCondition condition, gpointer data) {
  auto* page = WEBKIT_WEB_PAGE(data);
  PageState& state = state_of(page);
  if ((condition & (G_IO_ERR | G_IO_HUP | G_IO_NVAL)) != 0) {
    state.wake_source = 0;
    return G_SOURCE_REMOVE;
  }
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t ignored = read(fd, &count, sizeof count);
  drain(page, state);
  return G_SOURCE_CONTINUE;
}

struct DocumentHello {
  host::glib::Object<WebKitWebPage> page;
  std::uint64_t document;
};

void on_ring(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<DocumentHello> hello(static_cast<DocumentHello*>(data));
  auto reply = host::glib::Object<WebKitUserMessage>::adopt(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr));
  WebKitWebPage* page = hello->page.get();
  PageState& state = state_of(page);
  GUnixFDList* list = reply ? webkit_user_message_get_fd_list(reply.get()) : nullptr;
  GVariant* params = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
  if (list == nullptr || g_unix_fd_list_get_length(list) != 3) return;
  int fds[3];
  for (int i = 0; i < 3; ++i) fds[i] = g_unix_fd_list_get(list, i, nullptr);
  guint64 document = 0;
  guint32 capacity = 0;
  if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(tu)"))) {
    g_variant_get(params, "(tu)", &document, &capacity);
  }
  void* ring = MAP_FAILED;
  // Only the answer for the page's latest document counts; a later document asked again.
  if (state.documents == hello->document && document == hello->document && capacity == wire::kRingCapacity &&
      fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0) {
    ring = mmap(nullptr, wire::kRingSize, PROT_READ, MAP_SHARED, fds[0], 0);
    if (ring == MAP_FAILED) g_warning("quenda: cannot map the page's delivery ring: %s", std::strerror(errno));
  }
  if (fds[0] >= 0) close(fds[0]);
  if (ring == MAP_FAILED) {
    for (int i = 1; i < 3; ++i) {
      if (fds[i] >= 0) close(fds[i]);
    }
    return;
  }
  state.release();
  state.ring = static_cast<const std::uint8_t*>(ring);
  state.wake = fds[1];
  state.socket = fds[2];
  state.accepted = hello->document;
  // No more urgent than the engine's own messages and timers, as deliveries were when they came
  // as engine messages: a source above them that a flood keeps ready would hold them all back.
  state.wake_source = g_unix_fd_add_full(G_PRIORITY_HIGH_IDLE, state.wake, G_IO_IN, on_wake, page, nullptr);
  // Records written before the ring got here are read now.
  drain(page, state);
}

// The page's largest exact integer.
constexpr double kLargestCount = 9007199254740991.0;

// What a function of this road is bound to: the page, and the document it was made for.
struct RoadTarget {
  GWeakRef page;
  std::uint64_t document;
};

// The page's `__quendaHostAcknowledge(channel, bytes)`: true once the program has it on its way.
gboolean acknowledge(double channel, double bytes, gpointer data) {
  auto* target = static_cast<RoadTarget*>(data);
  auto page = host::glib::Object<WebKitWebPage>::adopt(static_cast<WebKitWebPage*>(g_weak_ref_get(&target->page)));
  if (!page) return FALSE;
  PageState& state = state_of(page.get());
  if (state.accepted != target->document || state.socket < 0) return FALSE;
  if (!(channel >= 1 && channel <= UINT32_MAX && channel == std::floor(channel)) ||
      !(bytes >= 0 && bytes <= kLargestCount && bytes == std::floor(bytes))) {
    return FALSE;
  }
  tell_program(state, page.get(),
               {wire::ReturnKind::Acknowledged, static_cast<std::uint32_t>(channel), static_cast<std::uint64_t>(bytes)});
  return TRUE;
}

// The page's `__quendaHostCall(number, text)`: the whole text of one call of a command that may
// run on any thread, sent to the program in parts; true once it is on its way, false when this
// road cannot take it (the page then calls through the engine's messages).
gboolean call(double number, const char* text, gpointer data) {
  auto* target = static_cast<RoadTarget*>(data);
  auto page = host::glib::Object<WebKitWebPage>::adopt(static_cast<WebKitWebPage*>(g_weak_ref_get(&target->page)));
  if (!page || text == nullptr) return FALSE;
  PageState& state = state_of(page.get());
  if (state.accepted != target->document || state.socket < 0) return FALSE;
  const std::string_view whole(text);
  if (!(number >= 1 && number <= kLargestCount && number == std::floor(number)) || whole.empty() ||
      whole.size() > wire::kMaxCallText) {
    return FALSE;
  }
  for (std::size_t at = 0; at < whole.size(); at += wire::kMaxCallPart) {
    const std::string_view part = whole.substr(at, wire::kMaxCallPart);
    const bool last = at + part.size() == whole.size();
    const wire::ReturnRecord record{wire::ReturnKind::Call, last ? 1u : 0u, static_cast<std::uint64_t>(number)};
    std::string packet(reinterpret_cast<const char*>(&record), sizeof record);
    packet += part;
    state.unsent_calls.push_back(std::move(packet));
  }
  flush_soon(state, page.get());
  return TRUE;
}

// Defines one of the page's functions of this road, bound to the document it was made for.
void define_function(JSCContext* context, WebKitWebPage* page, std::uint64_t document, const char* name,
                     GCallback callback, GType second) {
  auto* target = new RoadTarget{{}, document};
  g_weak_ref_init(&target->page, page);
  auto function = host::glib::Object<JSCValue>::adopt(jsc_value_new_function(
      context, name, callback, target,
      [](gpointer data) {
        auto* dropped = static_cast<RoadTarget*>(data);
        g_weak_ref_clear(&dropped->page);
        delete dropped;
      },
      G_TYPE_BOOLEAN, 2, G_TYPE_DOUBLE, second));
  auto global = host::glib::Object<JSCValue>::adopt(jsc_context_get_global_object(context));
  jsc_value_object_define_property_data(global.get(), name, JSC_VALUE_PROPERTY_CONFIGURABLE, function.get());
}

// A new document in the main frame, before any of its scripts: the program learns of it and
// everything of the previous document is refused from here on.
void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  PageState& state = state_of(page);
  const std::uint64_t document = ++state.documents;
  state.release();
  state.context = host::glib::Object<JSCContext>::adopt(webkit_frame_get_js_context(frame));
  const bool own = is_own_address(webkit_frame_get_uri(frame));
  if (own) {
    define_function(state.context.get(), page, document, "__quendaHostAcknowledge", G_CALLBACK(acknowledge),
                    G_TYPE_DOUBLE);
    define_function(state.context.get(), page, document, "__quendaHostCall", G_CALLBACK(call), G_TYPE_STRING);
  }
  WebKitUserMessage* message =
      webkit_user_message_new(wire::kDocument, g_variant_new("(tb)", static_cast<guint64>(document), own));
  webkit_web_page_send_message_to_view(page, message, nullptr, on_ring,
                                       new DocumentHello{host::glib::Object<WebKitWebPage>::share(page), document});
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) { state_of(page); }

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
