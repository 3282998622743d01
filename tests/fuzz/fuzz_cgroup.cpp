// libFuzzer target: the cgroup texts the engine reads (mountinfo,
// /proc/self/cgroup, cpu.stat, io.stat, for v2 and for a v1 memory
// hierarchy) and /proc/<pid>/io, which the reaper reads beside them. A
// mount point or path is only ever found on a line that names its kind.
#include "cgroup.h"
#include "process_table.h"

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
    const auto v1 = taskgauge::parse_v1_controller_mount(text, "memory");
    if (v1 && (text.find(" - ") == std::string_view::npos || text.find("cgroup") == std::string_view::npos ||
               text.find("memory") == std::string_view::npos)) {
        std::abort();
    }
    if (const auto path = taskgauge::parse_v1_controller_path(text, "memory")) {
        if (text.find(":memory") == std::string_view::npos && text.find(",memory") == std::string_view::npos) {
            std::abort();
        }
        if (v1) (void)taskgauge::v1_group_dir(*v1, *path);
    }
    (void)taskgauge::parse_cpu_stat(text);
    (void)taskgauge::parse_io_stat(text);
    (void)taskgauge::parse_process_io(text);
    return 0;
}
