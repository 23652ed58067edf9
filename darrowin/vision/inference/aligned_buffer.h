#pragma once
// Owned, over-aligned byte storage for model files, weights and tensors. Flatbuffer
// verification checks alignment relative to the buffer start, and XNNPACK reads
// tensors with wide vector loads, so plain std::vector<char> storage is not enough.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace darrowin {

class AlignedBuffer {
 public:
  static constexpr std::size_t ALIGNMENT = 64;
  static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

  // LARGE: aligned to 2 MiB and offered to the kernel for transparent huge pages (Linux)
  // before first touch, for large buffers swept on every run, where 4 KiB pages would
  // cost a TLB miss every 4 KiB. Elsewhere it is simply aligned memory.
  enum class Pages { NORMAL, LARGE };

  AlignedBuffer() = default;

  // `size` zeroed bytes followed by `slack` more zeroed bytes that readers may touch
  // (XNNPACK reads up to 16 bytes past a tensor). Throws std::bad_alloc.
  explicit AlignedBuffer(std::size_t size, std::size_t slack = 0, Pages pages = Pages::NORMAL) : _size(size) {
    const std::size_t alignment = pages == Pages::LARGE ? HUGE_PAGE : ALIGNMENT;
    const std::size_t wanted = size + slack;
    const std::size_t total = wanted == 0 ? alignment : (wanted + alignment - 1) / alignment * alignment;
    if (wanted < size || total < wanted) throw std::bad_alloc();
    void* p = std::aligned_alloc(alignment, total);
    if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__)
    if (pages == Pages::LARGE) madvise(p, total, MADV_HUGEPAGE);  // advice only: the memory works without it
#endif
    std::memset(p, 0, total);
    _data.reset(static_cast<std::uint8_t*>(p));
  }

  std::uint8_t* data() { return _data.get(); }
  const std::uint8_t* data() const { return _data.get(); }
  std::size_t size() const { return _size; }
  bool empty() const { return _size == 0; }

  template <typename T>
  T* as() { return reinterpret_cast<T*>(_data.get()); }
  template <typename T>
  const T* as() const { return reinterpret_cast<const T*>(_data.get()); }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> _data;
  std::size_t _size = 0;
};

}  // namespace darrowin
