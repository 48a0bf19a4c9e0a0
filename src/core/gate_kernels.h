// The gate kernels, one per matrix kind, and what gate application needs to call them: where the
// targets sit in a state index and the tests of matrix entries. Internal to gate application: only
// gate_application.cpp includes this header. Conventions: core/statevector.h.
#pragma once

#include "core/state_buffer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::core::kernels {

using u64 = std::uint64_t;

inline bool is_zero(amplitude m) { return m.real() == 0.0 && m.imag() == 0.0; }
inline bool is_one(amplitude m) { return m.real() == 1.0 && m.imag() == 0.0; }

// A buffer that lives on the stack for the small gates that make up almost every circuit.
template <class T, std::size_t Inline = 16>
class SmallBuffer {
  public:
    explicit SmallBuffer(std::size_t size) : size_(size) {
        if (size > Inline) heap_.resize(size);
    }
    T* data() { return size_ > Inline ? heap_.data() : inline_; }
    const T* data() const { return size_ > Inline ? heap_.data() : inline_; }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    std::size_t size() const { return size_; }

  private:
    T inline_[Inline];
    std::vector<T> heap_;
    std::size_t size_;
};

// ---------------------------------------------------------------------------------------------
// Where the targets sit in a state index.

struct TargetLayout {
    unsigned k;
    unsigned sorted_positions[64];  // bit positions n-1-t of the targets, ascending
    SmallBuffer<u64> offset;        // offset[j]: the state-index bits of local index j

    TargetLayout(unsigned n, std::span<const unsigned> targets)
        : k(static_cast<unsigned>(targets.size())), offset(std::size_t{1} << targets.size()) {
        for (unsigned i = 0; i < k; ++i) sorted_positions[i] = n - 1 - targets[i];
        std::sort(sorted_positions, sorted_positions + k);
        for (u64 j = 0; j < offset.size(); ++j) {
            u64 off = 0;
            for (unsigned i = 0; i < k; ++i) {
                // Bit k-1-i of the local index belongs to targets[i].
                if ((j >> (k - 1 - i)) & 1U) off |= u64{1} << (n - 1 - targets[i]);
            }
            offset[j] = off;
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Kernels. Each reads and writes every amplitude it changes once, in one pass over the state;
// position is the bit n-1-t of a single target t. Real: every entry of the matrix is real.

template <bool Real>
void dense_1q(amplitude* state, u64 dim, unsigned position, const amplitude* m);
template <bool Real>
void dense_2q(amplitude* state, u64 dim, const TargetLayout& layout, const amplitude* m);
void dense_generic(amplitude* state, u64 dim, const TargetLayout& layout, const amplitude* m);
void diagonal_1q(amplitude* state, u64 dim, unsigned position, const amplitude* m);
void diagonal_generic(amplitude* state, u64 dim, const TargetLayout& layout, const amplitude* m);
// A permutation with phases: row r has its one non-zero entry in column source(r).
void monomial(amplitude* state, u64 dim, const TargetLayout& layout, const amplitude* m);

// Identity except a 2x2 block acting on one target when every other target is 1.
struct ControlledForm {
    u64 row0;  // local index with every control bit set and the target bit clear
    u64 row1;  // the same with the target bit set
};

template <bool Real>
void controlled(amplitude* state, u64 dim, const TargetLayout& layout, const amplitude* m,
                const ControlledForm& form);

}  // namespace velmora::core::kernels
