// Unit tests of gate plans, made without a state: the kernel chosen for a table of matrices and
// targets on every instruction set's table, the fallbacks between them, and that a plan of one or
// two targets allocates nothing. Beside them, the scratch of wide gates: made before the pass, so
// that the pool's threads allocate nothing. Every allocation of this program is counted.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "core/gate_plan.h"
#include "core/parallel.h"
#include "core/processor_probes.h"

using namespace velmora::core;
using kernels::Form;

namespace {

// Counts every allocation made through the replaced operator new, on any thread. check_plan reads
// it just before and just after one plan_gate call.
std::atomic<long> g_allocations{0};
// Counts only allocations made on threads other than g_main_thread, so the wide-gate test can tell
// whether the pool's threads allocated during a pass.
std::atomic<long> g_allocations_off_main{0};
// Set during static initialization, before main runs, so it names the thread that runs the tests.
const std::thread::id g_main_thread = std::this_thread::get_id();

// Shared body of all four operator new forms: it counts first, then allocates. An alignment of 0
// (the plain forms), or one no stricter than max_align_t, goes to malloc. A stricter one goes to
// aligned_alloc, whose size must be a multiple of the alignment, so the size is rounded up: 100
// bytes at 64 become 128.
void* counted_allocation(std::size_t bytes, std::size_t alignment) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (std::this_thread::get_id() != g_main_thread) g_allocations_off_main.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request becomes one byte, so new still gets a real block rather than whatever
    // malloc(0) gives.
    if (bytes == 0) bytes = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(bytes);
    return std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
}

}  // namespace

// The throwing forms turn a null from counted_allocation into bad_alloc, as operator new must.
void* operator new(std::size_t bytes) {
    if (void* p = counted_allocation(bytes, 0)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
    if (void* p = counted_allocation(bytes, static_cast<std::size_t>(alignment))) return p;
    throw std::bad_alloc();
}
// The nothrow forms hand a null back unchanged.
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return counted_allocation(bytes, 0); }
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return counted_allocation(bytes, static_cast<std::size_t>(alignment));
}
// Every delete form uses free, which releases blocks from both malloc and aligned_alloc, so the
// size and alignment arguments are not needed.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using Matrix = std::vector<amplitude>;

const double kH = 1.0 / std::sqrt(2.0);
const amplitude kI(0.0, 1.0);
// Cosine and sine of 0.3, the entries of the RX block that rx_blocks writes.
const double kC = std::cos(0.3), kS = std::sin(0.3);

// Square matrices from their diagonal and a few other entries.
Matrix diagonal(std::vector<amplitude> entries) {
    // The vector starts zero-filled and is row-major: entry (r, c) sits at r * size + c, and only
    // the diagonal is written.
    const std::size_t size = entries.size();
    Matrix m(size * size);
    for (std::size_t i = 0; i < size; ++i) m[i * size + i] = entries[i];
    return m;
}
// Row r takes column source[r], times phase[r] (1 when not given).
Matrix monomial(std::vector<unsigned> source, std::vector<amplitude> phase = {}) {
    const std::size_t size = source.size();
    Matrix m(size * size);
    // Each row gets exactly one nonzero entry. For example, source {1, 0} gives X: row 0 reads
    // column 1 and row 1 reads column 0.
    for (std::size_t r = 0; r < size; ++r) m[r * size + source[r]] = phase.empty() ? amplitude(1.0) : phase[r];
    return m;
}
// The identity of `size` with an RX block (cos, -i sin) on each pair of indices.
Matrix rx_blocks(std::size_t size, std::vector<std::pair<unsigned, unsigned>> pairs) {
    Matrix m = diagonal(std::vector<amplitude>(size, 1.0));
    for (auto [a, b] : pairs) {
        // Pair (a, b) gets the block [[c, -i s], [-i s, c]] on rows and columns a and b, and the
        // other indices keep the identity. For example, rx_blocks(4, {{2, 3}}) is the identity on
        // 0 and 1 and RX on 2 and 3, a controlled RX.
        m[a * size + a] = m[b * size + b] = kC;
        m[a * size + b] = m[b * size + a] = amplitude(0.0, -kS);
    }
    return m;
}
// A 2^k by 2^k matrix (4^k entries) whose real and imaginary parts are independent normal draws,
// the same for a given seed. For k = 2 it has 16 entries.
Matrix random_matrix(unsigned k, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Matrix m(std::size_t{1} << (2 * k));
    for (amplitude& e : m) e = amplitude(normal(rng), normal(rng));
    return m;
}

