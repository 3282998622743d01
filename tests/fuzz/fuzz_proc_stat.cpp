// libFuzzer target: /proc/stat text. Only an empty file has no first line.
#include "process_table.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto total = taskgauge::parse_system_cpu_time(text);
    if (total.has_value() == text.empty()) std::abort();
    return 0;
}
