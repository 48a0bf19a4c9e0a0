// Micro-benchmark of the state-vector kernels: ns per gate application and per amplitude, as a
// ratio against a plain streaming in-place loop over the same state (every amplitude scaled by a
// constant), which is what memory bandwidth allows. First, per gate kind, 40 gates on random
// targets at n = 20 and 24 on every kernel path the machine has; then gates at fixed places; then
// the measurement steps.
//
// Build and run:
//   cmake -S . -B build/bench -DVELMORA_BENCH=ON && cmake --build build/bench --target bench_kernels
//   build/bench/bench_kernels            (everything)
//   build/bench/bench_kernels per-gate   (the first table only)
#include <chrono>
#include <cmath>
#include <algorithm>
#include <complex>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/mapped_buffer.h"
#include "core/parallel.h"
#include "core/statevector.h"

using namespace velmora::core;

namespace {

volatile double g_scale = 1.0;  // read at run time so the streaming loop cannot be folded away

// Seconds per call of `op` over one round of at least 40 ms.
double round_seconds(const std::function<void()>& op) {
    using clock = std::chrono::steady_clock;
    long calls = 0;
    const auto start = clock::now();
    double elapsed = 0.0;
    do {
        op();
        ++calls;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < 0.04);
    return elapsed / static_cast<double>(calls);
}

struct Timing {
    double seconds;  // best seconds per call of the measured operation
    double ratio;    // median over rounds of (operation / baseline) timed back to back
};

// Rounds of `baseline` and `op` in alternation, so that each ratio compares the two on the same
// machine state; the median ratio shrugs off rounds disturbed by other work on the machine.
Timing time_against(const std::function<void()>& op, const std::function<void()>& baseline) {
    constexpr int kRounds = 7;
    double best = 1e300;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        const double base = round_seconds(baseline);
        const double t = round_seconds(op);
        best = std::min(best, t);
        ratios.push_back(t / base);
    }
    std::sort(ratios.begin(), ratios.end());
    return {best, ratios[kRounds / 2]};
}

// The floor: one read and one write of every amplitude, in the widest registers the machine has.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void stream_scale(amplitude* state, std::size_t dim) {
    double* d = reinterpret_cast<double*>(state);
    const double c = g_scale;
    for (std::size_t i = 0; i < 2 * dim; ++i) d[i] *= c;
}

std::vector<amplitude> random_state(unsigned n, std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    std::vector<amplitude> state(state_dimension(n));
    double norm = 0.0;
    for (auto& a : state) {
        a = amplitude(normal(rng), normal(rng));
        norm += std::norm(a);
    }
    for (auto& a : state) a /= std::sqrt(norm);
    return state;
}

struct Gate {
    std::string name;
    std::vector<amplitude> matrix;
    unsigned arity;
};

// Rows made orthonormal (Gram-Schmidt), so that repeated application keeps the state's norm.
std::vector<amplitude> random_unitary(unsigned k, std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    const std::size_t size = std::size_t{1} << k;
    std::vector<amplitude> m(size * size);
    for (auto& e : m) e = amplitude(normal(rng), normal(rng));
    for (std::size_t r = 0; r < size; ++r) {
        for (std::size_t q = 0; q < r; ++q) {
            amplitude dot = 0.0;
            for (std::size_t c = 0; c < size; ++c) dot += std::conj(m[q * size + c]) * m[r * size + c];
            for (std::size_t c = 0; c < size; ++c) m[r * size + c] -= dot * m[q * size + c];
        }
        double norm = 0.0;
        for (std::size_t c = 0; c < size; ++c) norm += std::norm(m[r * size + c]);
        for (std::size_t c = 0; c < size; ++c) m[r * size + c] /= std::sqrt(norm);
    }
    return m;
}

// The gates of the per-gate table, with the matrices the gate library gives (angles arbitrary).
std::vector<Gate> gate_kinds(std::mt19937_64& rng) {
    const double h = 1.0 / std::sqrt(2.0), c = std::cos(0.35), s = std::sin(0.35);
    const amplitude i1(0.0, 1.0), is(0.0, -s), minus = std::exp(-0.35 * i1), plus = std::exp(0.35 * i1);
    const amplitude e1 = std::exp(0.4 * i1), e2 = std::exp(1.1 * i1);
    std::vector<amplitude> ccx(64, 0.0);
    for (int j = 0; j < 6; ++j) ccx[j * 8 + j] = 1.0;
    ccx[6 * 8 + 7] = ccx[7 * 8 + 6] = 1.0;
    return {
        {"H", {h, h, h, -h}, 1},
        {"X", {0, 1, 1, 0}, 1},
        {"RX", {c, is, is, c}, 1},
        {"RY", {c, -s, s, c}, 1},
        {"RZ", {minus, 0, 0, plus}, 1},
        {"U3", {c, -e1 * s, e2 * s, e1 * e2 * c}, 1},
        {"CX", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 2},
        {"CZ", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1}, 2},
        {"SWAP", {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1}, 2},
        {"RZZ", {minus, 0, 0, 0, 0, plus, 0, 0, 0, 0, plus, 0, 0, 0, 0, minus}, 2},
        {"RXX", {c, 0, 0, is, 0, c, is, 0, 0, is, c, 0, is, 0, 0, c}, 2},
        {"CRZ", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, minus, 0, 0, 0, 0, plus}, 2},
        {"CPhase", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, e1}, 2},
        {"U 2q", random_unitary(2, rng), 2},
        {"CCX", ccx, 3},
    };
}

