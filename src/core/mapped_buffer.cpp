#include "core/mapped_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define VELMORA_MMAP 1
#else
#include <cstdlib>
#include <cstring>
#endif

namespace velmora::core {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

MappedBytes::MappedBytes(std::size_t bytes, bool zeroed) {
    if (bytes == 0) return;
    if (bytes < kHeapBytes) {
        // Aligned to a cache line, as wide vector loads like it.
        const std::size_t rounded = (bytes + 63) & ~std::size_t{63};
        data_ = std::aligned_alloc(64, rounded);
        if (!data_) throw std::bad_alloc();
        if (zeroed) std::memset(data_, 0, rounded);
        size_ = bytes;
        heap_ = true;
        return;
    }
#if VELMORA_MMAP
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
    if (bytes >= kHugePage) madvise(p, bytes, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
#endif
#else
    void* p = std::calloc(bytes, 1);
    if (!p) throw std::bad_alloc();
#endif
    data_ = p;
    size_ = bytes;
}

MappedBytes::~MappedBytes() {
    if (!data_) return;
    if (heap_) {
        std::free(data_);
        return;
    }
#if VELMORA_MMAP
    munmap(data_, size_);
#else
    std::free(data_);
#endif
}

}  // namespace velmora::core
