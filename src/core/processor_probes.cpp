// The kernels' instruction set, detected once at load and overridable by the environment and by
// tests, and the last-level cache size read from sysfs.
#include "core/processor_probes.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

#if defined(VELMORA_WIDE_KERNELS)
#include <cpuid.h>
#endif

namespace velmora::core {
namespace {

KernelPath widest_supported() {
#if defined(VELMORA_WIDE_KERNELS)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return KernelPath::sse2;
    const bool osxsave = (c >> 27) & 1U, avx = (c >> 28) & 1U;
    if (!osxsave || !avx) return KernelPath::sse2;
    // The registers the operating system saves on a context switch: XMM and YMM state (bits 1
    // and 2) for AVX, and the opmask and both halves of the ZMM state (bits 5 to 7) for AVX-512.
    unsigned xcr0_low = 0, xcr0_high = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & 0x6U) != 0x6U) return KernelPath::sse2;
    if (__get_cpuid_max(0, nullptr) < 7) return KernelPath::sse2;
    __cpuid_count(7, 0, a, b, c, d);
    if (!((b >> 5) & 1U)) return KernelPath::sse2;  // AVX2
    const bool f = (b >> 16) & 1U, dq = (b >> 17) & 1U, bw = (b >> 30) & 1U, vl = (b >> 31) & 1U;
    if (f && dq && bw && vl && (xcr0_low & 0xE0U) == 0xE0U) return KernelPath::avx512;
    return KernelPath::avx2;
#else
    return KernelPath::sse2;
#endif
}

KernelPath at_most(KernelPath wanted, KernelPath widest) {
    return static_cast<std::uint8_t>(wanted) <= static_cast<std::uint8_t>(widest) ? wanted : widest;
}

KernelPath path_from_environment(KernelPath widest) {
    const char* value = std::getenv("VELMORA_KERNELS");
    if (value == nullptr) return widest;
    std::string name(value);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "sse2") return KernelPath::sse2;
    if (name == "avx2") return at_most(KernelPath::avx2, widest);
    if (name == "avx512") return at_most(KernelPath::avx512, widest);
    return widest;
}

// Zero (sse2) until this file's initialisers have run, which is safe on any machine.
const KernelPath g_widest = widest_supported();
const KernelPath g_loaded = path_from_environment(g_widest);
std::atomic<int> g_forced{-1};

}  // namespace

const kernels::KernelTable& kernel_table(KernelPath path) {
#if defined(VELMORA_WIDE_KERNELS)
    switch (path) {
        case KernelPath::avx512: return kernels::kernels_avx512;
        case KernelPath::avx2: return kernels::kernels_avx2;
        default: break;
    }
#else
    (void)path;
#endif
    return kernels::kernels_baseline;
}

std::uint64_t last_level_cache_bytes() {
    static const std::uint64_t bytes = [] {
        std::uint64_t best = 0;
        unsigned best_level = 0;
        for (unsigned i = 0; i < 16; ++i) {
            const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i) + "/";
            std::ifstream level_file(dir + "level"), type_file(dir + "type"), size_file(dir + "size");
            unsigned level = 0;
            std::string type;
            std::uint64_t value = 0;
            char unit = 'B';  // "32768K": a number and its unit, none for bytes
            if (!(level_file >> level) || !(type_file >> type) || !(size_file >> value)) break;
            size_file >> unit;
            if (type == "Instruction" || level < best_level) continue;
            best = value << (unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0);
            best_level = level;
        }
        return best;
    }();
    return bytes;
}

const char* kernel_path_name(KernelPath path) {
    switch (path) {
        case KernelPath::sse2: return "sse2";
        case KernelPath::avx2: return "avx2";
        case KernelPath::avx512: return "avx512";
    }
    return "sse2";
}

bool kernel_path_available(KernelPath path) {
    return static_cast<std::uint8_t>(path) <= static_cast<std::uint8_t>(g_widest);
}

KernelPath kernel_path() {
    const int forced = g_forced.load(std::memory_order_relaxed);
    return forced >= 0 ? static_cast<KernelPath>(forced) : g_loaded;
}

KernelPath set_kernel_path(KernelPath path) {
    const KernelPath chosen = at_most(path, g_widest);
    g_forced.store(static_cast<int>(chosen), std::memory_order_relaxed);
    return chosen;
}

void reset_kernel_path() { g_forced.store(-1, std::memory_order_relaxed); }

}  // namespace velmora::core
