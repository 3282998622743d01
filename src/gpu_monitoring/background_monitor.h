// The function runner's sampling thread: SM utilisation and GPU memory of the
// child process on one GPU, cycle after cycle, until told to stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace taskgauge {

// Runs on its own thread and touches no Python object. Ends when stop is set
// or pid no longer exists; returns at once when the library cannot be
// initialised or gpu_index names no device. It is the only writer of samples
// (at most one non-zero reading per cycle), peak_memory and found while it
// runs; read them only after joining the thread.
void background_monitor_pid(unsigned int pid, unsigned int gpu_index, double interval,
                            std::atomic<bool>& stop, std::vector<double>& samples,
                            std::atomic<std::uint64_t>& peak_memory, std::atomic<bool>& found);

}  // namespace taskgauge
