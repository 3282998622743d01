// libFuzzer target: the per-process memory files the engine samples (statm,
// and the kB lines of status and smaps_rollup). A figure is only ever read
// from a line that starts with its label.
#include "memory_files.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)taskgauge::parse_statm_resident_pages(text);
    const taskgauge::RollupFigures rollup = taskgauge::parse_smaps_rollup(text);
    if (rollup.uss_bytes && text.find("Private_Dirty:") == std::string_view::npos) std::abort();
    for (std::string_view label : {"VmHWM:", "Pss:"}) {
        if (taskgauge::parse_kb_line(text, label) && text.find(label) == std::string_view::npos) {
            std::abort();
        }
    }
    return 0;
}
