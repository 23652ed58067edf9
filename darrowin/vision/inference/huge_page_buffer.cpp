/*
 * Allocates zeroed storage in whole 2 MiB units aligned to 2 MiB, asks Linux for transparent huge
 * pages for it, and frees it with std::free through the Free deleter.
 */
#include "darrowin/vision/inference/huge_page_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace darrowin {
namespace {
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
}

HugePageBuffer::HugePageBuffer(std::size_t size) : _size(size) {
  // Rounded up to whole huge pages, e.g. 3 MiB becomes 4 MiB; a wrapped sum comes out below size
  // and is rejected.
  const std::size_t total = (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  if (total < size) throw std::bad_alloc();
  void* p = std::aligned_alloc(HUGE_PAGE, total == 0 ? HUGE_PAGE : total);
  if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__)
  madvise(p, total, MADV_HUGEPAGE);  // advice only: without it the memory works the same
#endif
  std::memset(p, 0, total == 0 ? HUGE_PAGE : total);
  _data.reset(static_cast<std::uint8_t*>(p));
}

void HugePageBuffer::Free::operator()(std::uint8_t* p) const { std::free(p); }

}  // namespace darrowin
