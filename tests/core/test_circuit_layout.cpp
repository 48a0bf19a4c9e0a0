// Unit tests of the drawing layout core: the interval-map layer assignment against a plain per-wire
// twin on random circuits, wires at the ends of the 64-bit range, and the plot geometry.
// A standalone program: prints one line per failure and a closing "N passed, N failed" line, and
// exits non-zero when a test failed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "core/circuit_layout.h"

using namespace velmora::core;

namespace {

using harness::fail;
using harness::throws;

using Ranges = std::vector<WireRange>;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::vector<std::int64_t> assign(const std::vector<Ranges>& circuit) {
    LayerAssigner a;
    std::vector<std::int64_t> out;
    for (const Ranges& r : circuit) out.push_back(a.place(r));
    return out;
}

// The plain twin: one last-layer entry per wire, for wires 0..n-1.
std::vector<std::int64_t> assign_per_wire(const std::vector<Ranges>& circuit, std::size_t n) {
    std::vector<std::int64_t> last(n, -1);
    std::vector<std::int64_t> out;
    for (const Ranges& ranges : circuit) {
        std::int64_t top = -1;
        for (const WireRange& r : ranges)
            for (std::int64_t q = r.low; q <= r.high; ++q) top = std::max(top, last[q]);
        for (const WireRange& r : ranges)
            for (std::int64_t q = r.low; q <= r.high; ++q) last[q] = top + 1;
        out.push_back(top + 1);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

TEST(layers_of_small_circuits) {
    // H 0, H 1, CX (0,1), measure 0.
    CHECK((assign({{{0, 0}}, {{1, 1}}, {{0, 1}}, {{0, 0}}}) == std::vector<std::int64_t>{0, 0, 1, 2}));
    // A gate spanning 0..2 blocks wire 1 for a later gate on it.
    CHECK((assign({{{0, 2}}, {{1, 1}}}) == std::vector<std::int64_t>{0, 1}));
    // An instruction covering no wire goes into layer 0 and blocks nothing.
    CHECK((assign({{{0, 0}}, {}, {{0, 0}}}) == std::vector<std::int64_t>{0, 0, 1}));
    // A measurement of separate qubits waits for the latest of them only.
    CHECK((assign({{{0, 0}}, {{0, 0}}, {{0, 0}, {3, 3}}, {{1, 2}}}) == std::vector<std::int64_t>{0, 1, 2, 0}));
    CHECK(assign({}).empty());
}

TEST(interval_map_matches_per_wire_twin) {
    std::mt19937_64 rng(20261212);
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = 1 + rng() % 9;
        std::vector<Ranges> circuit;
        const int length = static_cast<int>(rng() % 40);
        for (int i = 0; i < length; ++i) {
            Ranges ranges;
            const int pieces = static_cast<int>(rng() % 4);  // 0: an instruction on no wire
            for (int p = 0; p < pieces; ++p) {
                std::int64_t a = static_cast<std::int64_t>(rng() % n);
                std::int64_t b = static_cast<std::int64_t>(rng() % n);
                ranges.push_back({std::min(a, b), std::max(a, b)});
            }
            circuit.push_back(ranges);
        }
        if (assign(circuit) != assign_per_wire(circuit, n)) {
            fail("interval map differs from the per-wire twin", __FILE__, __LINE__);
            return;
        }
    }
}

TEST(wires_at_the_ends_of_the_range) {
    CHECK((assign({{{kMax, kMax}}, {{kMax, kMax}}, {{kMin, kMin}}, {{kMin, kMax}}, {{0, 0}}}) ==
           std::vector<std::int64_t>{0, 1, 0, 2, 3}));
    CHECK((assign({{{0, 1'000'000'000'000}}, {{500, 500}}, {{1'000'000'000'001, 1'000'000'000'001}}}) ==
           std::vector<std::int64_t>{0, 1, 0}));
    LayerAssigner a;
    CHECK(throws<std::invalid_argument>([&] { a.place(Ranges{{2, 1}}); }));
}

TEST(layer_count_is_largest_plus_one) {
    CHECK(layer_count(std::vector<std::int64_t>{}) == 0);
    CHECK(layer_count(std::vector<std::int64_t>{0, 0}) == 1);
    CHECK(layer_count(std::vector<std::int64_t>{0, 2, 1}) == 3);
    CHECK(layer_count(std::vector<std::int64_t>{-5, -3}) == -2);  // only the largest entry counts
    CHECK(throws<std::overflow_error>([] { layer_count(std::vector<std::int64_t>{kMax}); }));
}

const LayoutConstants kDefaults{60, 70, 80, 40};

bool same(PlotNumber got, PlotNumber want) {
    return got.is_integer() == want.is_integer() &&
           (got.is_integer() ? got.integer() == want.integer() : got.to_double() == want.to_double());
}

TEST(geometry_with_the_default_constants) {
    CircuitGeometry g(kDefaults, 3, 3);
    CHECK(same(g.width(), 350));
    CHECK(same(g.height(), 260));
    CHECK(same(g.qubit_y(0), 220));
    CHECK(same(g.qubit_y(2), 100));
    CHECK(g.layer_x(0) == 115.0);
    CHECK(g.layer_x(2) == 255.0);
    CHECK(same(g.wire_start_x(), 60));
    CHECK(same(g.wire_end_x(), 320));
    CHECK(same(g.wire_label_x(), 55));
    CircuitGeometry empty(kDefaults, 2, 0);
    CHECK(same(empty.width(), 140));
    CHECK(same(empty.height(), 200));
    CHECK(same(empty.wire_end_x(), 110));
}

TEST(a_float_makes_only_what_it_enters_a_float) {
    using R = PlotNumber;
    // Odd layer widths keep the half column exact.
    CircuitGeometry odd(LayoutConstants{60, R::real(71.0), 80, 40}, 1, 1);
    CHECK(odd.layer_x(1) == 80 + 71 + 35.5);
    CHECK(same(odd.width(), R::real(211.0)));
    CHECK(same(odd.wire_end_x(), R::real(181.0)));
    CHECK(same(odd.wire_start_x(), 60));  // the left margin alone is still an integer
    CHECK(same(odd.height(), 140));
    CHECK(same(odd.qubit_y(0), 100));
    // A float wire spacing or a float wire count: the heights and wire positions, not the widths.
    CircuitGeometry tall(LayoutConstants{R::real(60.0), 70, 80, 40}, 2, 1);
    CHECK(same(tall.height(), R::real(200.0)));
    CHECK(same(tall.qubit_y(1), R::real(100.0)));
    CHECK(same(tall.width(), 210));
    CircuitGeometry float_n(kDefaults, R::real(2.0), 1);
    CHECK(same(float_n.height(), R::real(200.0)));
    CHECK(same(float_n.qubit_y(0), R::real(160.0)));
    CHECK(same(float_n.wire_label_x(), 55));
    CHECK(same(R(7) - R::real(0.5), R::real(6.5)));
}

TEST(geometry_overflow_is_reported) {
    CHECK(throws<std::overflow_error>([&] { CircuitGeometry(kDefaults, kMax / 2, 1); }));
    CircuitGeometry g(kDefaults, 2, 1);
    CHECK(throws<std::overflow_error>([&] { g.qubit_y(kMax / 10); }));
    CHECK(throws<std::overflow_error>([&] { g.layer_x(kMax / 10); }));
    CHECK(throws<std::overflow_error>([] { PlotNumber(kMin) - PlotNumber(1); }));
}

TEST(box_is_centred_on_the_mean_of_its_wires) {
    // Wires of qubits 0, 1 and 3 of a 4-qubit drawing.
    std::vector<PlotNumber> ys{280, 220, 100};
    BoxExtent box = box_extent(ys);
    CHECK(box.centre == 200.0);
    CHECK(same(box.span, 180));
    std::vector<PlotNumber> even{220, 160, 100};
    CHECK(box_extent(even).centre == 160.0);
    std::vector<PlotNumber> odd_sum{221, 100};
    CHECK(box_extent(odd_sum).centre == 160.5);
    std::vector<PlotNumber> reals{PlotNumber::real(280.0), PlotNumber::real(100.0), PlotNumber::real(220.0)};
    BoxExtent real_box = box_extent(reals);
    CHECK(real_box.centre == 200.0);
    CHECK(same(real_box.span, PlotNumber::real(180.0)));
    // Beyond 2^53 the mean is still the correctly rounded quotient: rounding this sum to a double
    // first would land one step higher.
    std::vector<PlotNumber> far{2285870518337220233, 1, 2};
    CHECK(box_extent(far).centre == 761956839445740032.0);
    std::vector<PlotNumber> far_negative{-2285870518337220233, -1, -2};
    CHECK(box_extent(far_negative).centre == -761956839445740032.0);
    CHECK(throws<std::invalid_argument>([] { box_extent(std::vector<PlotNumber>{}); }));
}

}  // namespace

int main() { return harness::run_all(); }
