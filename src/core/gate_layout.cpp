// The layout of a gate's targets and its walk, with the choice of prefetching for short runs.
#include "core/gate_layout.h"

#include "core/gate_application.h"
#include "core/processor_probes.h"

#include <algorithm>
#include <bit>

namespace velmora::core {
namespace {

using kernels::kSegmentBases;
using u64 = kernels::u64;

// States of at most this many amplitudes (a block of apply_matrices, 512 KiB) stay in a core's
// cache from one gate to the next: nothing is prefetched for them.
constexpr u64 kCachedAmplitudes = u64{1} << kBlockQubits;

}  // namespace

Layout::Layout(u64 dim, unsigned n, std::span<const unsigned> targets, unsigned lanes_)
    : k(static_cast<unsigned>(targets.size())), lanes(lanes_), size(u64{1} << k), lane_mask(0), kh(0),
      offset(size) {
    const unsigned lane_bits = static_cast<unsigned>(std::countr_zero(lanes));
    for (unsigned t = 0; t < k; ++t) {
        const unsigned p = n - 1 - targets[t];
        if (p < lane_bits) {
            lane_mask |= u64{1} << p;
        } else {
            hi_target[kh++] = t;
        }
    }
    std::sort(hi_target, hi_target + kh,
              [&](unsigned a, unsigned b) { return targets[a] > targets[b]; });  // ascending positions
    walk.kh = kh;
    walk.mask = 0;
    for (unsigned i = 0; i < kh; ++i) {
        walk.pos[i] = n - 1 - targets[hi_target[i]];
        walk.mask |= u64{1} << walk.pos[i];
    }
    const u64 run = kh ? u64{1} << walk.pos[0] : dim;
    walk.seg_len = std::min(run, kSegmentBases);
    walk.seg_count = (dim >> kh) / walk.seg_len;
    walk.cost = walk.seg_len << kh;
    // Runs of 32 to 512 amplitudes (0.5 to 8 KiB): measured on this project's machines, a
    // kernel reading two or more such runs at once runs at a third of the memory's speed
    // unless it prefetches in address order; shorter runs read as one stream, longer ones as
    // separate streams that the processor follows. A state in the cache (a block of
    // apply_matrices) needs none: there the prefetches only cost their instructions.
    // A state that the last-level cache holds with room to spare (16 MiB beside 32 MiB of it)
    // reads such runs faster without: there the prefetches take the place of useful lines.
    walk.prefetch = kh > 0 && walk.pos[0] >= 5 && walk.pos[0] <= 9 && dim > kCachedAmplitudes &&
                    16 * dim >= last_level_cache_bytes();
    for (u64 j = 0; j < size; ++j) {
        u64 off = 0;
        for (unsigned t = 0; t < k; ++t) {
            if ((j >> (k - 1 - t)) & 1U) off |= u64{1} << (n - 1 - targets[t]);
        }
        offset[j] = off;
    }
    for (unsigned t = 0; t < k; ++t) positions_[t] = n - 1 - targets[t];
}

}  // namespace velmora::core
