// libFuzzer target: the cgroup v2 texts the engine reads (mountinfo,
// /proc/self/cgroup, cpu.stat). A mount point or path is only ever found on
// a line that names the unified hierarchy.
#include "cgroup.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (taskgauge::parse_cgroup2_mount(text) && text.find("cgroup2") == std::string_view::npos) {
        std::abort();
    }
    if (taskgauge::parse_unified_path(text) && text.find("0::") == std::string_view::npos) {
        std::abort();
    }
    (void)taskgauge::parse_cpu_stat(text);
    return 0;
}
