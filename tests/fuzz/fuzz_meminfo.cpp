// libFuzzer target: /proc/meminfo text. Without a "MemTotal:" line the
// total is 0.
#include "host_inventory.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const double total = taskgauge::parse_meminfo_total_mb(text);
    if (text.find("MemTotal:") == std::string_view::npos && total != 0.0) std::abort();
    return 0;
}
