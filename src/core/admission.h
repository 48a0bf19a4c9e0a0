// A run's admission: what it will take checked against the memory the process may take now, and
// reserved while it runs (core/state_buffer.h: MemoryRoom, MemoryReservation). Every check is made
// under the admission lock, so that two runs never count the same memory as free, and the readings
// of the last check stay with the admission to word its refusal.
//
//   admit   the first check: the room beside what every run in flight has reserved, this one's too
//   grow    a later, larger need of a run admitted already: its own reservation is its to use, and
//           what it has mapped of it is in the readings
//   release the reservation given back (an admission's end does it as well)
#pragma once

#include "core/state_buffer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmora::core {

class VELMORA_CORE_API Admission {
public:
    // Whether `bytes` fits the room of the check in progress (read at the first question, and again
    // with the readings of large requests when the first large one comes).
    using Fits = std::function<bool(std::uint64_t)>;
    // Picks, given such a question, the bytes to reserve; nullopt when nothing the run could take
    // fits.
    using Choose = std::function<std::optional<std::uint64_t>(const Fits&)>;

    Admission() = default;
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // Reserves `bytes` when they fit, or what `choose` picks; false (nothing reserved) otherwise.
    bool admit(std::uint64_t bytes);
    bool admit(const Choose& choose);
    // The reservation raised to what `choose` picks, when more than it holds fits beside the other
    // runs' reservations; false (the reservation kept as it was) otherwise. A pick within what is
    // reserved already fits without a reading.
    bool grow(const Choose& choose);
    void release() { reservation_ = MemoryReservation(); }

    // `bytes` of the reservation are now mapped by the run: the readings of other checks show them.
    void mapped(std::uint64_t bytes) { reservation_.mapped(bytes); }
    std::uint64_t bytes() const { return reservation_.bytes(); }

    // Why `bytes` did not fit, as the readings of the last check say, worded as MemoryRoom::refusal
    // (for grow(), what they lacked beside the part of the reservation mapped then); empty when that
    // check read nothing.
    std::string refusal(std::uint64_t bytes) const;

private:
    bool check(const Choose& choose, Reservations reservations);

    MemoryReservation reservation_;
    std::optional<MemoryRoom> room_;  // the readings of the last check
    std::uint64_t held_ = 0;          // what that check took as the run's own: reserved, and mapped
    std::uint64_t held_mapped_ = 0;
};

}  // namespace velmora::core
