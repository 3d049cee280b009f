#include "core/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "host/glib_glue.h"
#include "lib/fd.h"
#include "lib/log.h"

// Last: the X headers define words such as None and Bool as macros.
#include <gdk/gdkx.h>

namespace quenda {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLockName = "quenda.lock";
// Used when the configured identifier makes no valid bus name.
constexpr std::string_view kFallbackName = "br.com.halvert.quenda";

// One element of a bus name: letters, digits, "_" and "-", not starting with a digit.
std::string bus_element(std::string_view word) {
  std::string element;
  for (char c : word) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    element += allowed ? c : '_';
  }
  if (!element.empty() && element.front() >= '0' && element.front() <= '9') element.insert(element.begin(), '_');
  return element;
}

std::optional<long> read_pid(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return std::nullopt;
  long pid = 0;
  const auto [end, error] = std::from_chars(text, text + got, pid);
  if (error != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

void write_pid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    log_line("trava da pasta de dados sem o pid: " + std::string(std::strerror(errno)));
  }
}

std::string holder_text(const std::optional<long>& pid) {
  return pid ? "o processo " + std::to_string(*pid) : "outro processo";
}

// Brings the window forward. Under X11 the server's own time lets a window manager give it the
// focus as if the user had clicked it.
void bring_forward(host::Window& window) {
  GtkWindow* gtk = window.gtk_window();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) {
    gtk_window_present_with_time(gtk, gdk_x11_get_server_time(gdk));
  } else {
    window.present();
  }
}

}  // namespace

struct InstanceClaim::Held {
  Fd lock;
  host::glib::Object<GApplication> application;
};

std::string instance_bus_name(std::string_view identifier, const fs::path& data) {
  std::string name;
  std::size_t start = 0;
  while (start <= identifier.size()) {
    const std::size_t dot = identifier.find('.', start);
    const std::string_view word = identifier.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!word.empty()) name += (name.empty() ? "" : ".") + bus_element(word);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  host::glib::String sum(g_compute_checksum_for_string(G_CHECKSUM_SHA256, data.c_str(), -1));
  name += ".f" + sum.str().substr(0, 16);
  if (!g_application_id_is_valid(name.c_str())) name = std::string(kFallbackName) + ".f" + sum.str().substr(0, 16);
  return name;
}

InstanceClaim::InstanceClaim(Outcome outcome) : outcome_(outcome), held_(std::make_unique<Held>()) {}

InstanceClaim::~InstanceClaim() = default;

std::unique_ptr<InstanceClaim> InstanceClaim::claim(std::string_view identifier, const std::optional<fs::path>& data) {
  std::unique_ptr<InstanceClaim> claim(new InstanceClaim(Outcome::Holder));
  // Nothing of this start is written anywhere without a data folder, so nothing is to be kept apart.
  if (!data) return claim;

  // The name first: a holder is on the bus before it takes the lock, so a later start that finds
  // the lock taken by a program on this bus always reaches that program.
  const std::string name = instance_bus_name(identifier, *data);
  auto application = host::glib::Object<GApplication>::adopt(g_application_new(name.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  host::glib::Error error;
  if (!g_application_register(application.get(), nullptr, error.out())) {
    log_line("abertura única sem o barramento de sessão: " + error.message());
    application = {};
  } else if (g_application_get_is_remote(application.get())) {
    g_application_activate(application.get());
    if (GDBusConnection* bus = g_application_get_dbus_connection(application.get())) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    claim->outcome_ = Outcome::HandedOver;
    log_line("o Quenda já está aberto com a pasta de dados " + data->string() + ": a janela aberta volta à frente");
    return claim;
  }
  claim->held_->application = std::move(application);

  std::error_code made;
  fs::create_directories(*data, made);
  Fd lock(::open((*data / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!lock) {
    log_line("pasta de dados sem trava (" + std::string(std::strerror(errno)) + "): " + data->string());
    return claim;
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      claim->outcome_ = Outcome::Unreachable;
      claim->holder_pid_ = read_pid(lock.get());
      log_line("a pasta de dados " + data->string() + " está em uso por " + holder_text(claim->holder_pid_) +
               ", fora do alcance desta abertura: ela termina sem abrir nada");
      return claim;
    }
    log_line("pasta de dados sem trava (" + std::string(std::strerror(errno)) + "): " + data->string());
    return claim;
  }
  write_pid(lock.get());
  claim->held_->lock = std::move(lock);
  return claim;
}

void InstanceClaim::release() {
  if (GApplication* application = held_->application.get()) {
    // Dropping the application gives its name back; the call is only queued on the connection,
    // so it is sent before the next start can ask for the name.
    GDBusConnection* bus = g_application_get_dbus_connection(application);
    host::glib::Object<GDBusConnection> kept = bus != nullptr ? host::glib::Object<GDBusConnection>::share(bus)
                                                              : host::glib::Object<GDBusConnection>{};
    held_->application = {};
    if (kept) g_dbus_connection_flush_sync(kept.get(), nullptr, nullptr);
  }
  held_->lock = Fd();
}

void InstanceClaim::answer_later_starts(const std::shared_ptr<host::App>& app) {
  GApplication* application = held_->application.get();
  if (outcome_ != Outcome::Holder || application == nullptr) return;
  g_signal_connect_data(
      application, "activate",
      G_CALLBACK(+[](GApplication*, gpointer data) {
        auto app = static_cast<std::weak_ptr<host::App>*>(data)->lock();
        if (!app) return;
        log_line("outra abertura com a mesma pasta de dados: a janela volta à frente");
        if (host::Window* main = app->window("main")) bring_forward(*main);
      }),
      new std::weak_ptr<host::App>(app),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<host::App>*>(data); }, GConnectFlags{});
}

}  // namespace quenda
