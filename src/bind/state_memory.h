// The text of the MemoryError the simulator raises before allocating state vectors too large for
// this machine. Needs the interpreter: the byte counts are written by Python's int.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::core {
struct ShotWalkPlan;
}  // namespace velmora::core

namespace velmora::bind {

// Empty when `copies` state vectors of n qubits can be allocated at once; otherwise the text of the
// MemoryError to raise before allocating, naming the bytes needed (16 * 2^n * copies, exact for
// every n) and the reason (core::memory_refusal).
std::string state_memory_error(unsigned n_qubits, unsigned copies = 1);

// What a run's walk holds, to begin the text of its MemoryError: in state vectors, the number cut
// after two decimals, where its states are most of it ("2.5 state vectors of 28 qubits need
// 10737420288 bytes"), otherwise in bytes ("a run of 50000000 shots on 1 qubit needs 1600... bytes").
std::string run_memory_needs(const core::ShotWalkPlan& plan);

}  // namespace velmora::bind
