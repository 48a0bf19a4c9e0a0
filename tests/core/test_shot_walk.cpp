// Unit tests of the depth-first walk of a run's shots: one uniform per measurement and shot in shot
// order, children keyed by the measured qubits only, bitstrings in order of first occurrence over
// blocks, parents computed again when the pool is small, the error of the first failing shot, and
// what a plan counts.
#include "core/parallel.h"

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "core/shot_walk.h"

using namespace velmora::core;

namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// A circuit of `n` qubits: each measurement first puts its qubits in the uniform superposition
// (a Hadamard on each), then reads them into the classical bits of the same index. The uniform
// doubles are scripted; `fail_at` names registers (as text) whose node cannot be built.
struct FakeCircuit : ShotWalkBuilder {
    unsigned n;
    std::size_t register_bits;  // bit q holds qubit q's last outcome; the bits from n on stay 0
    bool leaves = false;        // the walk writes the registers of the last measurement's children
    std::vector<std::vector<unsigned>> measurements;
    std::vector<std::vector<RegisterWrite>> writes;
    std::vector<double> draws;
    std::size_t next_draw = 0;
    std::map<std::string, std::string> fail_at;  // register text -> error text
    int built = 0, replays = 0, restarts = 0;
    std::uint64_t rewound = UINT64_MAX;
    std::vector<std::string> memory;

    FakeCircuit(unsigned n_qubits, std::vector<std::vector<unsigned>> meas, std::vector<double> u, std::size_t bits = 0)
        : n(n_qubits), register_bits(bits ? bits : n_qubits), measurements(std::move(meas)), draws(std::move(u)) {
        for (const auto& qubits : measurements) {
            writes.emplace_back();
            for (unsigned q : qubits) writes.back().push_back({q, q});
        }
    }

    ShotWalkPlan plan(std::uint64_t shots, std::uint64_t block_shots = 0, std::uint64_t states = 0) const {
        ShotWalkShape shape;
        shape.n_qubits = n;
        shape.measurements = measurements.size();
        shape.shots = shots;
        shape.register_bits = register_bits;
        shape.outcome_limit = std::uint64_t{1} << n;
        ShotWalkPlan p = *plan_shot_walk(shape, 0);
        if (block_shots) p.block_shots = block_shots;
        if (states) p.states = states;
        return p;
    }

    static std::string text(const Register& reg) {
        std::string t;
        for (auto v : reg) t += char('0' + v);
        return t;
    }
    // The state before measurement `pos`: the qubits it measures each in (|0> + |1>)/sqrt(2),
    // the others as the register says.
    void write(std::size_t pos, const Register& reg, amplitude* state) const {
        const std::uint64_t dim = state_dimension(n);
        for (std::uint64_t i = 0; i < dim; ++i) {
            double a = 1.0;
            for (unsigned q = 0; q < n; ++q) {
                bool measured = false;
                for (unsigned m : measurements[pos]) measured |= m == q;
                if (measured) a *= std::sqrt(0.5);
                else if (qubit_value(i, n, q) != reg[q]) a = 0.0;
            }
            state[i] = a;
        }
    }
    WalkNode node_at(std::size_t pos, Register reg, amplitude* state) {
        ++built;
        auto failing = fail_at.find(text(reg) + "@" + std::to_string(pos));
        if (failing != fail_at.end()) throw std::runtime_error(failing->second);
        WalkNode node;
        node.pos = pos;
        node.reg = std::move(reg);
        if (pos == measurements.size()) {
            node.is_end = true;
            return node;
        }
        for (unsigned q : measurements[pos]) node.mask |= std::uint64_t{1} << (n - 1 - q);
        node.leaves = leaves && pos + 1 == measurements.size();
        node.leaf_writes = writes[pos];
        write(pos, node.reg, state);
        return node;
    }
    WalkNode root(amplitude* state) override { return node_at(0, Register(register_bits, 0), state); }
    WalkNode child(const WalkNode& parent, std::uint64_t key, ChildState& at) override {
        Register reg = parent.reg;
        for (const RegisterWrite& w : writes[parent.pos]) reg[w.bit] = static_cast<std::uint8_t>(qubit_value(key, n, w.qubit));
        // The parent's state must still be whole when a child is built from it.
        std::vector<amplitude> expected(state_dimension(n));
        write(parent.pos, parent.reg, expected.data());
        CHECK(std::equal(expected.begin(), expected.end(), at.parent));
        if (parent.pos + 1 < measurements.size()) at.touched = true;
        return node_at(parent.pos + 1, std::move(reg), at.target);
    }
    void replay(const WalkNode& node, amplitude* state) override {
        ++replays;
        write(node.pos, node.reg, state);
    }
    void uniforms(double* out, std::size_t count) override {
        for (std::size_t i = 0; i < count; ++i) out[i] = draws.at(next_draw++);
    }
    void refuse(ProbabilityError, bool) override { throw std::runtime_error("refused"); }
    bool fatal(const std::exception_ptr&) override { return false; }
    void rewind(std::uint64_t drawn) override { rewound = drawn; }
    void restart() override { ++restarts; }
    void ended(std::uint64_t first, std::span<const std::uint64_t> slots, const Bitstrings& texts) override {
        CHECK(first == memory.size());
        for (std::uint64_t s : slots) {
            CHECK(s < texts.size());
            memory.push_back(std::string(texts[s]));
        }
    }
};