const Matrix kX = monomial({1, 0});
const Matrix kY = monomial({1, 0}, {-kI, kI});
const Matrix kRX = rx_blocks(2, {{0, 1}});
const Matrix kHadamard = {kH, kH, kH, -kH};
// H on each of two targets: every entry is plus or minus 0.5.
const Matrix kHH = {0.5, 0.5, 0.5, 0.5, 0.5, -0.5, 0.5, -0.5, 0.5, 0.5, -0.5, -0.5, 0.5, -0.5, -0.5, 0.5};

// Visits the plan's operand variant. It returns the alternative's own form member, or else the
// form of its nested plan member, or else nullopt, so a case that expects a form fails on a kind
// that has none.
std::optional<Form> form_of(const GatePlan& plan) {
    return std::visit(
        [](const auto& operands) -> std::optional<Form> {
            if constexpr (requires { operands.form; }) return operands.form;
            else if constexpr (requires { operands.plan.form; }) return operands.plan.form;
            else return std::nullopt;
        },
        plan.operands);
}

// Like form_of, but for a count member, with no nested lookup.
std::optional<unsigned> count_of(const GatePlan& plan) {
    return std::visit(
        [](const auto& operands) -> std::optional<unsigned> {
            if constexpr (requires { operands.count; }) return operands.count;
            else return std::nullopt;
        },
        plan.operands);
}

// One expected plan: the inputs to plan_gate, and the kind, table name and, when given, the count
// and form it should produce.
struct PlanCase {
    const char* what;
    KernelPath path;
    unsigned n;
    std::vector<unsigned> targets;
    Matrix matrix;
    std::optional<MatrixKind> kind;  // classify_matrix's when not given
    PlanKind expected;
    const char* table;  // the table's name: the path's own, or the baseline's as a fallback
    // Count and form are checked only when a case gives them; `{}` leaves them unchecked.
    std::optional<unsigned> count = std::nullopt;
    std::optional<Form> form = std::nullopt;
};

void check_plan(const PlanCase& c) {
    // Without a given kind, classify_matrix decides, so such a case tests classification and
    // planning together. With a given kind, the plan comes from that kind: "Z taken as dense"
    // still expects scales.
    const MatrixKind kind = c.kind ? *c.kind : classify_matrix(c.matrix.data(), static_cast<unsigned>(c.targets.size()));
    // The allocation count brackets only plan_gate; the classification and the label strings are
    // made outside it.
    const long before = g_allocations.load();
    const GatePlan plan = plan_gate(c.n, c.targets, c.matrix.data(), kind, c.path);
    const long allocations = g_allocations.load() - before;
    const std::string label = std::string(c.what) + " on " + kernel_path_name(c.path);
    CHECK_MSG(plan.kind() == c.expected, label + ": got " + plan_kind_name(plan.kind()));
    // The table name tells a plan the wider path made itself from a fallback to the baseline. For
    // example, the 7-qubit case on avx2 expects "sse2".
    CHECK_MSG(std::string(plan.table->name) == c.table, label + ": table " + plan.table->name);
    if (c.count) CHECK_MSG(count_of(plan) == c.count, label + ": count");
    if (c.form) CHECK_MSG(form_of(plan) == c.form, label + ": form");
    // Only plans of one or two targets are held to zero allocations.
    if (c.targets.size() <= 2) CHECK_MSG(allocations == 0, label + ": allocated " + std::to_string(allocations));
}

