#include "host/page_port.h"

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <gio/gunixfdlist.h>

#include "host/glib_glue.h"
#include "host/page_port_wire.h"
#include "host/page_ring.h"
#include "lib/guarded.h"

namespace host {

namespace wire = page_port;

namespace {

bool holds_extension(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_regular_file(folder / wire::kExtensionFile, ec);
}

void refuse(WebKitUserMessage* message) {
  webkit_user_message_send_reply(message, webkit_user_message_new(wire::kRing, nullptr));
}

// The parts of the call the web process is sending, put together.
class CallParts {
 public:
  // Adds one part; the whole text once its last part came, else nothing. A call longer than the
  // longest taken, or whose parts are mixed with another's, is dropped whole.
  std::optional<std::string> add(const wire::ReturnRecord& record, std::string_view part) {
    if (record.value != number_) {
      number_ = record.value;
      text_.clear();
      dropped_ = false;
    }
    if (text_.size() + part.size() > wire::kMaxCallText) dropped_ = true;
    if (!dropped_) text_ += part;
    if (record.channel != 1) return std::nullopt;
    number_ = 0;
    if (dropped_) return std::nullopt;
    return std::exchange(text_, {});
  }

 private:
  std::uint64_t number_ = 0;
  std::string text_;
  bool dropped_ = false;
};

// What the web process tells back about one document, until its socket ends or the document is
// no longer the page's.
void read_returns(const std::shared_ptr<PageRing>& ring, const std::weak_ptr<PageLink>& link) {
  CallParts parts;
  for (PageRing::Packet packet = ring->receive(); !packet.ended(); packet = ring->receive()) {
    auto page = link.lock();
    if (!page) return;
    if (packet.call != nullptr) {
      const std::uint64_t number = packet.call->value;
      std::optional<std::string> whole = parts.add(*packet.call, packet.text);
      if (whole && !page->called(ring.get(), number, std::move(*whole))) return;
    } else if (!page->returned(ring.get(), packet.records)) {
      return;
    }
  }
  if (auto page = link.lock()) page->ring_ended(ring.get());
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

void PagePort::document_started(WebKitUserMessage* message, bool own_page) {
  auto link = link_.lock();
  if (!link) return refuse(message);
  // Whatever the new document is, the old one is gone: what was queued for it is dropped and its
  // channels fail from here on.
  link->page_replaced();
  GVariant* params = webkit_user_message_get_parameters(message);
  guint64 document = 0;
  gboolean own = FALSE;
  if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(tb)"))) {
    g_variant_get(params, "(tb)", &document, &own);
  }
  if (!own || !own_page || document == 0) return refuse(message);
  std::shared_ptr<PageRing> ring;
  try {
    ring = std::make_shared<PageRing>();
    quenda::spawn_guarded_thread("leitor da pagina", [ring, weak = link_] { read_returns(ring, weak); });
  } catch (const std::system_error& error) {
    g_warning("quenda: the page's delivery ring could not be made: %s", error.what());
    return refuse(message);
  }
  auto fds = glib::Object<GUnixFDList>::adopt(g_unix_fd_list_new());
  glib::Error error;
  for (int fd : {ring->memory_fd(), ring->wake_fd(), ring->peer_fd()}) {
    if (g_unix_fd_list_append(fds.get(), fd, error.out()) < 0) {
      g_warning("quenda: the page's delivery ring could not be handed over: %s", error.message().c_str());
      ring->shutdown();
      return refuse(message);
    }
  }
  link->attach(ring);
  // The list holds copies; the socket is to end when the web process goes, so no other end stays.
  ring->close_peer();
  webkit_user_message_send_reply(
      message, webkit_user_message_new_with_fd_list(
                   wire::kRing, g_variant_new("(tu)", document, static_cast<guint32>(wire::kRingCapacity)),
                   fds.get()));
}

}  // namespace host
