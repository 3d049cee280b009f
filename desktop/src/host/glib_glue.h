// Owning wrappers for the GLib, GObject and WebKit handles the host keeps, so no raw unref calls
// are scattered through the code.
#pragma once

#include <string>
#include <utility>

#include <glib-object.h>
#include <glib.h>

namespace host::glib {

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
  String(const String&) = delete;
  String& operator=(const String&) = delete;
  ~String() { g_free(s_); }
  const gchar* get() const { return s_; }
  std::string str() const { return s_ != nullptr ? std::string(s_) : std::string(); }

 private:
  gchar* s_;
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

}  // namespace host::glib
