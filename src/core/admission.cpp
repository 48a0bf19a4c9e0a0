// A run's admission (see admission.h).
#include "core/admission.h"

#include <mutex>

namespace velmora::core {

bool Admission::admit(std::uint64_t bytes) {
    return admit([bytes](const Fits& fits) { return fits(bytes) ? std::optional<std::uint64_t>(bytes) : std::nullopt; });
}

bool Admission::admit(const Choose& choose) {
    release();
    return check(choose, Reservations::every_run);
}

bool Admission::grow(const Choose& choose) { return check(choose, Reservations::other_runs); }

bool Admission::check(const Choose& choose, Reservations reservations) {
    std::unique_lock<std::mutex> lock = admission_lock();
    room_.reset();
    held_ = reservation_.bytes();
    held_mapped_ = held_ - reservation_.unmapped();
    // With other_runs the readings leave this run's reservation out: of what it needs, the part
    // mapped already is in them, the rest is asked for.
    const Fits fits = [&](std::uint64_t bytes) {
        if (bytes <= held_) return true;
        const std::uint64_t more = bytes - held_mapped_;
        const bool large = more >= kLargeRequest;
        if (!room_ || (large && !room_->large)) room_ = memory_room(large, reservations);
        return room_->fits(more);
    };
    const std::optional<std::uint64_t> picked = choose(fits);
    if (!picked) return false;
    if (*picked == held_) return true;
    reservation_ = MemoryReservation();
    reservation_ = MemoryReservation(*picked);
    reservation_.mapped(held_mapped_);
    return true;
}

std::string Admission::refusal(std::uint64_t bytes) const {
    if (!room_) return {};
    return room_->refusal(bytes > held_mapped_ ? bytes - held_mapped_ : 0);
}

}  // namespace velmora::core
