// Unit tests of the state-vector core: bit order, every gate kernel against the plain twin on
// random states, and the measurement steps against numbers numpy 2.4 produced for the same inputs.
// A standalone program: prints one line per failure and a closing "N passed, N failed" line, and
// exits non-zero when a test failed.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "core/parallel.h"
#include "core/statevector.h"

using namespace velmora::core;

namespace {

using harness::fail;
using harness::throws;

// ---------------------------------------------------------------------------------------------
// Helpers

using State = std::vector<amplitude>;
using Matrix = std::vector<amplitude>;

const double kH = 1.0 / std::sqrt(2.0);  // 0x1.6a09e667f3bccp-1, numpy's 1/np.sqrt(2)
const Matrix kHadamard = {kH, kH, kH, -kH};
const Matrix kS = {1.0, 0.0, 0.0, amplitude(0.0, 1.0)};
const Matrix kSdg = {1.0, 0.0, 0.0, amplitude(0.0, -1.0)};
const Matrix kX = {0.0, 1.0, 1.0, 0.0};
const Matrix kCX = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0};

State basis_state(unsigned n, std::uint64_t index) {
    State s(state_dimension(n));
    set_basis_state(s.data(), n, index);
    return s;
}

void apply(State& s, unsigned n, std::vector<unsigned> targets, const Matrix& m) {
    apply_matrix(s.data(), n, targets, m.data());
}

std::size_t index_of_one(const State& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == amplitude(1.0, 0.0)) return i;
    }
    return s.size();
}

// Equal as numbers (so +0 == -0). Where the compiler may fuse a product into its sum the kernels
// and the twin can round differently, so only there a few ulps are allowed.
bool same_values(const State& a, const State& b) {
#if defined(__x86_64__) || defined(_M_X64)
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].real() != b[i].real() || a[i].imag() != b[i].imag()) return false;
    }
    return true;
#else
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::abs(a[i] - b[i]) > 1e-14 * (1.0 + std::abs(b[i]))) return false;
    }
    return true;
#endif
}

double max_difference(const State& a, const State& b) {
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

std::mt19937_64& rng() {
    static std::mt19937_64 generator(20240611);
    return generator;
}

double normal() {
    static std::normal_distribution<double> distribution;
    return distribution(rng());
}

amplitude random_amplitude() { return {normal(), normal()}; }

// Which row of a diagonal or monomial family keeps a phase other than 1 (so the kind holds).
std::size_t random_row(std::size_t size) {
    return std::uniform_int_distribution<std::size_t>(0, size - 1)(rng());
}

amplitude random_phase() {
    const double angle = std::uniform_real_distribution<double>(0.1, 6.2)(rng());
    return {std::cos(angle), std::sin(angle)};
}

// A unit entry a third of the time, so that kernels that skip multiplications by 1 get mixed rows.
amplitude random_phase_or_one() {
    if (std::uniform_int_distribution<int>(0, 2)(rng()) == 0) return 1.0;
    return random_phase();
}

State random_state(unsigned n) {
    State s(state_dimension(n));
    for (auto& a : s) a = random_amplitude();
    return s;
}

// The kernel paths this machine has; each test that compares kernels runs them all.
std::vector<KernelPath> available_paths() {
    std::vector<KernelPath> paths;
    for (KernelPath p : {KernelPath::sse2, KernelPath::avx2, KernelPath::avx512}) {
        if (kernel_path_available(p)) paths.push_back(p);
    }
    return paths;
}

struct PathScope {
    explicit PathScope(KernelPath path) { set_kernel_path(path); }
    ~PathScope() { reset_kernel_path(); }
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;
};

std::string describe(unsigned n, const std::vector<unsigned>& targets, const char* family) {
    std::string text = std::string(family) + " n=" + std::to_string(n) + " targets=(";
    for (unsigned t : targets) text += std::to_string(t) + ",";
    return text + ")";
}

// ---------------------------------------------------------------------------------------------
// Bit order

TEST(qubit_zero_is_the_most_significant_bit) {
    State s = basis_state(2, 0);
    apply(s, 2, {0}, kX);
    CHECK(index_of_one(s) == 2);

    s = basis_state(2, 0);
    apply(s, 2, {1}, kX);
    CHECK(index_of_one(s) == 1);

    // The first target is the control of CX.
    s = basis_state(2, 0);
    apply(s, 2, {0}, kX);
    apply(s, 2, {0, 1}, kCX);
    CHECK(index_of_one(s) == 3);

    s = basis_state(2, 0);
    apply(s, 2, {0}, kX);
    apply(s, 2, {1, 0}, kCX);
    CHECK(index_of_one(s) == 2);

    // X (x) I on targets (2, 0): targets[0] = qubit 2 is the most significant matrix bit.
    const Matrix x_on_first = {0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0};
    s = basis_state(3, 0);
    apply(s, 3, {2, 0}, x_on_first);
    CHECK(index_of_one(s) == 1);

    CHECK(qubit_value(2, 2, 0) == 1);
    CHECK(qubit_value(2, 2, 1) == 0);
    CHECK(qubit_value(5, 3, 2) == 1);
}

TEST(no_targets_scales_the_state) {
    State s = random_state(3);
    const State before = s;
    const Matrix phase = {amplitude(0.0, 1.0)};
    apply_matrix(s.data(), 3, {}, phase.data());
    for (std::size_t i = 0; i < s.size(); ++i) CHECK(s[i] == amplitude(-before[i].imag(), before[i].real()));
}

TEST(dense_gate_agrees_with_numpy_tensordot) {
    // numpy: tensordot of a 4x4 matrix with a 3-qubit state on targets (2, 0), then moveaxis.
    State s(8);
    for (int i = 0; i < 8; ++i) s[i] = amplitude(((i * 3) % 7 - 3) / 4.0, ((i * 5) % 9 - 4) / 5.0);
    Matrix m(16);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) m[r * 4 + c] = amplitude((r * 4 + c) % 5 - 2, (r * 3 + c * 2) % 7 - 3) / 8.0;
    }
    const State expected = {
        {-0x1.1333333333334p-1, 0x1.6cccccccccccdp-2}, {0x1.2666666666668p-3, -0x1.b666666666666p-1},
        {-0x1.d333333333334p-1, -0x1.6666666666666p-2}, {0x1.2666666666666p-2, -0x1.2cccccccccccep-2},
        {-0x1.ffffffffffffep-5, 0x1.fffffffffffffp-5}, {0x1.b333333333333p-3, 0x1.0cccccccccccdp-3},
        {0x1.d333333333334p-2, 0x1.999999999999ap-4}, {0x1.4000000000000p-3, -0x1.8000000000000p-4},
    };
    apply(s, 3, {2, 0}, m);
    CHECK_MSG(max_difference(s, expected) < 4e-16, "differs from numpy by more than a few ulps");
}

