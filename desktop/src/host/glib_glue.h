// The desktop's one boundary with GLib and the libraries built on it (GIO, GTK, WebKit, libsoup):
// owning wrappers for every handle the program keeps, so no raw unref or free call is scattered
// through the code. Callbacks a C library calls run their C++ inside quenda::guarded
// (lib/guarded.h), so nothing unwinds into the library's frames.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <glib-object.h>
#include <glib.h>

namespace host::glib {

// Owns one `T*` and frees it with `Free` (`g_bytes_unref`, `g_variant_unref`, a boxed type's unref
// ...). Moves, never copies.
template <class T, auto Free>
class Handle {
 public:
  Handle() = default;
  // Takes over what the caller owns.
  explicit Handle(T* handle) noexcept : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  T* get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  // Where a call that hands back a new handle stores it; the old one is freed first.
  T** out() noexcept {
    reset();
    return &handle_;
  }
  // Gives the handle up to a call that takes it over.
  T* release() noexcept { return std::exchange(handle_, nullptr); }
  void reset(T* handle = nullptr) noexcept {
    if (handle_ != nullptr) Free(handle_);
    handle_ = handle;
  }

 private:
  T* handle_ = nullptr;
};

using Bytes = Handle<GBytes, &g_bytes_unref>;
using MainLoop = Handle<GMainLoop, &g_main_loop_unref>;
using Strv = Handle<gchar*, &g_strfreev>;
using Buffer = Handle<void, &g_free>;  // memory g_malloc gave, of any type

// A GVariant the holder owns: a floating one (g_variant_new) is sunk, a reply's full reference is
// taken over as it is.
class Variant {
 public:
  Variant() = default;
  explicit Variant(GVariant* value) noexcept : value_(value != nullptr ? g_variant_take_ref(value) : nullptr) {}
  GVariant* get() const noexcept { return value_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(value_); }

 private:
  Handle<GVariant, &g_variant_unref> value_;
};

// A list of g_malloc'd strings (GTK's file names): the list and every string go together.
class StringList {
 public:
  explicit StringList(GSList* list) noexcept : list_(list) {}
  StringList(const StringList&) = delete;
  StringList& operator=(const StringList&) = delete;
  ~StringList() { g_slist_free_full(list_, g_free); }
  GSList* get() const noexcept { return list_; }

 private:
  GSList* list_;
};

// Holds one reference to a GObject.
template <class T>
class Object {
 public:
  Object() = default;
  // Takes over a reference the caller owns.
  static Object adopt(T* object) {
    Object o;
    o.ptr_ = object;
    return o;
  }
  // Adds a reference of its own.
  static Object share(T* object) {
    if (object != nullptr) g_object_ref(object);
    return adopt(object);
  }
  Object(const Object& other) : ptr_(other.ptr_) {
    if (ptr_ != nullptr) g_object_ref(ptr_);
  }
  Object(Object&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Object& operator=(Object other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~Object() {
    if (ptr_ != nullptr) g_object_unref(ptr_);
  }
  T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

// Owns a GError; `out()` hands its address to a GLib call.
class Error {
 public:
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() {
    if (error_ != nullptr) g_error_free(error_);
  }
  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  std::string message() const { return error_ != nullptr ? error_->message : std::string(); }
  const GError* get() const { return error_; }

 private:
  GError* error_ = nullptr;
};

// Owns a g_malloc'd string.
class String {
 public:
  explicit String(gchar* s = nullptr) : s_(s) {}
  const gchar* get() const { return s_.get(); }
  std::string str() const { return s_ ? std::string(s_.get()) : std::string(); }

 private:
  Handle<gchar, &g_free> s_;
};

// A main-loop source removed when the holder goes away.
class Source {
 public:
  Source() = default;
  explicit Source(guint id) : id_(id) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  Source(Source&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  Source& operator=(Source&& other) noexcept {
    reset();
    id_ = std::exchange(other.id_, 0);
    return *this;
  }
  ~Source() { reset(); }
  void reset() {
    if (id_ != 0) g_source_remove(std::exchange(id_, 0));
  }
  // The source ended by itself (its callback returned G_SOURCE_REMOVE): forget it without removing.
  void release() { id_ = 0; }

 private:
  guint id_ = 0;
};

// `delete object`, as a function a C library can be handed.
template <class T>
void destroy(T* object) noexcept {
  delete object;
}

// Connects `handler` to `signal` of `instance` with `data` that the connection owns: `Free(data)`
// runs once the handler is disconnected or its object goes, whether or not the signal ever came.
template <auto Free, class T>
gulong connect_owning(gpointer instance, const char* signal, GCallback handler, T* data) {
  return g_signal_connect_data(
      instance, signal, handler, data, [](gpointer owned, GClosure*) { Free(static_cast<T*>(owned)); },
      static_cast<GConnectFlags>(0));
}

}  // namespace host::glib
