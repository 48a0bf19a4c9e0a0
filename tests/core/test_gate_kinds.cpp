// Checks of the standard-gate table: every matrix is unitary, every adjoint rule inverts its gate,
// the rows are consistent with one another, and selected entries match numpy's results bit for bit.
// A standalone program on the shared harness: one line per test, a closing count, and a non-zero
// exit status when a test failed.
#include "core/gate_kinds.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

using velmora::core::AdjointRule;
using velmora::core::cplx;
using velmora::core::GateKind;
using velmora::core::kGateKinds;
using velmora::core::kNumGateKinds;
using velmora::core::kSqrt2Inv;

namespace {

// Angles cover zero, π and π/2, a negative value, a generic one, a tiny one near zero and one
// beyond 2π; the unitarity test tries every row at each combination.
constexpr double kPi = 3.141592653589793;
const std::array<double, 7> kAngles = {0.0, kPi, kPi / 2, -0.3, 1.234, 1e-9, 7.5};

// Copies the double's bytes into an integer, so comparisons tell 0.0 from -0.0, which == treats as
// equal.
std::uint64_t bits(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Equal including the sign of zero.
bool same_bits(cplx a, cplx b) {
    return bits(a.real()) == bits(b.real()) && bits(a.imag()) == bits(b.imag());
}

// Linear search by name, returning nullptr when no row matches; table_is_consistent checks the
// result, while the later tests dereference it directly.
const GateKind* find(const std::string& name) {
    for (const auto& k : kGateKinds)
        if (name == k.name) return &k;
    return nullptr;
}

// Matrix side 2^n_targets: 2, 4 or 8 for one, two or three targets.
int dim_of(const GateKind& k) { return 1 << k.n_targets; }

std::vector<cplx> matrix_of(const GateKind& k, const std::array<double, 3>& params) {
    // Row-major dim × dim buffer filled with NaN before the row's matrix function writes it from
    // params, so an entry left unwritten is NaN rather than zero.
    std::vector<cplx> m(dim_of(k) * dim_of(k), cplx{NAN, NAN});
    k.matrix(params.data(), m.data());
    return m;
}

// The name plus the row's parameters in std::to_string's six-decimal form, e.g. "RX(3.141593)",
// for failure messages.
std::string label(const GateKind& k, const std::array<double, 3>& p) {
    std::string s = k.name;
    s += "(";
    for (int i = 0; i < k.n_params; ++i) s += (i ? ", " : "") + std::to_string(p[i]);
    return s + ")";
}

// Every combination of kAngles over the row's parameters (one empty tuple for a fixed gate).
std::vector<std::array<double, 3>> parameter_sets(const GateKind& k) {
    // Counts t from 0 to 7^n_params - 1 and reads its base-7 digits, lowest first, as indexes into
    // kAngles; for three parameters t = 8 gives (π, π, 0). Unused slots stay 0, and a fixed gate
    // gets one all-zero set.
    std::vector<std::array<double, 3>> out;
    std::size_t total = 1;
    for (int i = 0; i < k.n_params; ++i) total *= kAngles.size();
    for (std::size_t t = 0; t < total; ++t) {
        std::array<double, 3> p{};
        std::size_t r = t;
        for (int i = 0; i < k.n_params; ++i, r /= kAngles.size()) p[i] = kAngles[r % kAngles.size()];
        out.push_back(p);
    }
    return out;
}

// Largest |a[i] - b[i]| over the entries; b must be at least as long as a.
double max_deviation(const std::vector<cplx>& a, const std::vector<cplx>& b) {
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::fmax(worst, std::abs(a[i] - b[i]));
    return worst;
}

// Sets out[c][r] = conj(m[r][c]) with both matrices in row-major order.
std::vector<cplx> conj_transpose(const std::vector<cplx>& m, int dim) {
    std::vector<cplx> out(m.size());
    for (int r = 0; r < dim; ++r)
        for (int c = 0; c < dim; ++c) out[c * dim + r] = std::conj(m[r * dim + c]);
    return out;
}

// Checks each row's metadata against the fixed row order and against the other rows it names.
TEST(table_is_consistent) {
    CHECK_MSG(kNumGateKinds == 31, "31 rows");
    const char* order[] = {"H",  "X",   "Y",   "Z",    "S",     "Sdg",    "T",   "Tdg",
                           "SX", "SXdg", "CX",  "CY",   "CZ",    "SWAP",   "CCX", "CSWAP",
                           "RX", "RY",   "RZ",  "Phase", "U1",   "U2",     "U3",  "U",
                           "CRX", "CRY", "CRZ", "CPhase", "RXX", "RYY",    "RZZ"};
    // Indexed by n_targets; slot 0 is never compared because the range check before it
    // short-circuits.
    const char* validators[] = {nullptr, "_check_single", "_check_two", "_check_three"};
    for (std::size_t i = 0; i < kNumGateKinds; ++i) {
        const GateKind& k = kGateKinds[i];
        const std::string name = k.name;
        CHECK_MSG(name == order[i], "row " + std::to_string(i) + " is " + order[i]);
        CHECK_MSG(k.doc != nullptr && *k.doc != '\0', name + " has a docstring");
        CHECK_MSG(k.n_targets >= 1 && k.n_targets <= 3 &&
                   std::string(velmora::core::targets_validator(k)) == validators[k.n_targets],
               name + " validator matches its arity");
        // rfind(prefix, 0) == 0 is a starts-with test: the message must begin with the row's own
        // name.
        CHECK_MSG(std::string(k.targets_message).rfind(name + " gate requires exactly ", 0) == 0,
               name + " arity message names the class");
        // A params message exists exactly when the gate takes parameters; parameter names fill the
        // first n_params of the three slots and are null after.
        CHECK_MSG((k.n_params == 0) == (k.params_message == nullptr), name + " params message");
        if (k.params_message)
            CHECK_MSG(std::string(k.params_message).rfind(name + " gate requires ", 0) == 0,
                   name + " params message names the class");
        for (int p = 0; p < 3; ++p)
            CHECK_MSG((p < k.n_params) == (k.param_names[p] != nullptr), name + " parameter names");

        // Only U2, U3 and U use the default adjoint; every other row names a partner and has a
        // non-empty annotation.
        const bool is_default = k.adjoint_rule == AdjointRule::Default;
        CHECK_MSG(is_default == (k.adjoint_partner == nullptr) &&
                   is_default == velmora::core::adjoint_annotation(k).empty(),
               name + " has a partner and annotation exactly when it has its own adjoint");
        CHECK_MSG(k.exported == (name != "SXdg"), name + " exported unless SXdg");
        CHECK_MSG(is_default == (name == "U2" || name == "U3" || name == "U"),
               name + " default adjoint only for U2, U3, U");
        if (is_default) continue;
        // Pairing must be symmetric: the partner exists and its own partner is this row.
        const GateKind* partner = find(k.adjoint_partner);
        CHECK_MSG(partner != nullptr && std::string(partner->adjoint_partner) == name,
               name + " partner exists and inverts back");
        // A row that negates its parameter is its own partner and has one parameter; the partner
        // rule is only for fixed gates.
        if (k.adjoint_rule == AdjointRule::NegateFirstParam)
            CHECK_MSG(k.n_params == 1 && partner == &k, name + " negates its one parameter");
        else
            CHECK_MSG(k.n_params == 0, name + " partner rule only for fixed gates");
        // The expected annotation is the partner's name in single quotes, so a partner "P" gives
        // "'P'", except SX, whose annotation is 'Gate'.
        std::string annotation = name == "SX" ? "Gate" : k.adjoint_partner;
        annotation.insert(annotation.begin(), '\'');
        annotation.push_back('\'');
        CHECK_MSG(velmora::core::adjoint_annotation(k) == annotation, name + " adjoint annotation");
    }
}

// For each row and each parameter set, builds M·M† by the triple loop and requires it within 1e-12
// of the identity.
TEST(matrices_are_unitary) {
    for (const auto& k : kGateKinds) {
        const int dim = dim_of(k);
        std::vector<cplx> identity(dim * dim, 0.0);
        for (int i = 0; i < dim; ++i) identity[i * dim + i] = 1.0;
        for (const auto& p : parameter_sets(k)) {
            const auto m = matrix_of(k, p);
            const auto md = conj_transpose(m, dim);
            std::vector<cplx> prod(dim * dim, 0.0);
            for (int r = 0; r < dim; ++r)
                for (int c = 0; c < dim; ++c)
                    for (int j = 0; j < dim; ++j) prod[r * dim + c] += m[r * dim + j] * md[j * dim + c];
            CHECK_MSG(max_deviation(prod, identity) < 1e-12, label(k, p) + " M M^dagger = I");
        }
    }
}

// For rows with their own adjoint, the partner's matrix, at the negated first parameter when the
// rule says so, must equal the conjugate transpose within 1e-12; the failure label shows the
// parameters passed to the partner.
TEST(adjoint_partner_inverts) {
    for (const auto& k : kGateKinds) {
        if (k.adjoint_rule == AdjointRule::Default) continue;
        const GateKind& partner = *find(k.adjoint_partner);
        for (auto p : parameter_sets(k)) {
            const auto expected = conj_transpose(matrix_of(k, p), dim_of(k));
            if (k.adjoint_rule == AdjointRule::NegateFirstParam) p[0] = -p[0];
            CHECK_MSG(max_deviation(matrix_of(partner, p), expected) < 1e-12,
                   label(k, p) + " partner matrix is the conjugate transpose");
        }
    }
    // The S and SX pairs are exact inverses, element for element.
    for (const char* name : {"S", "Sdg", "SX", "SXdg"}) {
        const GateKind& k = *find(name);
        const auto expected = conj_transpose(matrix_of(k, {}), 2);
        CHECK_MSG(matrix_of(*find(k.adjoint_partner), {}) == expected,
               std::string(name) + " partner is exactly the conjugate transpose");
    }
}

// CX, SWAP, CCX and CSWAP are the identity with two basis states exchanged, exactly.
TEST(permutation_gates_are_exact) {
    // a and b are the exchanged basis indexes: CX 2 and 3 (binary 10, 11), SWAP 1 and 2 (01, 10),
    // CCX 6 and 7 (110, 111), CSWAP 5 and 6 (101, 110).
    struct Case { const char* name; int a, b; };
    for (const Case& c : {Case{"CX", 2, 3}, Case{"SWAP", 1, 2}, Case{"CCX", 6, 7},
                          Case{"CSWAP", 5, 6}}) {
        const GateKind& k = *find(c.name);
        const int dim = dim_of(k);
        const auto m = matrix_of(k, {});
        auto image = [&](int i) { return i == c.a ? c.b : i == c.b ? c.a : i; };
        bool ok = true;
        // Each entry must be exactly 1 where the column is the row's image and exactly +0.0
        // elsewhere, so a -0.0 fails.
        for (int r = 0; r < dim; ++r)
            for (int col = 0; col < dim; ++col)
                ok = ok && same_bits(m[r * dim + col], image(r) == col ? cplx{1.0, 0.0} : cplx{0.0, 0.0});
        CHECK_MSG(ok, std::string(c.name) + " exchanges " + std::to_string(c.a) + " and " + std::to_string(c.b));
    }
}

// Entries as numpy computes them from the same formulas (hex floats, sign of zero included).
TEST(entries_match_numpy) {
    CHECK_MSG(bits(kSqrt2Inv) == bits(0x1.6a09e667f3bccp-1), "1/sqrt(2) is 0.7071067811865475");
    struct Entry { const char* name; std::array<double, 3> params; int index; cplx value; };
    // The cosine of the double nearest π/2, a tiny positive value rather than 0, which appears
    // wherever a formula takes cos(π/2).
    const double cos_half_pi = 0x1.1a62633145c07p-54;  // 6.123233995736766e-17
    // An index is row * dim + col: in a 4 × 4 matrix 11 is row 2, column 3, 15 is row 3, column 3
    // and 6 is row 1, column 2.
    const Entry entries[] = {
        {"H", {}, 0, {0x1.6a09e667f3bccp-1, 0.0}},
        {"H", {}, 3, {-0x1.6a09e667f3bccp-1, 0.0}},
        {"Y", {}, 1, {-0.0, -1.0}},
        {"Y", {}, 2, {0.0, 1.0}},
        {"Sdg", {}, 3, {-0.0, -1.0}},
        {"CY", {}, 11, {-0.0, -1.0}},
        {"T", {}, 3, {0x1.6a09e667f3bcdp-1, 0x1.6a09e667f3bccp-1}},
        {"Tdg", {}, 3, {0x1.6a09e667f3bcdp-1, -0x1.6a09e667f3bccp-1}},
        {"SX", {}, 1, {0.5, -0.5}},
        {"RX", {kPi}, 0, {cos_half_pi, 0.0}},
        {"RX", {kPi}, 1, {0.0, -1.0}},
        {"RY", {-0.3}, 1, {0x1.320c9e9dfed22p-3, 0.0}},
        {"RZ", {kPi}, 0, {cos_half_pi, -1.0}},
        {"RZ", {kPi}, 3, {cos_half_pi, 1.0}},
        {"RZ", {1.234}, 0, {0x1.a198ab43f9893p-1, -0x1.283d117c46a26p-1}},
        {"U1", {1.234}, 3, {0x1.526571fe8c7a5p-2, 0x1.e33c23ed44442p-1}},
        {"U2", {1.234, -0.3}, 0, {0x1.6a09e667f3bccp-1, 0.0}},
        {"U2", {1.234, -0.3}, 1, {-0x1.59de66a63d5a4p-1, 0x1.abf57f3b116fap-3}},
        {"U2", {1.234, -0.3}, 2, {0x1.de90895382034p-3, 0x1.55b2dd6b83b7ep-1}},
        {"U2", {1.234, -0.3}, 3, {0x1.ae8d874de64ffp-2, 0x1.2314b2a454a1dp-1}},
        {"U3", {1.234, -0.3, 7.5}, 0, {0x1.a198ab43f9893p-1, 0.0}},
        {"U3", {1.234, -0.3, 7.5}, 1, {-0x1.9abf39a015448p-3, -0x1.15df2b1621c4fp-1}},
        {"U3", {1.234, -0.3, 7.5}, 2, {0x1.1b01eb27e91abp-1, -0x1.5e2d8b5d1b33dp-3}},
        {"U3", {1.234, -0.3, 7.5}, 3, {0x1.fc17311c5969dp-2, 0x1.4b6eccdf8212bp-1}},
        {"U", {1.234, -0.3, 7.5}, 1, {-0x1.9abf39a015448p-3, -0x1.15df2b1621c4fp-1}},
        {"U3", {0.0, 0.0, 0.0}, 1, {0.0, -0.0}},  // (-e^(i lam)) * s: negated before the product
        {"CRX", {1e-9}, 11, {0.0, -0x1.12e0be826d695p-31}},
        {"CPhase", {kPi / 2}, 15, {cos_half_pi, 1.0}},
        {"RXX", {7.5}, 0, {-0x1.a4205b28667f7p-1, 0.0}},
        {"RXX", {7.5}, 3, {0.0, 0x1.24a3af6750621p-1}},
        {"RXX", {0.0}, 3, {0.0, -0.0}},
        {"RYY", {7.5}, 3, {-0.0, -0x1.24a3af6750621p-1}},  // 1j * s with s < 0
        {"RYY", {7.5}, 6, {0.0, 0x1.24a3af6750621p-1}},
        {"RZZ", {-0.3}, 0, {0x1.fa4033e5ee937p-1, 0x1.320c9e9dfed22p-3}},
        {"RZZ", {-0.3}, 5, {0x1.fa4033e5ee937p-1, -0x1.320c9e9dfed22p-3}},
    };
    // Every entry must match bit for bit; dereferencing find assumes each listed name is in the
    // table.
    for (const Entry& e : entries) {
        const GateKind& k = *find(e.name);
        const cplx got = matrix_of(k, e.params)[e.index];
        char buf[160];
        // %a prints hex floats, the table's own notation, so a mismatch in the last bit or the
        // sign of zero shows; snprintf cuts a message longer than the buffer.
        std::snprintf(buf, sizeof buf, "%s entry %d: got (%a, %a), want (%a, %a)",
                      label(k, e.params).c_str(), e.index, got.real(), got.imag(), e.value.real(),
                      e.value.imag());
        CHECK_MSG(same_bits(got, e.value), buf);
    }
}

}  // namespace

// Exit status 0 only when every test passed.
int main() { return harness::run_all(); }
