// libFuzzer target: /proc/cpuinfo text, through all three of its parsers.
#include "host_inventory.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Aborting is what makes libFuzzer report the input as a crash, and unlike assert it still works
// under NDEBUG.
void check(bool ok) {
    if (!ok) std::abort();
}

// Only blanks and tabs count, so a trailing '\r' passes. The empty test must come first, since
// front() and back() are undefined on an empty string.
bool trimmed(const std::string& value) {
    return value.empty() || (value.front() != ' ' && value.front() != '\t' &&
                             value.back() != ' ' && value.back() != '\t');
}

bool holds(std::string_view text, std::string_view key) {
    return text.find(key) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const int processors = taskgauge::parse_cpuinfo_processor_count(text);
    // The extra one covers a last line without a newline: "a\nb" has one '\n' but two lines.
    const auto lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
    check(processors >= 0 && processors <= lines);
    // This holds one way only: the word may occur anywhere in the text and the count still be 0.
    check(holds(text, "processor") || processors == 0);

    const std::string model = taskgauge::parse_cpuinfo_model_name(text);
    check(trimmed(model));
    check(holds(text, "model name") || model == "Unknown");

    const std::string architecture = taskgauge::parse_cpuinfo_architecture(text);
    check(trimmed(architecture));
    check(holds(text, "architecture") || architecture == "x86_64");
    return 0;
}
