// Large buffers taken from the system and given back to it. They are mapped directly, not taken
// from the C allocator's heap, which keeps the memory of what it frees: a run's states and
// arrays leave the process when the run does. Buffers of 2 MiB and more are offered huge pages,
// so that touching gigabytes costs fewer page faults. Buffers under kHeapBytes come from the heap:
// for them a mapping, its page faults and giving it back cost more than the memory the heap keeps.
#pragma once

#include "core/export.h"

#include <cstddef>
#include <utility>

namespace velmora::core {

class VELMORA_CORE_API MappedBytes {
public:
    static constexpr std::size_t kHeapBytes = std::size_t{128} << 10;

    MappedBytes() = default;
    // `bytes` of zeroed memory (0: none); throws std::bad_alloc when the system refuses them.
    // With `zeroed` false, a buffer of the heap keeps whatever it holds, for callers that write
    // before they read.
    explicit MappedBytes(std::size_t bytes, bool zeroed = true);
    ~MappedBytes();
    MappedBytes(MappedBytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          heap_(std::exchange(other.heap_, false)) {}
    MappedBytes& operator=(MappedBytes&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(heap_, other.heap_);
        return *this;
    }
    MappedBytes(const MappedBytes&) = delete;
    MappedBytes& operator=(const MappedBytes&) = delete;

    void* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    bool heap_ = false;  // taken from the heap, not mapped
};

// `count` values of a trivial type T in mapped memory.
template <class T>
class MappedArray {
public:
    MappedArray() = default;
    explicit MappedArray(std::size_t count, bool zeroed = true) : bytes_(count * sizeof(T), zeroed), count_(count) {}
    T* data() const { return static_cast<T*>(bytes_.data()); }
    std::size_t size() const { return count_; }
    T& operator[](std::size_t i) const { return data()[i]; }

private:
    MappedBytes bytes_;
    std::size_t count_ = 0;
};

}  // namespace velmora::core
