#pragma once
// Zeroed working memory for tensors, aligned to 2 MiB and offered to the kernel for
// transparent huge pages (Linux). Where huge pages are unavailable it is simply
// aligned memory.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace darrowin {

class HugePageBuffer {
 public:
  HugePageBuffer() = default;
  // `size` zeroed bytes. Throws std::bad_alloc.
  explicit HugePageBuffer(std::size_t size);

  std::uint8_t* data() { return _data.get(); }
  std::size_t size() const { return _size; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t, Free> _data;
  std::size_t _size = 0;
};

}  // namespace darrowin