// ---------------------------------------------------------------------------------------------
// Kernels

TEST(classify_matrix_names_the_structure) {
    const amplitude i(0.0, 1.0);
    const double c = std::cos(0.3), sn = std::sin(0.3);
    struct Case {
        const char* gate;
        Matrix m;
        unsigned k;
        MatrixKind kind;
    };
    const std::vector<Case> cases = {
        {"I", {1, 0, 0, 1}, 1, MatrixKind::identity},
        {"H", kHadamard, 1, MatrixKind::dense},
        {"X", kX, 1, MatrixKind::permutation},
        {"Y", {0, -i, i, 0}, 1, MatrixKind::monomial},
        {"Z", {1, 0, 0, -1}, 1, MatrixKind::diagonal},
        {"S", kS, 1, MatrixKind::diagonal},
        {"RZ", {std::exp(-0.2 * i), 0, 0, std::exp(0.2 * i)}, 1, MatrixKind::diagonal},
        {"zero", {0, 0, 0, 0}, 1, MatrixKind::diagonal},
        {"CX", kCX, 2, MatrixKind::permutation},
        {"CZ", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1}, 2, MatrixKind::diagonal},
        {"SWAP", {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1}, 2, MatrixKind::permutation},
        {"CY", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, -i, 0, 0, i, 0}, 2, MatrixKind::monomial},
        {"CRX", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, c, -i * sn, 0, 0, -i * sn, c}, 2, MatrixKind::controlled},
        // The same gate with the control as the second target.
        {"CRX reversed", {1, 0, 0, 0, 0, c, 0, -i * sn, 0, 0, 1, 0, 0, -i * sn, 0, c}, 2,
         MatrixKind::controlled},
        {"RXX", {c, 0, 0, -i * sn, 0, c, -i * sn, 0, 0, -i * sn, c, 0, -i * sn, 0, 0, c}, 2,
         MatrixKind::dense},
        {"half controlled", {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, c, sn, 0, 0, sn, c}, 2, MatrixKind::dense},
        {"CCX", {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0,
                 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0,
                 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0},
         3, MatrixKind::permutation},
        {"repeated column", {0, 1, 0, 1}, 1, MatrixKind::dense},
        {"scalar", {2.0}, 0, MatrixKind::diagonal},
    };
    for (const Case& test : cases) {
        const MatrixKind kind = classify_matrix(test.m.data(), test.k);
        CHECK_MSG(kind == test.kind, std::string(test.gate) + " classified as " + matrix_kind_name(kind));
    }
}

// Random matrices of each structure, with some entries exactly 1 so the skipping is exercised.
struct Family {
    const char* name;
    unsigned min_k;
    std::function<Matrix(unsigned k)> make;
};

// The local indices paired at random, for matrices made of 2x2 blocks.
std::vector<std::pair<std::size_t, std::size_t>> random_matching(std::size_t size) {
    std::vector<std::size_t> order(size);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng());
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t i = 0; i + 1 < size; i += 2) pairs.emplace_back(order[i], order[i + 1]);
    return pairs;
}

// 2x2 blocks on a random matching: entries from `diagonal` and `off` (RX, RXX, RYY and their kin
// have a real diagonal and an imaginary off-diagonal).
Matrix blocks(unsigned k, const std::function<amplitude()>& diagonal, const std::function<amplitude()>& off) {
    const std::size_t size = std::size_t{1} << k;
    Matrix m(size * size);
    for (const auto& [u, v] : random_matching(size)) {
        m[u * size + u] = diagonal();
        m[u * size + v] = off();
        m[v * size + u] = off();
        m[v * size + v] = diagonal();
    }
    return m;
}

amplitude imaginary() { return {0.0, normal()}; }
amplitude real() { return normal(); }

// Never the identity, so that the family keeps its kind.
std::vector<std::size_t> random_permutation(std::size_t size) {
    std::vector<std::size_t> p(size);
    std::iota(p.begin(), p.end(), 0);
    std::shuffle(p.begin(), p.end(), rng());
    if (std::is_sorted(p.begin(), p.end())) std::rotate(p.begin(), p.begin() + 1, p.end());
    return p;
}