// The draws of shots that each take `path` (one value per measurement: u < 0.5 draws 0).
std::vector<double> scripted(const std::vector<std::vector<int>>& paths) {
    std::vector<double> u;
    for (const auto& path : paths)
        for (int v : path) u.push_back(v ? 0.9 : 0.1);
    return u;
}

TEST(a_circuit_without_measurements_draws_nothing) {
    FakeCircuit c(2, {}, {});
    ShotWalk walk(c.plan(3), c);
    walk.run();
    CHECK(c.next_draw == 0);
    CHECK(c.built == 1);
    CHECK((c.memory == std::vector<std::string>{"00", "00", "00"}));
    CHECK(walk.slot_count(0) == 3);
}

TEST(bitstrings_come_in_shot_order_and_are_counted_in_order_of_first_occurrence) {
    // Two qubits measured together: u picks the basis index (quarters of [0, 1)).
    FakeCircuit c(2, {{0, 1}}, {0.9, 0.1, 0.9, 0.6, 0.1});
    ShotWalk walk(c.plan(5), c);
    walk.run();
    CHECK((c.memory == std::vector<std::string>{"11", "00", "11", "10", "00"}));
    CHECK(walk.texts().size() == 3 && walk.texts()[0] == "11" && walk.texts()[1] == "00" && walk.texts()[2] == "10");
    CHECK(walk.slot_count(0) == 2 && walk.slot_count(1) == 2 && walk.slot_count(2) == 1);
    CHECK(c.built == 4);  // the root and one end per distinct outcome
}

TEST(children_are_keyed_by_the_measured_qubits_only) {
    // Qubit 1 of 3, the middle bit, is measured: whatever the others draw, two children.
    FakeCircuit c(3, {{1}}, {0.05, 0.55, 0.30, 0.80, 0.15});
    ShotWalk walk(c.plan(5), c);
    walk.run();
    CHECK(c.built == 3);
    CHECK((c.memory == std::vector<std::string>{"000", "010", "000", "010", "000"}));
}

TEST(a_root_computed_before_the_walk_is_taken_as_it_is) {
    // Two qubits measured together, the root written by the caller: the walk builds the ends only.
    FakeCircuit c(2, {{0, 1}}, {0.9, 0.1, 0.9, 0.6, 0.1});
    FakeCircuit fresh(2, {{0, 1}}, {0.9, 0.1, 0.9, 0.6, 0.1});
    ShotWalk reference(fresh.plan(5), fresh);
    reference.run();
    WalkRoot root{MappedArray<amplitude>(4), {}};
    root.node = c.root(root.state.data());
    ShotWalk walk(c.plan(5), c, std::move(root));
    walk.run();
    CHECK(c.memory == fresh.memory && c.built == fresh.built && walk.figures().nodes == 4);
}

