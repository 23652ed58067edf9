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

namespace darrowin {

class AlignedBuffer {
 public:
  static constexpr std::size_t ALIGNMENT = 64;

  AlignedBuffer() = default;

  // `size` zeroed bytes followed by `slack` more zeroed bytes that readers may touch
  // (XNNPACK reads up to 16 bytes past a tensor). Throws std::bad_alloc.
  explicit AlignedBuffer(std::size_t size, std::size_t slack = 0) : _size(size) {
    const std::size_t total = round_up(size + slack);
    if (total < size) throw std::bad_alloc();
    void* p = std::aligned_alloc(ALIGNMENT, total == 0 ? ALIGNMENT : total);
    if (p == nullptr) throw std::bad_alloc();
    std::memset(p, 0, total == 0 ? ALIGNMENT : total);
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
  static std::size_t round_up(std::size_t n) { return (n + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT; }

  std::unique_ptr<std::uint8_t, Free> _data;
  std::size_t _size = 0;
};

}  // namespace darrowin
