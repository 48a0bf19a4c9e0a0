// Unit tests of the outcome-history tree of a shot run: one draw per measurement, children keyed by
// the measured qubits only, bitstrings counted in order of first occurrence, and nodes past what the
// machine can spare computed again instead of kept.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "harness.h"
#include "core/shot_tree.h"

using namespace velmora::core;

namespace {

// A circuit of `n` qubits in the uniform superposition whose measurements each read some qubits
// into the classical bits of the same index; the uniform doubles are scripted.
struct FakeCircuit : ShotTree::Builder {
    unsigned n;
    std::vector<std::vector<unsigned>> measurements;
    std::vector<double> draws;
    std::size_t next_draw = 0;
    int roots = 0, children = 0;
    std::shared_ptr<std::vector<amplitude>> state;

    FakeCircuit(unsigned n_qubits, std::vector<std::vector<unsigned>> meas, std::vector<double> u)
        : n(n_qubits), measurements(std::move(meas)), draws(std::move(u)),
          state(std::make_shared<std::vector<amplitude>>(state_dimension(n_qubits),
                                                         1.0 / std::sqrt(double(state_dimension(n_qubits))))) {}

    std::vector<DrawStore> stores;  // of every measurement node built, in order

    std::unique_ptr<ShotNode> node_at(std::size_t pos, std::vector<std::uint8_t> reg, DrawStore store) {
        auto node = std::make_unique<ShotNode>();
        node->reg = std::move(reg);
        if (pos == measurements.size()) {
            node->is_end = true;
            return node;
        }
        node->pos = pos;
        node->last = pos + 1 == measurements.size();
        node->owner = state;
        node->data = state->data();
        stores.push_back(store);
        CHECK(node->prepare_draw(n, measurements[pos], store) == ProbabilityError::none);
        return node;
    }
    std::unique_ptr<ShotNode> root(DrawStore store) override {
        ++roots;
        return node_at(0, std::vector<std::uint8_t>(n, 0), store);
    }
    std::unique_ptr<ShotNode> child(ShotNode& parent, std::uint64_t outcome, DrawStore store, bool) override {
        ++children;
        std::vector<std::uint8_t> reg = parent.reg;
        for (unsigned q : measurements[parent.pos]) reg[q] = static_cast<std::uint8_t>(qubit_value(outcome, n, q));
        return node_at(parent.pos + 1, std::move(reg), store);
    }
    static double next(void* self) {
        auto* c = static_cast<FakeCircuit*>(self);
        return c->draws.at(c->next_draw++);
    }
    ShotTree::Uniform stream() { return {&FakeCircuit::next, this}; }
};

TEST(a_circuit_without_measurements_draws_nothing) {
    FakeCircuit c(2, {}, {});
    ShotTree tree(2, c, c.stream());
    for (int s = 0; s < 3; ++s) CHECK(tree.shot() == 0);
    CHECK(c.next_draw == 0);
    CHECK(c.roots == 1);
    CHECK(tree.slot_texts() == std::vector<std::string>{"00"});
    CHECK(tree.slot_counts() == std::vector<std::uint64_t>{3});
}

TEST(bitstrings_are_counted_in_order_of_first_occurrence) {
    // Two qubits measured together: u picks the basis index (quarters of [0, 1)).
    FakeCircuit c(2, {{0, 1}}, {0.9, 0.1, 0.9, 0.6, 0.1});
    ShotTree tree(2, c, c.stream());
    std::vector<std::size_t> slots;
    for (int s = 0; s < 5; ++s) slots.push_back(tree.shot());
    CHECK((slots == std::vector<std::size_t>{0, 1, 0, 2, 1}));
    CHECK((tree.slot_texts() == std::vector<std::string>{"11", "00", "10"}));
    CHECK((tree.slot_counts() == std::vector<std::uint64_t>{2, 2, 1}));
    CHECK(c.next_draw == 5);
    CHECK(c.children == 3);  // one per distinct outcome, then reused
}

TEST(children_are_keyed_by_the_measured_qubits_only) {
    // Qubit 1 of 3, the middle bit, is measured: indices {0, 1, 4, 5} give 0 and {2, 3, 6, 7} give 1.
    FakeCircuit c(3, {{1}}, {0.05, 0.55, 0.30, 0.80, 0.15});
    ShotTree tree(3, c, c.stream());
    for (int s = 0; s < 5; ++s) tree.shot();
    CHECK(c.children == 2);
    CHECK((tree.slot_texts() == std::vector<std::string>{"000", "010"}));
    CHECK((tree.slot_counts() == std::vector<std::uint64_t>{3, 2}));
}

TEST(every_measurement_on_the_path_draws_once) {
    FakeCircuit c(2, {{0}, {1}}, {0.1, 0.9, 0.6, 0.6, 0.1, 0.9});
    ShotTree tree(2, c, c.stream());
    tree.shot();  // q0 = 0, then q1 = 1
    tree.shot();  // q0 = 1, then q1 = 0
    tree.shot();  // q0 = 0 (kept node), then q1 = 1
    CHECK(c.next_draw == 6);
    CHECK((tree.slot_texts() == std::vector<std::string>{"01", "10"}));
    CHECK(c.children == 4);  // the two middle nodes and the two ends
}

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// The fake machine: what it could spare before the run, what the run's nodes to be kept took of it,
// and how often the tree asked.
std::uint64_t g_free = 0, g_taken = 0;
int g_asked = 0;
std::uint64_t fake_spare() {
    ++g_asked;
    return g_free - g_taken;
}

TEST(nodes_past_the_budget_are_built_again) {
    // At 20 qubits a measurement node holds 24 MiB against a budget of 32 MiB: the first middle
    // node is kept, the second is built again at every visit.
    const unsigned n = 20;
    CHECK(shot_tree_floor(n) == 32 * mib);
    FakeCircuit c(n, {{0}, {1}}, {0.1, 0.1, 0.9, 0.1, 0.9, 0.1, 0.1, 0.1});
    ShotTree tree(n, c, c.stream(), {shot_tree_floor(n), shot_tree_floor(n), nullptr});
    for (int s = 0; s < 4; ++s) tree.shot();  // paths: q0 = 0, 1, 1, 0
    // q0 = 0: middle node and end built once; q0 = 1: middle built at both visits, its end each time.
    CHECK(c.children == 2 + 2 * 2);
    // The root and the kept node draw from a cdf, the others from running sums.
    CHECK((c.stores == std::vector<DrawStore>{DrawStore::cdf, DrawStore::cdf, DrawStore::once, DrawStore::once}));
    CHECK(tree.slot_counts().size() == 2);
    CHECK(tree.figures().kept_nodes == 2);
    // The root's cdf, the kept node's state and cdf, and the bookkeeping and register (20 bits)
    // of that node and of its end node.
    CHECK(tree.figures().kept_bytes == 8 * mib + 24 * mib + 2 * (1024 + n));
}

TEST(past_the_floor_nodes_are_kept_while_the_machine_can_spare_them) {
    // 20 qubits: measurement nodes of 24 MiB, a floor of 32 MiB (the root's cdf and one node), a
    // budget of 1 GiB; a shot needs one state, its draw and 16 MiB of room beside what the tree
    // keeps. Every node also counts 1 KiB of bookkeeping and its register of 20 bits.
    const unsigned n = 20;
    const std::uint64_t reserve = 16 * mib + 256 * 8 + 16 * mib, node = 24 * mib + 1024 + n;
    struct Case {
        std::uint64_t spare;       // after the node the floor holds
        std::uint64_t kept_nodes;  // the root included
        int asked;                 // -1: not checked
    };
    // Three measurements of one qubit each: up to 1 + 2 + 4 measurement nodes.
    const Case cases[] = {
        {0, 2, 1},                       // nothing to spare: the floor only, asked once
        {node + reserve - 1, 2, 1},      // one byte short of one node
        {node + reserve + 64 * 1024, 3, -1},  // one node (and, asked again, its end nodes)
        {12 * node + reserve, 7, 1},     // every node, from the half of it that one answer grants
    };
    for (const Case& k : cases) {
        g_free = k.spare + 24 * mib;
        g_taken = 0;
        g_asked = 0;
        // u < 0.5 draws 0 for the measured qubit: the eight shots take every path once.
        std::vector<double> draws;
        for (int p = 0; p < 8; ++p)
            for (int m = 2; m >= 0; --m) draws.push_back((p >> m) & 1 ? 0.9 : 0.1);
        struct Taking : FakeCircuit {
            using FakeCircuit::FakeCircuit;
            std::unique_ptr<ShotNode> child(ShotNode& parent, std::uint64_t outcome, DrawStore store, bool reuse) override {
                auto node = FakeCircuit::child(parent, outcome, store, reuse);
                if (!node->is_end && store == DrawStore::cdf) g_taken += 24 * mib;
                return node;
            }
        };
        Taking c(n, {{0}, {1}, {2}}, draws);
        ShotTree tree(n, c, c.stream(), {shot_tree_floor(n), 1024 * mib, &fake_spare});
        for (int s = 0; s < 8; ++s) tree.shot();
        CHECK(tree.figures().kept_nodes == k.kept_nodes);
        CHECK(k.asked < 0 || g_asked == k.asked);
        CHECK(tree.slot_counts().size() == 8);
    }
    // The budget bounds what the machine could give: the root's cdf and two nodes with their
    // end nodes fit in 57 MiB, a third node does not.
    g_free = 1024 * 1024 * mib;
    FakeCircuit c(n, {{0}, {1}}, {0.1, 0.1, 0.9, 0.1, 0.9, 0.9});
    ShotTree tree(n, c, c.stream(), {shot_tree_floor(n), 57 * mib, &fake_spare});
    for (int s = 0; s < 3; ++s) tree.shot();
    CHECK(tree.figures().kept_nodes == 3);
    CHECK(tree.figures().kept_bytes == 8 * mib + 2 * node + 3 * (1024 + n));
}

TEST(a_node_whose_memory_cannot_be_had_stops_the_tree_keeping) {
    struct Refusing : FakeCircuit {
        using FakeCircuit::FakeCircuit;
        int released = 0;
        std::unique_ptr<ShotNode> child(ShotNode& parent, std::uint64_t outcome, DrawStore store, bool reuse) override {
            auto node = FakeCircuit::child(parent, outcome, store == DrawStore::cdf ? DrawStore::once : store, reuse);
            if (store == DrawStore::cdf) node->keepable = false;
            return node;
        }
        void release(std::unique_ptr<ShotNode>) override { ++released; }
    };
    Refusing c(2, {{0}, {1}}, {0.1, 0.1, 0.1, 0.1});
    ShotTree tree(2, c, c.stream(), {shot_tree_floor(2), shot_tree_floor(2), nullptr});
    tree.shot();
    tree.shot();
    CHECK(tree.figures().kept_nodes == 1);
    CHECK(c.children == 4);  // the middle node built at both visits
    CHECK(c.released == 4);  // every node not kept handed back: the middle ones and the ends
    // Asked once to keep one (refused), then built as nodes the tree does not keep.
    CHECK((c.stores == std::vector<DrawStore>{DrawStore::cdf, DrawStore::once, DrawStore::once}));
}

TEST(the_limits_and_the_peak_copies_follow_the_state_size) {
    CHECK(shot_tree_floor(4) == 16 * mib);
    CHECK(shot_tree_floor(24) == 256 * mib);  // two 256 MiB states: capped
    CHECK(shot_tree_floor(61) == 256 * mib);  // too large to count
    // A quarter of the machine, never less than the floor.
    CHECK(shot_tree_budget(20, 24576 * mib) == 6144 * mib);
    CHECK(shot_tree_budget(20, 0) == 32 * mib);
    CHECK(shot_tree_budget(24, 512 * mib) == 256 * mib);
    const ShotTreeMemory here = shot_tree_memory(20);
    CHECK(here.floor == 32 * mib && here.budget >= here.floor && here.spare != nullptr);
    if (physical_memory_bytes() != 0) CHECK(here.budget <= std::max(here.floor, physical_memory_bytes() / 4));
    // 20 qubits: 16 MiB states; the root's cdf (8 MiB) and one node (24 MiB) fill the 32 MiB floor.
    CHECK(shot_run_bytes(20, 0) == 16 * mib);
    CHECK(shot_run_bytes(20, 1) == 16 * mib + 8 * mib);
    CHECK(shot_run_bytes(20, 5) == 16 * mib + 32 * mib + 16 * mib + 256 * 8);
    // 24 qubits: 256 MiB states; the floor holds the root's cdf and no node.
    CHECK(shot_run_bytes(24, 2) == 2 * 256 * mib + 128 * mib + 256 * 8);
    // 28 qubits: the root keeps running sums of 1024 probabilities, not a cdf.
    CHECK(shot_tree_root_store(28) == DrawStore::fine);
    CHECK(shot_run_bytes(28, 1) == 4096 * mib + 2 * mib);
    CHECK(shot_run_bytes(58, 1) == std::nullopt);
}

TEST(a_refused_distribution_is_reported_by_prepare_draw) {
    std::vector<amplitude> zero(2, 0.0);
    ShotNode node;
    node.data = zero.data();
    const unsigned q0[] = {0};
    CHECK(node.prepare_draw(1, q0) == ProbabilityError::contains_nan);
    std::vector<amplitude> one = {0.0, 1.0, 0.0, 0.0};
    node.data = one.data();
    const unsigned q1[] = {1, 0};
    CHECK(node.prepare_draw(2, q1) == ProbabilityError::none);
    CHECK(node.mask == 3);
    CHECK((node.cdf == std::vector<double>{0.0, 1.0, 1.0, 1.0}));
}

}  // namespace

int main() { return harness::run_all(); }