TEST(the_root_support_counts_the_masked_keys_that_can_be_drawn) {
    // Three qubits, amplitudes at indices 1, 3, 6 and one too small to square (index 4).
    std::vector<amplitude> state(8);
    state[1] = amplitude(0.0, 0.6);
    state[3] = 0.48;
    state[6] = std::sqrt(1 - 0.36 - 0.48 * 0.48);
    state[4] = 1e-170;
    CHECK(root_support(state.data(), 3, 0b111, 100) == 3);
    CHECK(root_support(state.data(), 3, 0b100, 100) == 2);  // qubit 0: 0 (1, 3) and 1 (6)
    CHECK(root_support(state.data(), 3, 0b001, 100) == 2);  // qubit 2: 1 (1, 3) and 0 (6)
    CHECK(root_support(state.data(), 3, 0b101, 100) == 2);  // 01, 01, 10
    CHECK(root_support(state.data(), 3, 0b111, 2) == 2);    // up to the cap
    state[4] = 1e-150;                                      // squared: 1e-300
    CHECK(root_support(state.data(), 3, 0b111, 100) == 4);
    state[4] = 0.0;
    state[6] = std::numeric_limits<double>::quiet_NaN();  // refused by the draw, or counted
    CHECK(root_support(state.data(), 3, 0b110, 100) == 3);
    CHECK(root_support(std::vector<amplitude>(8).data(), 3, 0b111, 100) == 1);  // never below 1
}

TEST(each_node_of_a_block_is_built_once_and_blocks_start_from_the_root) {
    const std::vector<std::vector<int>> paths = {{0, 1, 1}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}, {0, 1, 1}, {1, 0, 1}};
    for (std::uint64_t block : {6, 4, 1}) {
        FakeCircuit c(3, {{0}, {1}, {2}}, scripted(paths));
        ShotWalk walk(c.plan(6, block), c);
        walk.run();
        CHECK((c.memory == std::vector<std::string>{"011", "100", "010", "111", "011", "101"}));
        CHECK(c.next_draw == 18);
        CHECK(walk.figures().blocks == (6 + block - 1) / block);
        if (block == 6) CHECK(c.built == 1 + 2 + 3 + 5);  // the root, the distinct prefixes, the ends
        CHECK(c.replays == 0);
    }
}

TEST(ends_the_walk_writes_itself_and_wide_registers_give_the_builders_bitstrings) {
    // Three measurements of one qubit each. The last one's children written by the walk, and
    // registers wider than 64 bits (held on the heap, interned in more than one word), end in the
    // bitstrings the builder's own children give, with none of those children built.
    const std::vector<std::vector<int>> paths = {{0, 1, 1}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}, {0, 1, 1}, {1, 0, 1}};
    const std::vector<std::string> expected = {"011", "100", "010", "111", "011", "101"};
    for (std::size_t bits : {3, 48, 49, 64, 65, 130}) {
        for (bool leaves : {false, true}) {
            for (std::uint64_t block : {6, 4, 1}) {
                FakeCircuit c(3, {{0}, {1}, {2}}, scripted(paths), bits);
                c.leaves = leaves;
                ShotWalk walk(c.plan(6, block), c);
                walk.run();
                std::vector<std::string> want;
                for (const std::string& e : expected) want.push_back(e + std::string(bits - 3, '0'));
                CHECK(c.memory == want);
                CHECK(walk.texts().size() == 5 && walk.slot_count(0) == 2 && walk.slot_count(1) == 1);
                if (block == 6) CHECK(c.built == (leaves ? 1 + 2 + 3 : 1 + 2 + 3 + 5) && walk.figures().nodes == 11);
            }
        }
    }
}

TEST(many_ends_the_walk_writes_itself_follow_the_writes_in_order) {
    // Nine qubits measured at once, 300 shots: the walk reads each child's register from two bytes
    // of the key. Bits written in another order, some left alone, and one written twice (the
    // later write wins) give the builder's bitstrings.
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<double> u(300);
    for (double& x : u) x = uniform(gen);
    const std::vector<std::vector<RegisterWrite>> cases = {
        {{0, 11}, {1, 5}, {2, 0}, {3, 9}, {4, 2}, {5, 7}, {6, 1}, {7, 10}, {8, 4}},
        {{8, 3}, {0, 3}, {4, 6}, {5, 6}, {2, 8}},
    };
    for (const auto& writes : cases) {
        std::vector<std::vector<std::string>> memories;
        for (bool leaves : {false, true}) {
            FakeCircuit c(9, {{0, 1, 2, 3, 4, 5, 6, 7, 8}}, u, 12);
            c.writes[0] = writes;
            c.leaves = leaves;
            ShotWalk walk(c.plan(300), c);
            walk.run();
            memories.push_back(c.memory);
        }
        CHECK(memories[0] == memories[1]);
        CHECK(memories[0][0].size() == 12);
    }
}