// Per gate kind: 40 gates on random distinct targets, applied in turn; ns per amplitude per gate
// (best of a few rounds) on every kernel path, and the floor: one read-and-write pass. The rounds
// of the paths alternate, so that a machine shared with other work slows them alike.
void per_gate_table(std::mt19937_64& rng) {
    constexpr int kGates = 40;
    const std::vector<Gate> gates = gate_kinds(rng);
    std::vector<KernelPath> paths;
    for (KernelPath p : {KernelPath::sse2, KernelPath::avx2, KernelPath::avx512}) {
        if (kernel_path_available(p)) paths.push_back(p);
    }
    std::printf("Per gate kind, %d gates on random targets: ns per amplitude per gate (best of rounds)\n"
                "on each kernel path, and the widest path's ratio to one read-and-write pass (floor).\n\n",
                kGates);
    std::printf("%3s %-7s", "n", "gate");
    for (KernelPath p : paths) std::printf(" %8s", kernel_path_name(p));
    std::printf(" %8s %8s\n", "floor", "ratio");
    for (unsigned n : {20u, 24u}) {
        const int rounds = n <= 20 ? 15 : 5;
        // In mapped memory, as the simulator's states: on a cache line, offered huge pages.
        const std::vector<amplitude> values = random_state(n, rng);
        const std::size_t dim = values.size();
        MappedBytes memory(dim * sizeof(amplitude));
        const std::span<amplitude> state(static_cast<amplitude*>(memory.data()), dim);
        std::copy(values.begin(), values.end(), state.begin());
        for (const Gate& gate : gates) {
            const MatrixKind kind = classify_matrix(gate.matrix.data(), gate.arity);
            std::vector<std::vector<unsigned>> targets(kGates);
            for (auto& t : targets) {
                while (t.size() < gate.arity) {
                    const unsigned q = std::uniform_int_distribution<unsigned>(0, n - 1)(rng);
                    if (std::find(t.begin(), t.end(), q) == t.end()) t.push_back(q);
                }
            }
            // Seconds per gate on each path, and last per floor pass.
            std::vector<double> best(paths.size() + 1, 1e300);
            for (int round = 0; round < rounds; ++round) {
                for (std::size_t i = 0; i <= paths.size(); ++i) {
                    const auto start = std::chrono::steady_clock::now();
                    if (i == paths.size()) {
                        stream_scale(state.data(), dim);
                    } else {
                        set_kernel_path(paths[i]);
                        for (const auto& t : targets) apply_matrix(state.data(), n, t, gate.matrix.data(), kind);
                    }
                    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    best[i] = std::min(best[i], i == paths.size() ? seconds : seconds / kGates);
                }
            }
            reset_kernel_path();
            std::printf("%3u %-7s", n, gate.name.c_str());
            for (double b : best) std::printf(" %8.3f", b * 1e9 / static_cast<double>(dim));
            std::printf(" %8.2f\n", best[paths.size() - 1] / best.back());
            std::fflush(stdout);
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::mt19937_64 gate_rng(7);
    per_gate_table(gate_rng);
    if (argc > 1 && std::string_view(argv[1]) == "per-gate") return 0;

    const double h = 1.0 / std::sqrt(2.0);
    const amplitude i1(0.0, 1.0);
    const std::vector<Gate> gates = {
        {"H", {h, h, h, -h}, 1},
        {"RZ", {std::exp(-0.35 * i1), 0.0, 0.0, std::exp(0.35 * i1)}, 1},
        {"CX", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 2},
        {"CRY", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, std::cos(0.2), -std::sin(0.2), 0, 0, std::sin(0.2),
                 std::cos(0.2)},
         2},
    };
    std::mt19937_64 rng(2024);
    double worst_large = 0.0;

    std::printf("Gate kernels: ns per application, ns per amplitude, and the ratio to one streaming\n"
                "in-place pass over the state (target at n >= 20: ratio <= 1.5).\n\n");
    std::printf("ns/gate and ns/amp: best round; ratio: median of rounds timed back to back with the\n"
                "streaming pass; twin ratio: the same for apply_matrix_reference (n <= 20).\n\n");
    std::printf("%3s %-4s %-6s %-11s %14s %10s %8s %12s\n", "n", "gate", "where", "kind", "ns/gate",
                "ns/amp", "ratio", "twin ratio");
    for (unsigned n : {4u, 10u, 16u, 20u, 22u}) {
        std::vector<amplitude> state = random_state(n, rng);
        const std::size_t dim = state.size();
        const auto stream_op = [&] { stream_scale(state.data(), dim); };
        const double stream = time_against(stream_op, stream_op).seconds;
        std::printf("%3u %-4s %-6s %-11s %14.1f %10.3f %8.2f\n", n, "-", "-", "stream", stream * 1e9,
                    stream * 1e9 / static_cast<double>(dim), 1.0);
        for (const Gate& gate : gates) {
            struct Where {
                const char* name;
                std::vector<unsigned> targets;
            };
            const std::vector<Where> places =
                gate.arity == 1
                    ? std::vector<Where>{{"low", {n - 1}}, {"middle", {n / 2}}, {"high", {0}}}
                    : std::vector<Where>{{"low", {n - 2, n - 1}},
                                         {"middle", {n / 2, n / 2 - 1}},
                                         {"high", {0, 1}}};
            const MatrixKind kind = classify_matrix(gate.matrix.data(), gate.arity);
            for (const Where& where : places) {
                const Timing t = time_against(
                    [&] { apply_matrix(state.data(), n, where.targets, gate.matrix.data(), kind); },
                    stream_op);
                std::printf("%3u %-4s %-6s %-11s %14.1f %10.3f %8.2f", n, gate.name.c_str(),
                            where.name, matrix_kind_name(kind), t.seconds * 1e9,
                            t.seconds * 1e9 / static_cast<double>(dim), t.ratio);
                if (n >= 20) worst_large = std::max(worst_large, t.ratio);
                if (n <= 20) {
                    const Timing twin = time_against(
                        [&] {
                            apply_matrix_reference(state.data(), n, where.targets,
                                                   gate.matrix.data());
                        },
                        stream_op);
                    std::printf(" %12.2f", twin.ratio);
                }
                std::printf("\n");
            }
        }
        std::printf("\n");
    }

    std::printf("Worst gate ratio at n >= 20: %.2f (target 1.5)\n\n", worst_large);

    std::printf("Measurement steps: ns per call and the ratio to one streaming pass.\n\n");
    std::printf("%3s %-26s %14s %8s\n", "n", "step", "ns/call", "ratio");
    for (unsigned n : {12u, 20u}) {
        std::vector<amplitude> state = random_state(n, rng);
        const std::size_t dim = state.size();
        std::vector<double> probs(dim), cdf(dim);
        const auto stream_op = [&] { stream_scale(state.data(), dim); };
        const std::vector<unsigned> all = [&] {
            std::vector<unsigned> q(n);
            for (unsigned i = 0; i < n; ++i) q[i] = i;
            return q;
        }();
        measurement_probabilities(state.data(), n, probs.data());
        build_cdf(probs, cdf);
        const std::vector<amplitude> saved = state;
        std::vector<amplitude> work = state;
        std::size_t sink = 0;
        const std::vector<std::pair<const char*, std::function<void()>>> steps = {
            {"measurement_probabilities", [&] { measurement_probabilities(state.data(), n, probs.data()); }},
            {"check_probabilities", [&] { sink += static_cast<std::size_t>(check_probabilities(probs)); }},
            {"build_cdf", [&] { build_cdf(probs, cdf); }},
            {"sample_index", [&] { sink += sample_index(cdf, 0.6180339887); }},
            {"copy + collapse(1 qubit)",
             [&] {
                 work = saved;
                 collapse(work.data(), n, std::span<const unsigned>(all.data(), 1), 0);
             }},
            {"copy + collapse(all)", [&] {
                 work = saved;
                 collapse(work.data(), n, all, 5);
             }},
            {"copy (for scale)", [&] { work = saved; }},
        };
        for (const auto& [name, op] : steps) {
            const Timing t = time_against(op, stream_op);
            std::printf("%3u %-26s %14.1f %8.2f\n", n, name, t.seconds * 1e9, t.ratio);
        }
        if (sink == 1) std::printf("\n");
        std::printf("\n");
    }

    // The floor: one read-and-write pass over a large state, on one thread and on every thread.
    {
        constexpr unsigned n = 24;
        std::vector<amplitude> state = random_state(n, rng);
        const unsigned all = pass_threads();
        std::printf("Floor: one read-and-write pass over a 2^%u state (every amplitude scaled).\n\n", n);
        std::printf("%8s %14s %10s %10s\n", "threads", "ms/pass", "GB/s", "speedup");
        double one = 0.0;
        for (unsigned threads : {1u, all}) {
            set_pass_threads(threads);
            const auto pass = [&] {
                parallel_pieces(state.size(), 1, [&](std::uint64_t first, std::uint64_t last) {
                    stream_scale(state.data() + first, static_cast<std::size_t>(last - first));
                });
            };
            double best = 1e300;
            for (int round = 0; round < 7; ++round) best = std::min(best, round_seconds(pass));
            if (threads == 1) one = best;
            const double bytes = 2.0 * static_cast<double>(state.size() * sizeof(amplitude));
            std::printf("%8u %14.3f %10.1f %10.2f\n", threads, best * 1e3, bytes / best * 1e-9, one / best);
        }
        set_pass_threads(0);
    }
    return 0;
}
