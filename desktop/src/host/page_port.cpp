#include "host/page_port.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <gio/gunixfdlist.h>

#include "host/glib_glue.h"
#include "host/page_port_wire.h"
#include "host/runtime.h"
#include "lib/guarded.h"

namespace host {

namespace wire = page_port;

namespace {

bool holds_extension(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_regular_file(folder / wire::kExtensionFile, ec);
}

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Tells `done` the batch was not delivered, from the main loop and never inside the caller's own
// frame, so a link that hands on its next batch from `done` does not recurse.
void undelivered_later(PageLink::Done done) {
  on_main_later([done = std::move(done)] { done(false, std::string()); });
}

}  // namespace

std::filesystem::path page_extension_folder(const AppDirs& dirs) {
  std::filesystem::path beside;
  if (dirs.resources) {
    beside = *dirs.resources / "web-extensions";
    if (holds_extension(beside)) return beside;
  }
  const std::filesystem::path built(QUENDA_PAGE_EXTENSION_BUILD_DIR);
  if (holds_extension(built)) return built;
  throw std::runtime_error(std::string("the page extension ") + wire::kExtensionFile + " is neither in " +
                           (beside.empty() ? std::string("the program's folder (unknown)") : beside.string()) +
                           " nor in " + built.string());
}

struct PagePort::Pending {
  std::weak_ptr<PagePort> port;
  std::uint32_t slot;
  PageLink::Done done;
  glib::Object<WebKitWebView> view;  // held until the web process answers
};

PagePort::PagePort() : ring_fd_(memfd_create("quenda-page-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING)) {
  if (!ring_fd_) fail("cannot create the page's delivery ring");
  if (ftruncate(ring_fd_.get(), static_cast<off_t>(wire::kRingSize)) != 0) fail("cannot size the page's delivery ring");
  void* ring = mmap(nullptr, wire::kRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, ring_fd_.get(), 0);
  if (ring == MAP_FAILED) fail("cannot map the page's delivery ring");
  // Sealed before the web process sees it: it can map the ring only for reading, and can neither
  // shrink it under this process's writes nor change the seals.
  if (fcntl(ring_fd_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
    const int error = errno;
    munmap(ring, wire::kRingSize);
    errno = error;
    fail("cannot seal the page's delivery ring");
  }
  ring_ = static_cast<std::uint8_t*>(ring);
  for (std::uint32_t slot = wire::kSlots; slot-- > 0;) free_slots_.push_back(slot);
}

PagePort::~PagePort() { munmap(ring_, wire::kRingSize); }

void PagePort::document_started(WebKitUserMessage* message, bool own_page) {
  GVariant* params = webkit_user_message_get_parameters(message);
  guint64 document = 0;
  gboolean own = FALSE;
  if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(tb)"))) {
    g_variant_get(params, "(tb)", &document, &own);
  }
  document_ = 0;
  if (!own || !own_page || document == 0) {
    webkit_user_message_send_reply(message, webkit_user_message_new(wire::kRing, nullptr));
    return;
  }
  auto fds = glib::Object<GUnixFDList>::adopt(g_unix_fd_list_new());
  glib::Error error;
  if (g_unix_fd_list_append(fds.get(), ring_fd_.get(), error.out()) < 0) {
    g_warning("quenda: the page's delivery ring could not be handed over: %s", error.message().c_str());
    webkit_user_message_send_reply(message, webkit_user_message_new(wire::kRing, nullptr));
    return;
  }
  document_ = document;
  webkit_user_message_send_reply(
      message, webkit_user_message_new_with_fd_list(
                   wire::kRing, g_variant_new("(uu)", static_cast<guint32>(wire::kSlotSize), wire::kSlots),
                   fds.get()));
}

void PagePort::deliver(WebKitWebView* view, PageBatch batch, PageLink::Done done) {
  if (document_ == 0 || free_slots_.empty() || batch.bytes.size() > wire::kSlotSize) {
    undelivered_later(std::move(done));
    return;
  }
  const std::uint32_t slot = free_slots_.back();
  free_slots_.pop_back();
  std::memcpy(ring_ + static_cast<std::size_t>(slot) * wire::kSlotSize, batch.bytes.data(), batch.bytes.size());
  GVariant* params = g_variant_new("(tuus)", static_cast<guint64>(document_), slot,
                                   static_cast<guint32>(batch.bytes.size()), batch.items.c_str());
  // The message is floating; sending it takes it over.
  webkit_web_view_send_message_to_page(
      view, webkit_user_message_new(wire::kBatch, params), nullptr, on_answer,
      new Pending{weak_from_this(), slot, std::move(done), glib::Object<WebKitWebView>::share(view)});
}

void PagePort::on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  auto reply = glib::Object<WebKitUserMessage>::adopt(
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
  gboolean delivered = FALSE;
  std::string unknown;
  if (reply) {
    GVariant* params = webkit_user_message_get_parameters(reply.get());
    if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) {
      const char* text = nullptr;
      g_variant_get(params, "(b&s)", &delivered, &text);
      unknown = text;
    }
  }
  // Answered or failed, the web process no longer reads the slot.
  if (auto port = pending->port.lock()) port->free_slots_.push_back(pending->slot);
  quenda::guarded("a entrega a pagina", [&] { pending->done(delivered, std::move(unknown)); });
}

}  // namespace host
