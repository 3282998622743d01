// The GPU library queries that the sampler, the listing and the runner's
// sampling thread share: the running-process lookup, one SM utilisation
// reading by the last-seen timestamp ladder, and the pause. Their library
// session is the engine's (nvml_session.h).
#pragma once

#include "nvml_api.h"
#include "nvml_session.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace taskgauge {

constexpr unsigned int kQueryCapacity = 128;
using ProcessBuffer = std::array<nvmlProcessInfo_t, kQueryCapacity>;
using UtilisationBuffer = std::array<nvmlProcessUtilizationSample_t, kQueryCapacity>;

// Last-seen time stamps, passed as they stand: the library returns the samples
// newer than the stamp, so an early stamp asks for everything it still holds.
// Widening steps find a process whose first try came back empty.
constexpr std::array<unsigned long long, 5> kLastSeenLadder = {500, 1000, 2000, 5000, 10000};

// The library's text for a failed status.
std::string nvml_error_text(nvmlReturn_t status);

// GPU memory of pid from one running-process query: empty when the query
// fails or the process is not listed.
std::optional<std::uint64_t> process_memory_bytes(nvmlDevice_t device, unsigned int pid,
                                                  ProcessBuffer& entries);

// One SM utilisation reading of pid: the first non-zero smUtil of pid, trying
// the ladder's stamps in order; empty when no stamp yields one.
std::optional<std::uint32_t> sm_utilisation_reading(nvmlDevice_t device, unsigned int pid,
                                                    UtilisationBuffer& samples);

// Sleeps for the given seconds, resuming after a signal for the time left.
// Zero, negative and not-a-number intervals do not sleep.
void pause_for(double seconds);

}  // namespace taskgauge
