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

TEST(geometry_with_the_default_constants) {
    const LayoutConstants<std::int64_t> c{60, 70, 80, 40};
    CircuitGeometry<std::int64_t> g(c, 3, 3);
    CHECK(g.width() == 350);
    CHECK(g.height() == 260);
    CHECK(g.qubit_y(0) == 220);
    CHECK(g.qubit_y(2) == 100);
    CHECK(g.layer_x(0) == 115.0);
    CHECK(g.layer_x(2) == 255.0);
    CHECK(g.wire_start_x() == 60);
    CHECK(g.wire_end_x() == 320);
    CHECK(g.wire_label_x() == 55);
    CircuitGeometry<std::int64_t> empty(c, 2, 0);
    CHECK(empty.width() == 140);
    CHECK(empty.height() == 200);
    CHECK(empty.wire_end_x() == 110);
    // Odd layer widths keep the half column exact.
    CircuitGeometry<double> odd(LayoutConstants<double>{60, 71.0, 80, 40}, 1, 1);
    CHECK(odd.layer_x(1) == 80 + 71 + 35.5);
}

TEST(geometry_overflow_is_reported) {
    const LayoutConstants<std::int64_t> c{60, 70, 80, 40};
    CHECK(throws<std::overflow_error>([&] { CircuitGeometry<std::int64_t>(c, kMax / 2, 1); }));
    CircuitGeometry<std::int64_t> g(c, 2, 1);
    CHECK(throws<std::overflow_error>([&] { g.qubit_y(kMax / 10); }));
}

TEST(box_is_centred_on_the_mean_of_its_wires) {
    // Wires of qubits 0, 1 and 3 of a 4-qubit drawing.
    std::vector<std::int64_t> ys{280, 220, 100};
    BoxExtent<std::int64_t> box = box_extent<std::int64_t>(ys);
    CHECK(box.centre == 200.0);
    CHECK(box.span == 180);
    std::vector<std::int64_t> even{220, 160, 100};
    CHECK(box_extent<std::int64_t>(even).centre == 160.0);
    std::vector<std::int64_t> odd_sum{221, 100};
    CHECK(box_extent<std::int64_t>(odd_sum).centre == 160.5);
    CHECK(throws<std::invalid_argument>([] { box_extent<std::int64_t>(std::vector<std::int64_t>{}); }));
}

}  // namespace

int main() { return harness::run_all(); }