TEST(plans_choose_the_kernel_of_the_matrix_structure) {
    const KernelPath sse2 = KernelPath::sse2, avx2 = KernelPath::avx2;
    const MatrixKind dense = MatrixKind::dense;
    // Index 0 gets phase i, index 1 stays 1, and indices 2 and 3 get an RX block. The case expects
    // a dense plan.
    const Matrix mixed = [] {  // a phase on index 0 beside an RX block on 2 and 3
        Matrix m = rx_blocks(4, {{2, 3}});
        m[0] = kI;
        return m;
    }();
    const std::vector<PlanCase> cases = {
        {"identity", sse2, 3, {1}, diagonal({1, 1}), {}, PlanKind::nothing, "sse2"},
        {"diagonal of ones", sse2, 3, {1}, diagonal({1, 1}), MatrixKind::diagonal, PlanKind::nothing, "sse2"},
        {"Z", sse2, 3, {1}, diagonal({1, -1}), {}, PlanKind::scales, "sse2", 1, Form::real},
        {"S", sse2, 3, {0}, diagonal({1, kI}), {}, PlanKind::scales, "sse2", 1, Form::imaginary},
        {"RZ", sse2, 3, {2}, diagonal({std::polar(1.0, -0.2), std::polar(1.0, 0.2)}), {}, PlanKind::scales, "sse2", 2,
         Form::complex},
        {"Z taken as dense", sse2, 3, {1}, diagonal({1, -1}), dense, PlanKind::scales, "sse2", 1, Form::real},
        {"X", sse2, 3, {0}, kX, {}, PlanKind::swaps, "sse2", 1},
        {"CX", sse2, 3, {0, 2}, monomial({0, 1, 3, 2}), {}, PlanKind::swaps, "sse2", 1},
        {"Y", sse2, 3, {1}, kY, {}, PlanKind::phased_swaps, "sse2", 1, Form::imaginary},
        {"a 3-cycle", sse2, 3, {0, 1}, monomial({1, 2, 0, 3}), {}, PlanKind::monomial, "sse2", 3},
        {"a phase beside a swap", sse2, 3, {0, 1}, monomial({0, 1, 3, 2}, {kI, 1, 1, 1}), {}, PlanKind::monomial,
         "sse2", 3},
        {"RX", sse2, 3, {1}, kRX, {}, PlanKind::pairs, "sse2", 1, Form::rotation},
        {"H", sse2, 3, {1}, kHadamard, {}, PlanKind::pairs, "sse2", 1, Form::real},
        {"CRX", sse2, 3, {0, 1}, rx_blocks(4, {{2, 3}}), {}, PlanKind::pairs, "sse2", 1, Form::rotation},
        {"a phase beside a block", sse2, 3, {0, 1}, mixed, {}, PlanKind::dense, "sse2", {}, Form::complex},
        {"H on two", sse2, 3, {0, 1}, kHH, {}, PlanKind::dense, "sse2", {}, Form::real},
        {"a random 2-qubit matrix", sse2, 4, {3, 0}, random_matrix(2, 1), {}, PlanKind::dense, "sse2", {},
         Form::complex},
        // Outside the registers a wider table makes the same plans as the baseline.
        {"X outside a register", avx2, 4, {0}, kX, {}, PlanKind::swaps, "avx2", 1},
        {"a 7-qubit matrix", avx2, 8, {0, 1, 2, 3, 4, 5, 6}, random_matrix(7, 2), {}, PlanKind::dense, "sse2"},
    };
    for (const PlanCase& c : cases) check_plan(c);
}

