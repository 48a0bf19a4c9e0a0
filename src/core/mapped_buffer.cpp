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
constexpr std::align_val_t kLine{64};  // a heap buffer starts on a cache line, as wide vector loads like it
}

MappedBytes::MappedBytes(std::size_t bytes, bool zeroed) {
    if (bytes == 0) return;
    if (bytes < kHeapBytes) {
        data_ = ::operator new(bytes, kLine);  // std::bad_alloc when refused
        if (zeroed) std::memset(data_, 0, bytes);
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
        ::operator delete(data_, kLine);
        return;
    }
#if VELMORA_MMAP
    munmap(data_, size_);
#else
    std::free(data_);
#endif
}

}  // namespace velmora::core
