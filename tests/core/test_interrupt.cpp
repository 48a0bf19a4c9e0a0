// Unit tests of the core's stop hook: the kernels ask it while they work, whatever the layout of
// their targets, a stop unwinds with Interrupted, and an Uninterruptible scope holds it off.
#include <cmath>
#include <vector>

#include "harness.h"
#include "core/interrupt.h"
#include "core/maxcut_diagonals.h"
#include "core/statevector.h"

using namespace velmora::core;

namespace {

int g_asked = 0;
int g_stop_at = -1;  // the question that answers "stop"; -1: never

bool counting_hook() {
    ++g_asked;
    return g_asked == g_stop_at;
}

// Installs the counting hook for one test and removes it afterwards.
struct HookScope {
    explicit HookScope(int stop_at = -1) {
        g_asked = 0;
        g_stop_at = stop_at;
        previous = set_stop_hook(nullptr);
        poll_now();  // starts the count of work afresh
        set_stop_hook(&counting_hook);
    }
    ~HookScope() { set_stop_hook(previous); }
    StopHook previous;
};

const double kH = 1.0 / std::sqrt(2.0);
const amplitude kHadamard[4] = {kH, kH, kH, -kH};
const amplitude kRz[4] = {amplitude(0.9, -0.1), 0.0, 0.0, amplitude(0.9, 0.1)};
const amplitude kCX[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0};

constexpr unsigned kQubits = 23;  // 8 * kPollWork amplitudes
const int kPollsPerPass = static_cast<int>(state_dimension(kQubits) / kPollWork);

TEST(every_kernel_asks_the_hook_while_it_works) {
    std::vector<amplitude> state(state_dimension(kQubits));
    set_basis_state(state.data(), kQubits);
    const unsigned low = kQubits - 1, high = 0;
    struct Case {
        std::vector<unsigned> targets;
        const amplitude* matrix;
    };
    // One and two targets at either end of the index (runs of one amplitude, runs longer than a
    // poll), a diagonal, a permutation and a dense three-target matrix.
    std::vector<amplitude> dense3(64, amplitude(0.125, 0.0));
    const std::vector<Case> cases = {
        {{low}, kHadamard}, {{high}, kHadamard}, {{low}, kRz},          {{high}, kRz},
        {{low, low - 1}, kCX}, {{high, high + 1}, kCX}, {{high, 7, low}, dense3.data()},
    };
    for (const Case& c : cases) {
        HookScope scope;
        apply_matrix(state.data(), kQubits, c.targets, c.matrix);
        CHECK_MSG(g_asked >= kPollsPerPass - 1, "asked " + std::to_string(g_asked));
    }
    std::vector<double> probs(state.size());
    {
        HookScope scope;
        measurement_probabilities(state.data(), kQubits, probs.data());
        CHECK(g_asked >= kPollsPerPass - 1);
    }
    {
        HookScope scope;
        const unsigned q = 3;
        collapse(state.data(), kQubits, std::span<const unsigned>(&q, 1), 0);
        CHECK(g_asked >= kPollsPerPass - 1);
    }
    {
        HookScope scope;
        std::vector<double> diagonal(state.size());
        const WeightedEdge edge{0, 1, 1.0};
        max_cut_diagonal(kQubits, std::span<const WeightedEdge>(&edge, 1), diagonal);
        CHECK(g_asked >= kPollsPerPass - 1);
    }
}

TEST(a_stop_unwinds_and_uninterruptible_work_finishes) {
    std::vector<amplitude> state(state_dimension(kQubits));
    set_basis_state(state.data(), kQubits);
    {
        HookScope scope(2);
        CHECK(harness::throws<Interrupted>([&] { apply_matrix(state.data(), kQubits, std::vector<unsigned>{0}, kHadamard); }));
        CHECK(g_asked == 2);
    }
    set_basis_state(state.data(), kQubits);
    {
        HookScope scope(1);
        {
            Uninterruptible whole;
            apply_matrix(state.data(), kQubits, std::vector<unsigned>{0}, kHadamard);
        }
        CHECK(g_asked == 0);
        CHECK(state[0] == amplitude(kH, 0.0) && state[state.size() / 2] == amplitude(kH, 0.0));
        CHECK(harness::throws<Interrupted>([] { poll_now(); }));
    }
    {
        HookScope scope;  // a hook that never stops changes nothing
        apply_matrix(state.data(), kQubits, std::vector<unsigned>{0}, kHadamard);
        CHECK(std::abs(state[0] - amplitude(1.0, 0.0)) < 1e-15 && std::abs(state[state.size() / 2]) < 1e-15);
    }
}

}  // namespace

int main() { return harness::run_all(); }