TEST(targets_inside_a_register_take_the_lane_kernels) {
    // When the avx2 table reports a single lane, the test returns having checked nothing.
    if (kernel_table(KernelPath::avx2).lanes == 1) return;  // a build without the wider kernels
    const KernelPath avx2 = KernelPath::avx2, avx512 = KernelPath::avx512;
    // Three targets: two outside a register of two lanes, the last inside it. Rows take column
    // j + 1: the first register reads from the second, which reads from the third.
    const Matrix shift = monomial({1, 2, 3, 4, 5, 6, 7, 0});
    // Lane 0 of the first register pairs with the second register, lane 1 with the third.
    const Matrix split_pairs = rx_blocks(8, {{0, 2}, {1, 4}});
    const std::vector<PlanCase> cases = {
        {"X", avx2, 4, {3}, kX, {}, PlanKind::lane_moves, "avx2", 1},
        {"S", avx2, 4, {3}, diagonal({1, kI}), {}, PlanKind::scales, "avx2", 1, Form::complex},
        {"RX", avx2, 4, {3}, kRX, {}, PlanKind::lane_pairs, "avx2", 1, Form::rotation},
        {"H", avx512, 4, {2}, kHadamard, {}, PlanKind::lane_pairs, "avx512", 1, Form::real},
        {"H on two", avx2, 4, {2, 3}, kHH, {}, PlanKind::lane_dense, "avx2", {}, Form::real},
        {"a shift of three", avx2, 4, {1, 2, 3}, shift, {}, PlanKind::lane_monomial, "avx2"},
        {"pairs across registers", avx2, 4, {1, 2, 3}, split_pairs, {}, PlanKind::lane_dense, "avx2", {},
         Form::complex},
        {"five targets, one in a register", avx2, 6, {0, 1, 2, 3, 5}, random_matrix(5, 3), {}, PlanKind::dense,
         "sse2"},
        {"a state smaller than a register", avx512, 1, {0}, kX, {}, PlanKind::swaps, "sse2", 1},
    };
    for (const PlanCase& c : cases) check_plan(c);
}

TEST(wide_gates_make_their_scratch_before_the_pass) {
    // Sixteen qubits, eight targets.
    const unsigned n = 16, k = 8;
    std::vector<unsigned> targets;
    // The targets are (5t + 3) mod 16 for t = 0..7, giving 3, 8, 13, 2, 7, 12, 1, 6. They are
    // distinct because 5 is coprime with 16.
    for (unsigned t = 0; t < k; ++t) targets.push_back((5 * t + 3) % n);
    std::vector<unsigned> shuffled(std::size_t{1} << k);
    // (37i + 11) mod 256 is a permutation of 0..255 because 37 is odd, so shuffled is a valid
    // monomial source.
    for (unsigned i = 0; i < shuffled.size(); ++i) shuffled[i] = (i * 37 + 11) % shuffled.size();
    std::vector<amplitude> phases(shuffled.size());
    // Unit-modulus phases whose angles rise by 0.1 per row.
    for (std::size_t i = 0; i < phases.size(); ++i) phases[i] = std::polar(1.0, 0.1 * static_cast<double>(i));
    const Matrix gates[] = {random_matrix(k, 4), monomial(shuffled, phases)};
    // random_matrix(8, 5) has 4^8 = 2^16 entries, exactly the amplitude count of 16 qubits, so it
    // serves as the state.
    const Matrix start = random_matrix(n / 2, 5);  // 2^n amplitudes
    // Eight pass threads, so the pool takes part in each pass.
    set_pass_threads(8);
    // Six targets need no scratch. Eight targets need at least 8 * (16 << 8) = 32768 bytes.
    CHECK(gate_scratch_bytes(n, 6) == 0);
    CHECK(gate_scratch_bytes(n, k) >= 8 * (std::uint64_t{16} << k));
    for (const Matrix& m : gates) {
        Matrix expected = start, state = start;
        apply_matrix_reference(expected.data(), n, targets, m.data());
        // Only off-main allocations are compared: the main thread may make the scratch before the
        // pass, but the pool threads must not allocate during it.
        const long off_main = g_allocations_off_main.load();
        apply_matrix(state.data(), n, targets, m.data());
        CHECK(g_allocations_off_main.load() == off_main);
        // The vectors are compared exactly, not within a tolerance, so apply_matrix must match the
        // reference bit for bit on both matrices.
        CHECK(state == expected);
    }
    // 0 returns the pass thread count to its default.
    set_pass_threads(0);
}

}  // namespace

// Runs every TEST registered with the harness; its result is the exit status.
int main() { return harness::run_all(); }
