// libFuzzer target: /proc/<pid>/status text. Without a "VmRSS:" line the
// memory is 0.
#include "process_table.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const double rss = taskgauge::parse_status_rss_mb(text);
    if (text.find("VmRSS:") == std::string_view::npos && rss != 0.0) std::abort();
    return 0;
}
