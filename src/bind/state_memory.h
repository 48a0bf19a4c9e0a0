// The text of the MemoryError the simulator raises before allocating state vectors too large for
// this machine. Needs the interpreter: the byte counts are written by Python's int.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::bind {

// Empty when `copies` state vectors of n qubits can be allocated at once; otherwise the text of the
// MemoryError to raise before allocating, naming the bytes needed (16 * 2^n * copies, exact for
// every n) and the reason (core::memory_refusal).
std::string state_memory_error(unsigned n_qubits, unsigned copies = 1);

// The same for `bytes` held at once by a run on n qubits, the number of states cut after two
// decimals: "2.5 state vectors of 28 qubits need 10737420288 bytes, ..."
std::string run_memory_error(unsigned n_qubits, std::uint64_t bytes);

}  // namespace velmora::bind