const std::vector<Family>& families() {
    static const std::vector<Family> all = {
        {"dense", 0,
         [](unsigned k) {
             Matrix m(std::size_t{1} << (2 * k));
             for (auto& e : m) e = random_amplitude();
             return m;
         }},
        {"real dense", 0,
         [](unsigned k) {
             Matrix m(std::size_t{1} << (2 * k));
             for (auto& e : m) e = normal();
             return m;
         }},
        {"diagonal", 0,
         [](unsigned k) {
             const std::size_t size = std::size_t{1} << k;
             Matrix m(size * size);
             for (std::size_t j = 0; j < size; ++j) m[j * size + j] = random_phase_or_one();
             const std::size_t j = random_row(size);
             m[j * size + j] = random_phase();
             return m;
         }},
        {"permutation", 1,
         [](unsigned k) {
             const std::size_t size = std::size_t{1} << k;
             const auto p = random_permutation(size);
             Matrix m(size * size);
             for (std::size_t r = 0; r < size; ++r) m[r * size + p[r]] = 1.0;
             return m;
         }},
        {"monomial", 1,
         [](unsigned k) {
             const std::size_t size = std::size_t{1} << k;
             const auto p = random_permutation(size);
             Matrix m(size * size);
             for (std::size_t r = 0; r < size; ++r) m[r * size + p[r]] = random_phase_or_one();
             const std::size_t r = random_row(size);
             m[r * size + p[r]] = random_phase();
             return m;
         }},
        {"controlled", 2,
         [](unsigned k) {
             const std::size_t size = std::size_t{1} << k;
             Matrix m(size * size);
             for (std::size_t j = 0; j < size; ++j) m[j * size + j] = 1.0;
             const std::size_t bit = std::size_t{1} << std::uniform_int_distribution<unsigned>(0, k - 1)(rng());
             const std::size_t r0 = (size - 1) & ~bit, r1 = size - 1;
             for (std::size_t r : {r0, r1}) {
                 for (std::size_t c : {r0, r1}) m[r * size + c] = random_amplitude();
             }
             return m;
         }},
        {"identity", 0,
         [](unsigned k) {
             const std::size_t size = std::size_t{1} << k;
             Matrix m(size * size);
             for (std::size_t j = 0; j < size; ++j) m[j * size + j] = 1.0;
             return m;
         }},
        {"imaginary diagonal", 0,
         [](unsigned k) {
             const std::size_t size = std::size_t{1} << k;
             Matrix m(size * size);
             for (std::size_t j = 0; j < size; ++j) {
                 m[j * size + j] = std::uniform_int_distribution<int>(0, 2)(rng()) == 0 ? 1.0 : imaginary();
             }
             const std::size_t j = random_row(size);
             m[j * size + j] = imaginary();
             return m;
         }},
        {"complex blocks", 1, [](unsigned k) { return blocks(k, random_amplitude, random_amplitude); }},
        {"rotation blocks", 1, [](unsigned k) { return blocks(k, real, imaginary); }},
        {"real blocks", 1, [](unsigned k) { return blocks(k, real, real); }},
        {"imaginary swaps", 1, [](unsigned k) { return blocks(k, [] { return amplitude(0.0); }, imaginary); }},
        {"real swaps", 1, [](unsigned k) { return blocks(k, [] { return amplitude(0.0); }, real); }},
        {"blocks and a phase", 2,
         [](unsigned k) {
             // One block's entries on the diagonal only: pairs and a scale, which take the dense path.
             const std::size_t size = std::size_t{1} << k;
             Matrix m = blocks(k, random_amplitude, random_amplitude);
             for (std::size_t j = 0; j < size; ++j) {
                 if (j == 0) continue;
                 if (m[j] != 0.0) {
                     m[j] = 0.0;
                     m[j * size] = 0.0;
                     break;
                 }
             }
             return m;
         }},
    };
    return all;
}

std::vector<std::vector<unsigned>> target_orders(unsigned n, unsigned k) {
    std::vector<std::vector<unsigned>> all;
    std::vector<unsigned> current;
    std::function<void()> extend = [&] {
        if (current.size() == k) {
            all.push_back(current);
            return;
        }
        for (unsigned q = 0; q < n; ++q) {
            if (std::find(current.begin(), current.end(), q) != current.end()) continue;
            current.push_back(q);
            extend();
            current.pop_back();
        }
    };
    extend();
    const std::size_t cap = k <= 2 ? all.size() : 60;
    if (all.size() > cap) {
        std::shuffle(all.begin(), all.end(), rng());
        all.resize(cap);
    }
    return all;
}

// Applies the family's matrix with every kernel path, as classified and as dense, and compares
// each result with the twin's.
void check_against_twin(unsigned n, const std::vector<unsigned>& targets, const Family& family) {
    const unsigned k = static_cast<unsigned>(targets.size());
    const Matrix m = family.make(k);
    const State start = random_state(n);
    State twin = start;
    apply_matrix_reference(twin.data(), n, targets, m.data());
    for (KernelPath path : available_paths()) {
        const PathScope scope(path);
        const std::string where = describe(n, targets, family.name) + " on " + kernel_path_name(path);
        State fast = start;
        apply_matrix(fast.data(), n, targets, m.data());
        CHECK_MSG(same_values(fast, twin), where + " kind " + matrix_kind_name(classify_matrix(m.data(), k)));
        State dense = start;
        apply_matrix(dense.data(), n, targets, m.data(), MatrixKind::dense);
        CHECK_MSG(same_values(dense, twin), where + " as dense");
    }
}

TEST(every_kernel_equals_the_reference_twin) {
    // Every target order for one and two targets, including the lowest bit positions, where a
    // wide register holds both amplitudes of a pair.
    int compared = 0;
    for (unsigned n = 1; n <= 10; ++n) {
        for (unsigned k = 0; k <= std::min(n, 4u); ++k) {
            for (const auto& targets : target_orders(n, k)) {
                for (const Family& family : families()) {
                    if (k < family.min_k) continue;
                    check_against_twin(n, targets, family);
                    ++compared;
                }
            }
        }
    }
    CHECK(compared > 5000);
}

TEST(wide_gates_and_long_runs_equal_the_twin) {
    // Five to seven targets (the wider paths hand seven to the baseline kernels, and five with a
    // target inside a register), and runs longer than a segment of the walk.
    for (unsigned k = 5; k <= 7; ++k) {
        const unsigned n = k + 2;
        std::vector<std::vector<unsigned>> orders = {{}, {}};
        for (unsigned t = 0; t < k; ++t) {
            orders[0].push_back(t);          // the high qubits, in order
            orders[1].push_back(n - 1 - t);  // the lowest positions first
        }
        orders.push_back(target_orders(n, k).front());
        for (const auto& targets : orders) {
            for (const Family& family : families()) {
                if (k >= family.min_k) check_against_twin(n, targets, family);
            }
        }
    }
    const unsigned n = 15;
    const std::vector<std::vector<unsigned>> long_runs = {{0}, {1}, {0, 1}, {2, 0}, {0, 14}, {13, 1}, {1, 0, 14}, {0, 2, 7}};
    for (const auto& targets : long_runs) {
        for (const Family& family : families()) {
            if (targets.size() >= family.min_k) check_against_twin(n, targets, family);
        }
    }
}

