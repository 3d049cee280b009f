// Owning wrappers of the GnuTLS handles device trust uses, and the one way their failures become
// exceptions.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quenda::tunnel::identity::gnutls {

// "`what`: <GnuTLS's text of `code`>".
inline std::string describe(std::string_view what, int code) {
  return std::string(what) + ": " + ::gnutls_strerror(code);
}

// Throws std::runtime_error describing `code` when it is a GnuTLS failure.
inline void check(int code, std::string_view what) {
  if (code < 0) throw std::runtime_error(describe(what, code));
}

template <typename T, auto Free>
class Handle {
 public:
  Handle() = default;
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  T get() const noexcept { return handle_; }
  // Where an init function stores a new handle; the old one is freed first.
  T* out() noexcept {
    reset();
    return &handle_;
  }
  void reset() noexcept {
    if (handle_ != nullptr) Free(handle_);
    handle_ = nullptr;
  }

 private:
  T handle_ = nullptr;
};

using Certificate = Handle<gnutls_x509_crt_t, &::gnutls_x509_crt_deinit>;
using PrivateKey = Handle<gnutls_x509_privkey_t, &::gnutls_x509_privkey_deinit>;
using Credentials =
    Handle<gnutls_certificate_credentials_t, &::gnutls_certificate_free_credentials>;
using Session = Handle<gnutls_session_t, &::gnutls_deinit>;

// A buffer GnuTLS allocated.
class Datum {
 public:
  Datum() = default;
  ~Datum() { ::gnutls_free(datum_.data); }
  Datum(const Datum&) = delete;
  Datum& operator=(const Datum&) = delete;
  gnutls_datum_t* out() noexcept { return &datum_; }
  const unsigned char* data() const noexcept { return datum_.data; }
  std::size_t size() const noexcept { return datum_.size; }

 private:
  gnutls_datum_t datum_{nullptr, 0};
};

// A view of bytes that GnuTLS reads but never writes.
inline gnutls_datum_t view(const unsigned char* data, std::size_t size) {
  return {const_cast<unsigned char*>(data), static_cast<unsigned int>(size)};
}

}  // namespace quenda::tunnel::identity::gnutls
