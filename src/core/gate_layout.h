// Where a gate's targets sit in a state, as the kernels of one table see it: in a register (bit
// position below log2 lanes) or outside, the state offset of each local index, the registers of a
// group and the walk over the groups (core/gate_kernels.h). Beside it, the exact tests of a
// matrix entry and the small buffer the plans keep their operands in. Internal to gate
// application. Conventions: core/statevector.h.
#pragma once

#include "core/gate_kernels.h"
#include "core/state_buffer.h"

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace velmora::core {

inline bool is_zero(amplitude m) { return m.real() == 0.0 && m.imag() == 0.0; }
inline bool is_one(amplitude m) { return m.real() == 1.0 && m.imag() == 0.0; }

// A few elements inline, more on the heap. The inline elements are left unset: a gate's plan is
// made for every gate and fills only what its kernel reads.
template <class T, std::size_t Inline>
class Scratch {
  public:
    Scratch() {}
    explicit Scratch(std::size_t size) { resize(size); }
    // Room for `size` elements; those held before are not kept.
    void resize(std::size_t size) {
        if (size > Inline) heap_.resize(size);
    }
    // Takes the first `count` elements of `other`: its heap, or a copy of what it holds inline.
    void take(Scratch&& other, std::size_t count) {
        if (!other.heap_.empty()) {
            heap_ = std::move(other.heap_);
            return;
        }
        heap_.clear();
        for (std::size_t i = 0; i < count; ++i) inline_[i] = other.inline_[i];
    }
    T* data() { return heap_.empty() ? inline_ : heap_.data(); }
    const T* data() const { return heap_.empty() ? inline_ : heap_.data(); }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }

  private:
    T inline_[Inline];
    std::vector<T> heap_;
};

// The layout of k targets on a state of n qubits for a kernel table of `lanes` amplitudes per
// register.
struct Layout {
    using u64 = kernels::u64;

    unsigned k;
    unsigned lanes;
    u64 size;                // 2^k
    u64 lane_mask;           // the lane bits that are targets
    unsigned kh;             // targets outside a register
    unsigned hi_target[64];  // their indices into targets, by ascending position
    kernels::Walk walk;
    Scratch<u64, 16> offset;  // state offset of local index j

    Layout(u64 dim, unsigned n, std::span<const unsigned> targets, unsigned lanes_);

    bool has_lane_targets() const { return lane_mask != 0; }
    unsigned registers() const { return 1u << kh; }

    // The state offset of register r of a group.
    u64 register_offset(unsigned r) const {
        u64 off = 0;
        for (unsigned i = 0; i < kh; ++i) {
            if ((r >> i) & 1U) off |= u64{1} << walk.pos[i];
        }
        return off;
    }

    // The local index of lane l of register r.
    u64 local_index(unsigned r, unsigned l) const {
        u64 j = 0;
        for (unsigned i = 0; i < kh; ++i) {
            if ((r >> i) & 1U) j |= u64{1} << (k - 1 - hi_target[i]);
        }
        for (unsigned t = 0; t < k; ++t) {
            if (((lane_mask >> positions_[t]) & 1U) && ((l >> positions_[t]) & 1U)) {
                j |= u64{1} << (k - 1 - t);
            }
        }
        return j;
    }

    // The register of a group that holds local index j, and the lane of lane l's amplitude of j.
    unsigned register_of(u64 j) const {
        unsigned r = 0;
        for (unsigned i = 0; i < kh; ++i) {
            if ((j >> (k - 1 - hi_target[i])) & 1U) r |= 1u << i;
        }
        return r;
    }
    unsigned lane_of(u64 j, unsigned l) const {
        unsigned lane = l & ~static_cast<unsigned>(lane_mask);
        for (unsigned t = 0; t < k; ++t) {
            if (((lane_mask >> positions_[t]) & 1U) && ((j >> (k - 1 - t)) & 1U)) lane |= 1u << positions_[t];
        }
        return lane;
    }

  private:
    unsigned positions_[64];  // bit position of each target
};

}  // namespace velmora::core