// The bits of two states, signs of zeros included.
bool same_bits(const State& a, const State& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(amplitude)) == 0;
}

TEST(a_sequence_gives_the_bits_of_its_gates_in_turn) {
    // Runs of gates on the low qubits, diagonals anywhere and permutations controlled from above
    // go block by block; everything else one gate at a time. Every amplitude must meet the same operations in the same order, on
    // every path and thread count, signs of zeros included (the start state has signed zeros, and
    // a diagonal whose entries mix real and imaginary ones is real on some blocks).
    struct Step {
        Matrix m;
        std::vector<unsigned> targets;
        MatrixKind kind;
    };
    const Matrix mixed = {1.0, 0.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, 0.0, amplitude(0.0, 1.0), 0.0, 0.0, 0.0, 0.0, 1.0};
    const Matrix cx = {1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 0.0};
    for (unsigned n : {kBlockQubits + 1, kBlockQubits + 3}) {
        auto target = [n](bool low) {
            const unsigned high_count = n - kBlockQubits;
            return low ? high_count + static_cast<unsigned>(random_row(kBlockQubits))
                       : static_cast<unsigned>(random_row(high_count));
        };
        // First, while the start state's zeros are there.
        std::vector<Step> steps = {{mixed, {0, n - 1}, MatrixKind::diagonal}, {mixed, {n - 2, 1}, MatrixKind::diagonal}};
        for (int i = 0; i < 48; ++i) {
            const Family& family = families()[random_row(families().size())];
            const unsigned k = std::max(family.min_k, 1u + static_cast<unsigned>(random_row(2)));
            if (k > 2) continue;
            std::vector<unsigned> targets;
            while (targets.size() < k) {
                const unsigned t = target(random_row(4) != 0);
                if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
            }
            Matrix m = family.make(k);
            steps.push_back({m, targets, classify_matrix(m.data(), k)});
            if (i % 7 == 0) steps.push_back({mixed, {target(false), target(true)}, MatrixKind::diagonal});
            if (i % 11 == 0) steps.push_back({mixed, {target(true), target(false)}, MatrixKind::dense});
            if (i % 13 == 0) steps.push_back({Matrix{1.0, 0.0, 0.0, 1.0}, {target(false)}, MatrixKind::identity});
            if (i % 5 == 0) steps.push_back({cx, {target(false), target(true)}, MatrixKind::permutation});  // from above
            if (i % 9 == 0) steps.push_back({cx, {target(true), target(false)}, MatrixKind::permutation});  // onto above
        }
        const Matrix three = families()[0].make(3);
        steps.insert(steps.begin() + 20, Step{three, {n - 1, 0, n - 2}, MatrixKind::dense});
        State start = random_state(n);
        for (std::size_t i = 0; i < start.size(); i += 7) start[i] = amplitude(i % 2 ? -0.0 : 0.0, i % 3 ? -0.0 : 0.0);
        State expected = start;
        for (const Step& step : steps) apply_matrix(expected.data(), n, step.targets, step.m.data(), step.kind);
        std::vector<GateStep> sequence;
        for (const Step& step : steps) sequence.push_back({step.m.data(), step.targets, step.kind});
        for (KernelPath path : available_paths()) {
            const PathScope scope(path);
            State in_turn = start;
            for (const Step& step : steps) apply_matrix(in_turn.data(), n, step.targets, step.m.data(), step.kind);
            for (unsigned threads : {1u, 2u, 3u, 8u}) {
                set_pass_threads(threads);
                State together = start;
                apply_matrices(together.data(), n, sequence);
                set_pass_threads(0);
                CHECK_MSG(same_bits(together, in_turn), "n = " + std::to_string(n) + " on " + kernel_path_name(path) +
                                                            ", " + std::to_string(threads) + " threads");
            }
            CHECK_MSG(same_values(in_turn, expected), std::string("paths differ on ") + kernel_path_name(path));
        }
        // A step that apply_matrix refuses throws at its turn, after the steps before it.
        std::vector<GateStep> refused(sequence.begin(), sequence.begin() + 5);
        const unsigned repeated[] = {n - 1, n - 1};
        refused.push_back({mixed.data(), repeated, MatrixKind::diagonal});
        refused.insert(refused.end(), sequence.begin() + 5, sequence.end());
        State partly = start, first_five = start;
        for (std::size_t i = 0; i < 5; ++i) apply_matrix(first_five.data(), n, steps[i].targets, steps[i].m.data(), steps[i].kind);
        bool threw = false;
        try {
            apply_matrices(partly.data(), n, refused);
        } catch (const std::invalid_argument&) {
            threw = true;
        }
        CHECK(threw);
        CHECK(same_bits(partly, first_five));
    }
}

TEST(the_kernel_path_can_be_forced) {
    CHECK(kernel_path_available(KernelPath::sse2));
    const KernelPath loaded = kernel_path();
    for (KernelPath path : {KernelPath::sse2, KernelPath::avx2, KernelPath::avx512}) {
        const KernelPath chosen = set_kernel_path(path);
        CHECK(kernel_path() == chosen);
        CHECK(kernel_path_available(chosen));
        CHECK(chosen == path || !kernel_path_available(path));
        CHECK(static_cast<int>(chosen) <= static_cast<int>(path));
    }
    reset_kernel_path();
    CHECK(kernel_path() == loaded);
    CHECK(std::string(kernel_path_name(KernelPath::avx512)) == "avx512");
}