TEST(a_small_pool_computes_parents_again_with_the_same_outcomes) {
    // Every path of four measurements of one qubit: a pool of two states holds the root and one
    // node; the others are computed again from the root.
    std::vector<std::vector<int>> paths;
    for (int p = 0; p < 16; ++p) paths.push_back({p >> 3 & 1, p >> 2 & 1, p >> 1 & 1, p & 1});
    FakeCircuit whole(4, {{0}, {1}, {2}, {3}}, scripted(paths));
    ShotWalk full(whole.plan(16), whole);
    full.run();
    FakeCircuit small(4, {{0}, {1}, {2}, {3}}, scripted(paths));
    ShotWalk walk(small.plan(16, 0, 2), small);
    walk.run();
    CHECK(full.figures().states == 4 && whole.replays == 0);
    CHECK(small.memory == whole.memory);
    CHECK(small.replays > 0 && walk.figures().replays == std::uint64_t(small.replays));
}

TEST(the_first_shot_to_meet_a_failure_decides_the_error_and_the_draws) {
    // Shots 0-3 take 00, 00, 10, 01. The node after "1" fails for shot 2 (drawn before it: two
    // shots of two uniforms and one of its own), the end after "01" for shot 3; the walk meets the
    // latter first (children in order of their keys), and reports the former.
    FakeCircuit c(2, {{0}, {1}}, scripted({{0, 0}, {0, 0}, {1, 0}, {0, 1}}));
    c.fail_at["10@1"] = "first";  // the register 10 before measurement 1
    c.fail_at["01@2"] = "second";
    c.fail_at["11@1"] = "never";  // no register 11 before measurement 1
    ShotWalk walk(c.plan(4), c);
    std::string raised;
    try {
        walk.run();
    } catch (const std::runtime_error& e) {
        raised = e.what();
    }
    CHECK(raised == "first");
    CHECK(c.rewound == 2 * 2 + 1 && c.restarts == 0);
    // An error outside a node's building (here the generator's) puts the generator back.
    struct Failing : FakeCircuit {
        using FakeCircuit::FakeCircuit;
        void uniforms(double*, std::size_t) override { throw std::runtime_error("generator"); }
    };
    Failing g(2, {{0}, {1}}, {});
    ShotWalk broken(g.plan(4), g);
    CHECK(harness::throws<std::runtime_error>([&] { broken.run(); }));
    CHECK(g.restarts == 1 && g.rewound == UINT64_MAX);
}

TEST(the_plan_counts_the_pool_the_draw_the_block_and_the_outcomes) {
    ShotWalkShape shape;
    shape.n_qubits = 20;
    shape.measurements = 5;
    shape.shots = 1000;
    shape.register_bits = 25;
    shape.outcome_limit = std::uint64_t{1} << 25;
    shape.instructions = 100;
    const ShotWalkPlan p = *plan_shot_walk(shape, 24576 * mib);
    CHECK(p.share == 1536 * mib);  // a sixteenth of the machine
    CHECK(p.states == 5);          // one per measurement: the share holds them all
    CHECK(p.draw_bytes == 8 * mib + (16 * mib) / 32);
    CHECK(p.block_shots == 1000 && p.block_bytes == 1000 * (8 * 5 + 40));
    CHECK(p.bytes == 5 * 16 * mib + p.draw_bytes + p.block_bytes + p.outcome_bytes);
    // A distinct bitstring of 25 characters: its text, entry, slot and count in the walk (25 + 56),
    // and the walk's index of 2048 slots and the 1024 before them; a shot's place among them (8).
    // And the stacks of the pass pool's threads still to be made, which a state of 20 qubits may start.
    const std::uint64_t pool = pool_pending_bytes(20);
    CHECK(p.outcome_bytes ==
          1000 * (25 + 56) + 3072 * 8 + 6 * (512 + 25) + 100 * 128 + 1000 * 8 + mib + 11 * 4096 + 8 * 25 + pool);
    // The result made of them, counted once they are drawn: each str of 80 (a header of 49 and the
    // characters, rounded up to 16) and its place among the strs (24, room for their growth), the
    // counts dict of 2048 slots, two bytes of index and 1365 entries each, 3 counts above 256, per
    // shot its place in the list and in the result's copy, and the interpreter's room.
    CHECK(result_bytes(1000, 25, 1000) == 1000 * (80 + 24) + (48 + 2048 * 2 + 1365 * 24) + 3 * 32 + 1000 * 16 + mib);
    CHECK(!result_bytes(std::uint64_t{1} << 60, 25, 1000));
    set_pass_threads(1);  // one thread makes no pool
    CHECK(plan_shot_walk(shape, 24576 * mib)->bytes == p.bytes - pool);
    set_pass_threads(0);
    // What the gates may allocate during the run.
    shape.gate_bytes = 3 * 16 * mib;
    CHECK(plan_shot_walk(shape, 24576 * mib)->bytes == p.bytes + 3 * 16 * mib);
    shape.gate_bytes = 0;
    // A gate that may be left to numpy: its copy of the state and numpy's two arrays.
    shape.numpy_states = 3;
    CHECK(plan_shot_walk(shape, 24576 * mib)->bytes == p.bytes + 3 * 16 * mib);
    shape.numpy_states = 0;
    // At 29 qubits (8 GiB states) the share holds no copy: the root and a working state, and a
    // draw that computes the squared magnitudes again.
    shape.n_qubits = 29;
    const ShotWalkPlan large = *plan_shot_walk(shape, 24576 * mib);
    CHECK(large.states == 2 && !large.draw_squares && large.draw_bytes == (8192 * mib) / 32);
    // An end node's instructions need a state of their own; a run of one measurement holds one.
    shape.measurements = 1;
    CHECK(plan_shot_walk(shape, 24576 * mib)->states == 1);
    shape.scratch_after_last = true;
    CHECK(plan_shot_walk(shape, 24576 * mib)->states == 2);
    // The share never goes below 16 MiB, or two states up to 256 MiB.
    CHECK(shot_walk_share(4, 0) == 16 * mib);
    CHECK(shot_walk_share(24, 1024 * mib) == 256 * mib);
    shape.n_qubits = 60;
    CHECK(!plan_shot_walk(shape, 0));
}

