// libFuzzer target: /proc/<pid>/task/<tid>/children text. Only ids that are
// digits and fit an int come out, never more than there are words.
#include "process_table.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t ids = 0;
    taskgauge::parse_children(text, [&](int id) {
        if (id < 0) std::abort();
        ++ids;
    });
    if (ids > size / 2 + 1) std::abort();
    return 0;
}