TEST(structured_families_get_their_fast_kind) {
    // Guards the test above against comparing only the dense path.
    for (unsigned k = 1; k <= 4; ++k) {
        for (const Family& family : families()) {
            if (k < family.min_k) continue;
            const Matrix m = family.make(k);
            const std::string name = family.name;
            const MatrixKind kind = classify_matrix(m.data(), k);
            const MatrixKind expected = name == "diagonal" || name == "imaginary diagonal" ? MatrixKind::diagonal
                                        : name == "identity"                              ? MatrixKind::identity
                                        : name == "permutation"                           ? MatrixKind::permutation
                                        : name == "monomial" || name == "imaginary swaps" || name == "real swaps"
                                            ? MatrixKind::monomial
                                        : name == "controlled" ? MatrixKind::controlled
                                                               : MatrixKind::dense;
            CHECK_MSG(kind == expected, name + " k=" + std::to_string(k) + " got " + matrix_kind_name(kind));
        }
    }
}

TEST(bad_targets_are_refused_before_touching_the_state) {
    const std::vector<unsigned> out_of_range = {3}, repeated = {1, 1}, fine = {2, 0};
    CHECK(check_targets(3, out_of_range) == TargetError::out_of_range);
    CHECK(check_targets(3, repeated) == TargetError::repeated);
    CHECK(check_targets(3, fine) == TargetError::none);
    for (const auto& targets : {out_of_range, repeated}) {
        State s = random_state(3);
        const State before = s;
        const Matrix& m = targets.size() == 1 ? kX : kCX;
        bool threw = false;
        try {
            apply_matrix(s.data(), 3, targets, m.data());
        } catch (const std::invalid_argument&) {
            threw = true;
        }
        CHECK(threw);
        CHECK(s == before);
        threw = false;
        try {
            apply_matrix_reference(s.data(), 3, targets, m.data());
        } catch (const std::invalid_argument&) {
            threw = true;
        }
        CHECK(threw);
    }
}

// ---------------------------------------------------------------------------------------------
// Measurement

TEST(eigenstates_of_the_measured_basis_give_outcome_zero) {
    // H|0> measured in X, and S H|0> measured in Y: probability exactly 1 for outcome 0.
    State plus = basis_state(1, 0);
    apply(plus, 1, {0}, kHadamard);
    State plus_i = plus;
    apply(plus_i, 1, {0}, kS);
    // Into X: H; into Y: Sdg then H.
    apply(plus, 1, {0}, kHadamard);
    apply(plus_i, 1, {0}, kSdg);
    apply(plus_i, 1, {0}, kHadamard);
    for (const State* state : {&plus, &plus_i}) {
        double probs[2];
        measurement_probabilities(state->data(), 1, probs);
        CHECK(probs[0] == 1.0 && probs[1] == 0.0);
    }
}

TEST(probabilities_repeat_numpy_bit_for_bit) {
    // numpy: p = np.abs(state) ** 2; p / p.sum(). Here |a|^2 differs from re^2 + im^2 in 8 entries
    // and the pairwise sum from a running sum.
    State s(16);
    for (int i = 0; i < 16; ++i) s[i] = amplitude(((i * 7) % 11 - 5) / 3.0, ((i * 5) % 13 - 6) / 7.0);
    const double expected[16] = {
        0x1.3126b5d47697fp-3, 0x1.4313fed168e6dp-6, 0x1.0beb1e3d44429p-5, 0x1.0db100e2f152fp-3,
        0x1.6da13e59a26cep-8, 0x1.2d688204eccafp-4, 0x1.4313fed168e6dp-4, 0x1.fe9efa62b248bp-8,
        0x1.8d8b2dffcd918p-4, 0x1.5b8186d880718p-5, 0x1.afd24bd834cbbp-6, 0x1.0147ce5b35e11p-3,
        0x1.6da13e59a26cep-6, 0x1.99c1f2035956ep-5, 0x1.e631725b9abe4p-4, 0x1.302a8d3f88399p-6,
    };
    double probs[16];
    measurement_probabilities(s.data(), 4, probs);
    for (int i = 0; i < 16; ++i) CHECK_MSG(probs[i] == expected[i], "probability " + std::to_string(i));

    // A zero state gives NaN everywhere (0/0), which the checks then report.
    const State zero(4);
    double zero_probs[4];
    measurement_probabilities(zero.data(), 2, zero_probs);
    CHECK(std::isnan(zero_probs[0]) && std::isnan(zero_probs[3]));
    CHECK(check_probabilities(std::span<const double>(zero_probs, 4)) == ProbabilityError::contains_nan);

    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    CHECK(magnitude({3.0, 4.0}) == 5.0);
    CHECK(magnitude({-0.0, 0.0}) == 0.0);
    CHECK(magnitude({inf, nan}) == inf);
    CHECK(magnitude({nan, -inf}) == inf);
    CHECK(std::isnan(magnitude({nan, 1.0})));
    CHECK(magnitude({1e-320, 0.0}) == 1e-320);
}

TEST(pairwise_sum_matches_numpy) {
    // x[i] = (i % 13) * 0.1 + 1 / (i + 1); numpy's x.sum(). From 300 entries on, the pairwise
    // order gives another result than a running sum.
    const std::pair<std::size_t, double> cases[] = {
        {7, 0x1.2c57c57c57c58p+2},
        {100, 0x1.fb1959624bbe3p+5},
        {300, 0x1.735d861ec017fp+7},
        {1000, 0x1.2f71571bf1d00p+9},
    };
    for (const auto& [count, expected] : cases) {
        std::vector<double> x(count);
        for (std::size_t i = 0; i < count; ++i) x[i] = static_cast<double>(i % 13) * 0.1 + 1.0 / static_cast<double>(i + 1);
        CHECK_MSG(pairwise_sum(x.data(), count) == expected, "count " + std::to_string(count));
    }
    // y[i] = 1 / (3i + 1), times 1e8 where i % 8 == 5: tells the order in which the eight partial
    // sums of a block are combined.
    std::vector<double> y(1000);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = 1.0 / static_cast<double>(3 * i + 1) * (i % 8 == 5 ? 1e8 : 1.0);
    CHECK(pairwise_sum(y.data(), y.size()) == 0x1.86df3754db74fp+24);
    CHECK(pairwise_sum(nullptr, 0) == 0.0);
}

