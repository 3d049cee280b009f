// An allocator that clears every block before it frees it, for buffers that may hold secrets (the
// request heads that carry the proxy secret and bearer tokens), so none lingers in freed memory.
#pragma once

#include <string.h>

#include <cstddef>
#include <memory>

namespace quenda::bridge {

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    ::explicit_bzero(static_cast<void*>(p), n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace quenda::bridge
