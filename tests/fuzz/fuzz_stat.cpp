// libFuzzer target: /proc/<pid>/stat text.
//
// Each input is parsed twice: as a whole stat file, where only memory safety
// and not throwing are checked, and as the command name of an otherwise
// well-formed line, where the fields after the name must come out unchanged
// whatever the name holds (blanks, ')', newlines, NULs), because a process
// can give itself any such name.
#include "process_table.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Fields 3 to 17 of a stat line: state, ppid 4242, ..., utime 1234, stime 567.
constexpr std::string_view kTail = " S 4242 10 10 0 -1 4194560 100 0 0 0 1234 567 0 0 20";

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)taskgauge::parse_stat_times(text);
    (void)taskgauge::parse_stat_parent(text);

    const std::string line = "77 (" + std::string(text) + ")" + std::string(kTail) + "\n";
    const auto times = taskgauge::parse_stat_times(line);
    check(times && times->utime == 1234 && times->stime == 567);
    check(taskgauge::parse_stat_parent(line) == 4242);
    return 0;
}