TEST(probability_checks_repeat_numpy) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const double atol = 0x1p-26;
    struct Case {
        std::vector<double> p;
        ProbabilityError error;
    };
    // Outcomes numpy 2.4's Generator.choice gave for these p.
    const std::vector<Case> cases = {
        {{nan, 1.0}, ProbabilityError::contains_nan},
        {{0.5, nan, -1.0}, ProbabilityError::contains_nan},  // NaN is checked before the sign
        {{-0.5, 1.5}, ProbabilityError::negative},
        {{-inf, 1.0}, ProbabilityError::negative},
        {{0.5, -0.1, 0.6}, ProbabilityError::negative},
        {{0.5, 0.6}, ProbabilityError::not_normalised},
        {{inf, 0.0}, ProbabilityError::not_normalised},     // compensated sum stays inf
        {{1.0, inf, 0.0}, ProbabilityError::contains_nan},  // ... but turns NaN when more follow
        {{inf, -inf}, ProbabilityError::contains_nan},
        {{0.0, 0.0}, ProbabilityError::not_normalised},
        {{-0.0, 1.0}, ProbabilityError::none},
        {{1.0 + 1e-8, 0.0}, ProbabilityError::none},
        {{1.0 + 2e-8, 0.0}, ProbabilityError::not_normalised},
        {{0.5, 0.5 + atol}, ProbabilityError::none},  // exactly on the tolerance
        {{0.5, 0.5 + atol + 0x1p-53}, ProbabilityError::none},  // the sum rounds to 1 + atol
        {{0.5, 0.5 + atol + 0x1p-52}, ProbabilityError::not_normalised},
        {{0.5, 0.5 - atol}, ProbabilityError::none},
        {{0.5, 0.5 - atol - 0x1p-53}, ProbabilityError::not_normalised},
        {{}, ProbabilityError::not_normalised},
    };
    for (const Case& test : cases) {
        const ProbabilityError e = check_probabilities(test.p);
        std::string values;
        for (double v : test.p) values += std::to_string(v) + " ";
        CHECK_MSG(e == test.error, "p = " + values + "gave " + probability_error_message(e));
    }
    CHECK(std::string(probability_error_message(ProbabilityError::contains_nan)) == "Probabilities contain NaN");
    CHECK(std::string(probability_error_message(ProbabilityError::negative)) == "Probabilities are not non-negative");
    CHECK(std::string(probability_error_message(ProbabilityError::not_normalised)) ==
          "Probabilities do not sum to 1. See Notes section of docstring for more information.");
    CHECK(std::string(probability_error_message(ProbabilityError::none)).empty());

    // Long vectors whose sum sits at the tolerance edges: the quick decision must agree with
    // numpy's compensated sum.
    auto numpy_rule = [&](const std::vector<double>& p) {
        double sum = p[0], c = 0.0;
        for (std::size_t i = 1; i < p.size(); ++i) {
            const double y = p[i] - c, t = sum + y;
            c = (t - sum) - y;
            sum = t;
        }
        return std::fabs(sum - 1.0) > atol ? ProbabilityError::not_normalised : ProbabilityError::none;
    };
    for (int trial = 0; trial < 400; ++trial) {
        std::vector<double> p(1000 + trial);
        double total = 0.0;
        for (double& v : p) total += (v = std::fabs(normal()));
        const double target = 1.0 + (trial % 2 ? atol : -atol) * (1.0 + (trial % 7 - 3) * 1e-13);
        for (double& v : p) v *= target / total;
        CHECK(check_probabilities(p) == numpy_rule(p));
    }
}

TEST(sampling_repeats_numpy_choice) {
    // p from a 5-qubit state; u = default_rng(seed).random(), index = default_rng(seed).choice(32, p=p).
    State s(32);
    for (int i = 0; i < 32; ++i) s[i] = amplitude(i % 5 - 2, (i % 3) * 0.5);
    std::vector<double> probs(32), cdf(32);
    measurement_probabilities(s.data(), 5, probs.data());
    CHECK(check_probabilities(probs) == ProbabilityError::none);
    build_cdf(probs, cdf);
    CHECK(cdf.back() == 1.0);
    const std::pair<double, std::size_t> draws[] = {
        {0x1.461fd79fb3850p-1, 20}, {0x1.060d7be6f245cp-1, 15}, {0x1.0be40d2359ad6p-2, 9},
        {0x1.5ed1a93cfbec0p-4, 3},  {0x1.e2d83ff773f04p-1, 30}, {0x1.9c2957dd5771cp-1, 25},
        {0x1.138a4722e3dd0p-1, 17}, {0x1.400c8353e3ca9p-1, 20},
    };
    for (const auto& [u, index] : draws) CHECK_MSG(sample_index(cdf, u) == index, "u = " + std::to_string(u));

    // The cdf may be built in place.
    std::vector<double> in_place = probs;
    build_cdf(in_place, in_place);
    CHECK(in_place == cdf);

    // Outcomes of probability 0 are never drawn, at u = 0, on a cdf step, or just below 1.
    const std::vector<double> p = {0.0, 0.5, 0.0, 0.5, 0.0};
    std::vector<double> steps(5);
    build_cdf(p, steps);
    CHECK(sample_index(steps, 0.0) == 1);
    CHECK(sample_index(steps, 0.25) == 1);
    CHECK(sample_index(steps, 0.5) == 3);
    CHECK(sample_index(steps, std::nextafter(1.0, 0.0)) == 3);
}