TEST(the_plan_takes_the_largest_pool_and_draw_that_fit_down_to_two_states) {
    ShotWalkShape shape;
    shape.n_qubits = 20;  // states of 16 MiB
    shape.measurements = 8;
    shape.shots = 1000;
    shape.register_bits = 28;
    shape.outcome_limit = 1000;
    const std::uint64_t machine = 24576 * mib;
    const ShotWalkPlan most = *plan_shot_walk(shape, machine);
    CHECK(most.fits && most.states == 8 && most.draw_squares);
    // The same plan when it fits; a state fewer before the squared magnitudes go.
    CHECK(plan_shot_walk(shape, machine, [&](std::uint64_t b) { return b <= most.bytes; })->bytes == most.bytes);
    const ShotWalkPlan no_squares = *plan_shot_walk(shape, machine, [&](std::uint64_t b) { return b < most.bytes; });
    CHECK(no_squares.states == 8 && !no_squares.draw_squares && no_squares.bytes == most.bytes - 8 * mib);
    for (std::uint64_t limit = most.bytes; limit > 30 * mib; limit -= 3 * mib) {
        const ShotWalkPlan p = *plan_shot_walk(shape, machine, [&](std::uint64_t b) { return b <= limit; });
        if (!p.fits) {
            CHECK(p.states == 2 && !p.draw_squares && p.bytes > limit);
            continue;
        }
        CHECK(p.bytes <= limit && p.states >= 2);
        // Neither a state more nor, beside these states, the squared magnitudes would fit.
        CHECK(p.states == 8 || p.bytes + 16 * mib - (p.draw_squares ? 8 * mib : 0) > limit);
        CHECK(p.draw_squares || p.bytes + 8 * mib > limit);
    }
    // The least plan: the root, a working state and the running sums; refused with its bytes.
    const ShotWalkPlan least = *plan_shot_walk(shape, machine, [](std::uint64_t) { return false; });
    CHECK(!least.fits && least.states == 2 && least.draw_bytes == (16 * mib) / 32);
    CHECK(least.bytes == most.bytes - 6 * 16 * mib - 8 * mib - 6 * 4096);
    // No more states than the shots can keep: one per shot beside the state a path builds.
    shape.shots = 3;
    CHECK(plan_shot_walk(shape, machine)->states == 4);
    shape.shots = 1;
    CHECK(plan_shot_walk(shape, machine)->states == 2);
}

}  // namespace

int main() { return harness::run_all(); }
