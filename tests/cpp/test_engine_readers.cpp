// The engine's own readers on fixture text: per-process memory files and
// the cgroup v2 files.
#include <gtest/gtest.h>

#include "cgroup.h"
#include "fixtures.h"
#include "memory_files.h"
#include "process_table.h"

namespace taskgauge {
namespace {

TEST(MemoryFiles, StatmResidentIsTheSecondField) {
    // size resident shared text lib data dt, in pages
    EXPECT_EQ(parse_statm_resident_pages("2730 845 683 1 0 112 0\n"), 845);
    EXPECT_EQ(parse_statm_resident_pages("2730\n"), std::nullopt);
    EXPECT_EQ(parse_statm_resident_pages(""), std::nullopt);
}

TEST(MemoryFiles, KbLinesMatchTheirLabelExactly) {
    const std::string rollup = fixture_text("memory/smaps_rollup_of_forked_worker");
    // Pss, not Pss_Anon or Pss_Dirty that follow it, and not Rss.
    EXPECT_EQ(parse_kb_line(rollup, "Pss:"), 210344);
    EXPECT_EQ(parse_kb_line(rollup, "Rss:"), 1049600);
    EXPECT_EQ(parse_kb_line("VmPeak:\t  9000 kB\nVmHWM:\t    2048 kB\n", "VmHWM:"), 2048);
    // A zombie's status has no memory lines at all.
    EXPECT_EQ(parse_kb_line("Name:\tx\nState:\tZ (zombie)\n", "VmHWM:"), std::nullopt);
    EXPECT_EQ(parse_kb_line("VmHWM:\n", "VmHWM:"), std::nullopt);
}

TEST(ProcessIo, StorageBytesNotCallBytes) {
    // rchar/wchar (every read and write call) and cancelled_write_bytes
    // carry numbers of their own that must not be taken instead.
    const IoCounters io = parse_process_io(fixture_text("io/io_after_dd_reaped"));
    EXPECT_EQ(io.read_bytes, 4096);
    EXPECT_EQ(io.write_bytes, 20971520);
    // A file cut short, and a line whose number does not convert.
    const IoCounters cut = parse_process_io("rchar: 1\nwchar: 2\nread_bytes: x\n");
    EXPECT_EQ(cut.read_bytes, std::nullopt);
    EXPECT_EQ(cut.write_bytes, std::nullopt);
    EXPECT_EQ(parse_process_io("").read_bytes, std::nullopt);
}

TEST(Cgroup, TheUnifiedMountIsFoundAmongTheV1Ones) {
    EXPECT_EQ(parse_cgroup2_mount(fixture_text("memory/mountinfo_hybrid_hierarchy")),
              "/sys/fs/cgroup/unified");
    EXPECT_EQ(parse_cgroup2_mount("32 31 0:27 / /sys/fs/cgroup/memory rw - cgroup cgroup rw\n"),
              std::nullopt);
}

TEST(Cgroup, TheUnifiedPathIsTheZeroLine) {
    EXPECT_EQ(parse_unified_path("4:memory:/a/b\n0::/user.slice/x.scope\n"), "/user.slice/x.scope");
    EXPECT_EQ(parse_unified_path("0::/\n"), "/");
    EXPECT_EQ(parse_unified_path("4:memory:/a/b\n"), std::nullopt);
}

TEST(Cgroup, TotalsFromAGroupFolder) {
    const GroupTotals with = read_group_totals(fixture_path("cgroup_group_with_memory_controller"));
    EXPECT_EQ(with.user_usec, 2000000);
    EXPECT_EQ(with.system_usec, 500000);
    EXPECT_EQ(with.usage_usec, 2500000);
    EXPECT_EQ(with.memory_peak_bytes, 314572800);

    const GroupTotals without = read_group_totals(fixture_path("cgroup_group_without_memory_controller"));
    EXPECT_EQ(without.user_usec, 30);
    EXPECT_EQ(without.memory_peak_bytes, std::nullopt);
    EXPECT_EQ(read_group_members(fixture_path("cgroup_group_without_memory_controller")),
              std::vector<int>{12});
}

TEST(Cgroup, NoGroupIsMadeOutsideACgroupHierarchy) {
    // A plain folder takes a mkdir but is no group; nothing may be made there.
    EXPECT_EQ(create_group(fixture_path("memory")), "");
    EXPECT_EQ(create_group(""), "");
}

}  // namespace
}  // namespace taskgauge