TEST(a_streamed_draw_equals_the_search_over_the_cdf) {
    // The running sums of blocks stand in for the cdf: every u, including the cdf's own entries and
    // their neighbours (where a step is taken or not), draws the same index; refusals are the same.
    // So does a draw that looks up where to search in an index over the running sums, of any size,
    // on states whose running sums tie (outcomes of probability 0, whole blocks of them), fall on
    // the index's own grid (equal probabilities) or crowd into one entry of it (one outcome
    // holding nearly all the probability).
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<std::pair<unsigned, State>> states;
    for (unsigned n : {1u, 3u, 11u, 14u}) {
        State s = random_state(n);
        // Some zero amplitudes: outcomes of probability 0 are never drawn.
        for (std::size_t i = 0; i < s.size(); i += 5) s[i] = 0.0;
        states.emplace_back(n, s);
    }
    State equal(1 << 10, amplitude(1.0, 0.0));
    State zero_blocks(1 << 10, 0.0);
    for (std::size_t i = 0; i < zero_blocks.size(); ++i)
        if ((i / 64) % 3 == 1 || i % 7 == 0) zero_blocks[i] = amplitude(1.0 + (i % 5) * 0.25, 0.5);
    State peaked(1 << 12, amplitude(1e-9, 0.0));
    peaked[1234] = 1.0;
    for (std::size_t i = 2048; i < 2048 + 512; ++i) peaked[i] = 0.0;
    states.emplace_back(10, equal);
    states.emplace_back(10, zero_blocks);
    states.emplace_back(12, peaked);
    for (const auto& [n, s] : states) {
        std::vector<double> cdf(s.size());
        measurement_probabilities(s.data(), n, cdf.data());
        CHECK(check_probabilities(cdf) == ProbabilityError::none);
        build_cdf(cdf, cdf);
        std::vector<double> us;
        for (int k = 0; k < 200; ++k) us.push_back(uniform(gen));
        for (std::size_t i = 0; i + 1 < cdf.size(); i += 1 + cdf.size() / 64) {
            us.push_back(cdf[i]);
            us.push_back(std::nextafter(cdf[i], 0.0));
            us.push_back(std::nextafter(cdf[i], 1.0));
        }
        us.push_back(0.0);
        us.push_back(std::nextafter(1.0, 0.0));
        for (int j = 0; j <= 64; ++j) {  // the grid of an index of 2^6 entries, and its neighbours
            const double t = j / 64.0;
            if (t < 1.0) us.push_back(t);
            if (t > 0.0) us.push_back(std::nextafter(t, 0.0));
        }
        for (int j = 1; j < 4096; j += 37) {  // points of the grid of an index of 2^12 entries
            us.push_back(j / 4096.0);
            us.push_back(std::nextafter(j / 4096.0, 0.0));
        }
        for (unsigned block : {2u, 4u, StreamedDraw::kFineBlockLog2, StreamedDraw::coarse_block_log2(n)}) {
            StreamedDraw draw;
            CHECK(draw.prepare(s.data(), n, block) == ProbabilityError::none);
            for (double u : us)
                CHECK_MSG(draw.sample(u) == sample_index(cdf, u),
                          "n = " + std::to_string(n) + ", block 2^" + std::to_string(block) + ", u = " + std::to_string(u));
            // With the squared magnitudes kept, and then the cdf in their place.
            std::vector<double> marks(StreamedDraw::bytes(n, block) / sizeof(double)), kept(s.size());
            for (bool with_cdf : {false, true}) {
                for (int table_log2 : {-1, 0, 1, 6, 10, 12}) {  // -1: no index
                    std::vector<std::uint64_t> table((std::size_t{1} << std::max(table_log2, 0)) + 1);
                    StreamedDraw indexed;
                    CHECK(indexed.prepare(s.data(), n, block, marks.data(), kept.data()) == ProbabilityError::none);
                    if (table_log2 >= 0) indexed.index(table.data(), static_cast<unsigned>(table_log2));
                    // The cdf indexed in place of the blocks, from the same table.
                    if (with_cdf && table_log2 >= 0) indexed.keep_cdf(table.data(), static_cast<unsigned>(table_log2));
                    else if (with_cdf) indexed.keep_cdf();
                    for (double u : us)
                        CHECK_MSG(indexed.sample(u) == sample_index(cdf, u),
                                  "n = " + std::to_string(n) + ", block 2^" + std::to_string(block) + ", index 2^" +
                                      std::to_string(table_log2) + (with_cdf ? ", cdf" : "") + ", u = " + std::to_string(u));
                }
            }
        }
        std::vector<double> squares(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) squares[i] = magnitude(s[i]) * magnitude(s[i]);
        CHECK(squared_norm(s.data(), n) == pairwise_sum(squares.data(), squares.size()));
    }
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<State> refused = {State(8, 0.0), State{1.0, inf, 0.0, 0.0}, State{1.0, std::nan(""), 0.0, 0.0},
                                        State{amplitude(0.0, 1e-300), 0.0}, State{1e300, 1e300, 1e300, 1e300}};
    for (const State& s : refused) {
        const auto n = static_cast<unsigned>(std::countr_zero(s.size()));
        std::vector<double> probs(s.size());
        measurement_probabilities(s.data(), n, probs.data());
        StreamedDraw draw;
        CHECK(draw.prepare(s.data(), n, 1) == check_probabilities(probs));
    }
}

