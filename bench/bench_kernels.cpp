// Micro-benchmark of the state-vector kernels: ns per gate application and per amplitude, as a
// ratio against a plain streaming in-place loop over the same state (every amplitude scaled by a
// constant), which is what memory bandwidth allows. Also times the measurement steps.
//
// Build and run:
//   cmake -S . -B build/bench -DVELMORA_BENCH=ON && cmake --build build/bench --target bench_kernels
//   build/bench/bench_kernels
#include <chrono>
#include <cmath>
#include <algorithm>
#include <complex>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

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

}  // namespace

int main() {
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
