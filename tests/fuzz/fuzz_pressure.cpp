// libFuzzer target: the pressure files of a group and of /proc/pressure.
// A reading has a some line, totals that are not negative and averages that
// are not negative either.
#include "cgroup.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<taskgauge::Pressure> pressure = taskgauge::parse_pressure(text);
    if (!pressure) return 0;
    if (text.find("some") == std::string_view::npos) std::abort();
    const auto check = [](const taskgauge::PressureLine& line) {
        if (line.total_usec < 0 || line.avg10 < 0.0 || line.avg60 < 0.0 || line.avg300 < 0.0) {
            std::abort();
        }
    };
    check(pressure->some);
    if (pressure->full) {
        if (text.find("full") == std::string_view::npos) std::abort();
        check(*pressure->full);
    }
    const taskgauge::StallTotals totals = taskgauge::stall_totals(pressure, std::nullopt, pressure);
    if (totals.cpu_some_usec != pressure->some.total_usec || totals.memory_some_usec) std::abort();
    return 0;
}