TEST(collapse_repeats_numpy) {
    const std::vector<unsigned> q0 = {0};
    // Norm not above 1e-12: left unnormalised.
    State tiny = {1e-13, 0.0};
    CollapseResult r = collapse(tiny.data(), 1, q0, 0);
    CHECK(!r.renormalised);
    CHECK(tiny[0] == 1e-13 && tiny[1] == 0.0);
    // Above it: numpy multiplies by the rounded reciprocal, which leaves 1 - 2^-53 here.
    State small = {1e-11, 0.0};
    r = collapse(small.data(), 1, q0, 0);
    CHECK(r.renormalised);
    CHECK(small[0] == amplitude(0x1.fffffffffffffp-1, 0.0) && small[1] == 0.0);
    CHECK(r.norm == 0x1.5fd7fe1796495p-37);

    // Bell state, qubit 0 measured 1: qubit 1 follows.
    State bell = {kH, 0.0, 0.0, kH};
    collapse(bell.data(), 2, q0, 3);
    CHECK(bell[3] == 1.0 && bell[0] == 0.0 && bell[1] == 0.0 && bell[2] == 0.0);

    // Three qubits, qubits (2, 0) measured in outcome 5 = 101: numpy's mask product and division.
    State s(8);
    for (int i = 0; i < 8; ++i) s[i] = amplitude(((i * 3) % 7 - 3) / 4.0, ((i * 5) % 9 - 4) / 5.0);
    State repeated = s;
    const std::vector<unsigned> q20 = {2, 0}, q200 = {2, 0, 2};
    r = collapse(s.data(), 3, q20, 5);
    CHECK(r.norm == 0x1.58a68a4a8d9f3p+0);
    const State expected = {0, 0, 0, 0, 0, {-0x1.7c4dd663ebb88p-2, 0x1.c85d67ab1add6p-2}, 0,
                            {-0x1.1d3a60caf0ca6p-1, 0x1.303e451cbc93ap-1}};
    CHECK(s == expected);
    collapse(repeated.data(), 3, q200, 5);
    CHECK(repeated == expected);

    // Unmeasured qubits keep their amplitudes up to the common factor.
    State all = random_state(4);
    const State before = all;
    const std::vector<unsigned> none;
    r = collapse(all.data(), 4, none, 9);
    for (std::size_t i = 0; i < all.size(); ++i) {
        CHECK(all[i] == amplitude(before[i].real() * (1.0 / r.norm), before[i].imag() * (1.0 / r.norm)));
    }
}

TEST(state_sizes_in_bytes) {
    CHECK(state_bytes(0) == 16u);
    CHECK(state_bytes(30) == 17179869184u);
    CHECK(state_bytes(59) == (std::uint64_t{16} << 59));
    CHECK(!state_bytes(60).has_value());
}

TEST(a_request_is_refused_by_the_first_bound_it_exceeds) {
    constexpr std::uint64_t gib = std::uint64_t{1} << 30;
    MemoryRoom room;
    room.physical = 24 * gib;
    room.large = true;
    room.resident = 8 * gib;
    CHECK(room.refusal(16 * gib).empty());
    CHECK(room.refusal(16 * gib + 1) == ", more than the 17179869184 bytes of this machine's memory left beside the "
                                        "8589934592 bytes this process holds");
    CHECK(room.refusal(25 * gib) == ", more than the 25769803776 bytes of memory of this machine");
    room.swap = 4 * gib;  // swap counts beside the physical memory, not instead of it
    CHECK(room.refusal(20 * gib).empty());
    CHECK(room.refusal(20 * gib + 1).find("of this machine's memory and swap left beside") != std::string::npos);
    // What the process holds and the cgroup's headroom count from kLargeRequest up.
    room.resident = 28 * gib;
    room.headroom = 0;
    room.cgroup_limit = 2 * gib;
    CHECK(room.refusal(kLargeRequest - 1).empty());
    CHECK(room.refusal(kLargeRequest).find("this process holds") != std::string::npos);
    room.resident.reset();
    CHECK(room.refusal(kLargeRequest) ==
          ", more than the 0 bytes left under this process's memory limit of 2147483648 bytes");
    CHECK(room.refusal(3 * gib) == ", more than the 2147483648 bytes of this process's memory limit");
    room.large = false;  // the readings of small requests only
    CHECK(room.refusal(kLargeRequest).empty());
    room.address_space = kLargeRequest - 1;
    CHECK(room.refusal(kLargeRequest) == ", more than the 16777215 bytes of address space left to this process");
    room.address_space.reset();
    room.data_space = 4096;
    CHECK(room.refusal(4097) == ", more than the 4096 bytes of data space left to this process");
    CHECK(room.refusal(std::nullopt) == ", more than this machine can address");
}

TEST(runs_in_flight_reserve_what_they_counted_until_they_end) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    using Pair = std::pair<std::uint64_t, std::uint64_t>;  // reserved, of which not mapped yet
    const auto reserved = [](Reservations whose) {
        const MemoryRoom r = memory_room(false, whose);
        return Pair{r.reserved, r.reserved_unmapped};
    };
    CHECK(reserved(Reservations::every_run) == Pair(0, 0));
    {
        MemoryReservation outer(100 * mib);
        // A run's checks of its own allocations leave out what it reserved; admissions do not.
        CHECK(reserved(Reservations::other_runs).first == 0);
        {
            MemoryReservation inner;
            inner = MemoryReservation(30 * mib);  // moved into place: still the innermost
            CHECK(MemoryReservation::innermost() == &inner);
            CHECK(reserved(Reservations::every_run).first == 130 * mib);
            CHECK(reserved(Reservations::other_runs).first == 100 * mib);
            inner.mapped(20 * mib);  // mapped now: the address and data space readings show it
            CHECK(reserved(Reservations::every_run) == Pair(130 * mib, 110 * mib));
            inner.mapped(20 * mib);
            CHECK(reserved(Reservations::every_run).second == 100 * mib);
        }
        CHECK(MemoryReservation::innermost() == &outer);
        CHECK(reserved(Reservations::every_run) == Pair(100 * mib, 100 * mib));
    }
    CHECK(MemoryReservation::innermost() == nullptr);
    CHECK(reserved(Reservations::every_run) == Pair(0, 0));
    // A reservation names itself where a refusal reads what is left beside it.
    MemoryRoom room;
    room.address_space = 4096;
    room.reserved_unmapped = 8192;
    CHECK(room.refusal(4097) == ", more than the 4096 bytes of address space left to this process beside the 8192 "
                                "bytes reserved by runs in progress");
}

}  // namespace

int main() { return harness::run_all(); }
