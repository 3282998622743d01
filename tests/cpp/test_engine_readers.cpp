// The engine's own readers on fixture text: per-process memory and I/O
// files, the cgroup v2 files; and the grouping of members by command name.
#include <gtest/gtest.h>

#include "cgroup.h"
#include "fixtures.h"
#include "member_files.h"
#include "memory_files.h"
#include "process_table.h"
#include "top_processes.h"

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

TEST(MemoryFiles, RollupGivesPssAndThePrivatePagesAsUss) {
    // A forked function that wrote 100 MiB beside the 1 GiB it shares with
    // its caller: its own pages are Private_Clean + Private_Dirty.
    const RollupFigures wrote =
        parse_smaps_rollup(fixture_text("memory/smaps_rollup_of_function_that_wrote_100_mib"));
    EXPECT_EQ(wrote.pss_bytes, 628416LL * 1024);
    EXPECT_EQ(wrote.uss_bytes, (28LL + 103400) * 1024);
    EXPECT_EQ(wrote.rss_bytes, 1153104LL * 1024);  // of the same walk
    // A worker that only shares: no page of its own, which is 0, not unknown.
    const RollupFigures shares =
        parse_smaps_rollup(fixture_text("memory/smaps_rollup_of_forked_worker"));
    EXPECT_EQ(shares.pss_bytes, 210344LL * 1024);
    EXPECT_EQ(shares.uss_bytes, 0);
    // A zombie's rollup is empty; a cut one lacks what it lacks.
    EXPECT_EQ(parse_smaps_rollup("").pss_bytes, std::nullopt);
    EXPECT_EQ(parse_smaps_rollup("").uss_bytes, std::nullopt);
    const RollupFigures cut = parse_smaps_rollup("Pss:  10 kB\nPrivate_Clean:  4 kB\n");
    EXPECT_EQ(cut.pss_bytes, 10 * 1024);
    EXPECT_EQ(cut.uss_bytes, std::nullopt);
    // Figures past what bytes can hold are damage, never a wrapped size.
    const RollupFigures huge = parse_smaps_rollup(
        "Pss: 9223372036854775807 kB\nPrivate_Clean: 6000000000000000 kB\n"
        "Private_Dirty: 6000000000000000 kB\n");
    EXPECT_EQ(huge.pss_bytes, std::nullopt);
    EXPECT_EQ(huge.uss_bytes, std::nullopt);
    EXPECT_EQ(kb_to_bytes(-1), std::nullopt);
    EXPECT_EQ(kb_to_bytes(3), 3072);
}

MemberReading member(int pid, const char* name, std::int64_t ticks, std::int64_t pages) {
    MemberReading one;
    one.pid = pid;
    one.read = true;
    one.name = name;
    one.times.utime = ticks - ticks / 3;
    one.times.stime = ticks / 3;
    one.times.cutime = 1000;  // a reaper's children: not the process's own
    one.resident_pages = pages;
    return one;
}

TEST(TopProcesses, MembersAreCountedOnceUnderTheirLastName) {
    const std::int64_t page = page_size_bytes();
    ProcessTally tally;
    // pid 1 is the supervisor; 11 is still the copy of its parent, before its exec.
    tally_sample(tally, {member(1, "supervisor", 0, 10), member(10, "make", 5, 100),
                         member(11, "python3", 0, 50000)}, 1, false);
    tally_sample(tally, {member(1, "supervisor", 0, 10), member(10, "make", 20, 100),
                         member(11, "cc1", 30, 2000), member(12, "cc1", 50, 1000)}, 1, false);
    tally_peak(tally, 10, 300 * page);  // make's VmHWM, between two samples
    tally_peak(tally, 99, 900000 * page);  // not a member: ignored
    // 11 has ended; 12's times went down: another process was given its pid.
    // 13 could not be read (gone while listed).
    MemberReading gone = member(13, "cc1", 70, 70);
    gone.read = false;
    tally_sample(tally, {member(1, "supervisor", 0, 10), member(10, "make", 25, 100),
                         member(12, "cc1", 3, 500), gone}, 1, false);

    const std::vector<TopProcess> top = top_processes(tally, 20, 100.0);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].name, "cc1");
    EXPECT_EQ(top[0].processes, 3);
    EXPECT_DOUBLE_EQ(top[0].cpu_seconds, (30 + 50 + 3) / 100.0);
    EXPECT_EQ(top[0].peak_rss_bytes, 2000 * page);  // not the copy's 50000 pages
    EXPECT_EQ(top[1].name, "make");
    EXPECT_EQ(top[1].processes, 1);
    EXPECT_DOUBLE_EQ(top[1].cpu_seconds, 0.25);
    EXPECT_EQ(top[1].peak_rss_bytes, 300 * page);

    const std::vector<TopProcess> first = top_processes(tally, 1, 100.0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].name, "cc1");
}

TEST(TopProcesses, AWatchedProcessCountsOnlyWhatItUsesWhileWatched) {
    ProcessTally tally;
    tally_sample(tally, {member(40, "worker", 900, 10)}, -1, true);
    tally_sample(tally, {member(40, "worker", 950, 10), member(41, "child", 7, 10)}, -1, false);
    const std::vector<TopProcess> top = top_processes(tally, 20, 100.0);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].name, "worker");
    EXPECT_DOUBLE_EQ(top[0].cpu_seconds, 0.5);
    EXPECT_EQ(top[1].name, "child");
    EXPECT_DOUBLE_EQ(top[1].cpu_seconds, 0.07);  // started while watched: all of it
    EXPECT_TRUE(top_processes(ProcessTally{}, 20, 100.0).empty());
}

TEST(Cgroup, TheUnifiedMountIsFoundAmongTheV1Ones) {
    EXPECT_EQ(parse_cgroup2_mount(fixture_text("memory/mountinfo_hybrid_hierarchy")),
              "/sys/fs/cgroup/unified");
    EXPECT_EQ(parse_cgroup2_mount("32 31 0:27 / /sys/fs/cgroup/memory rw - cgroup cgroup rw\n"),
              std::nullopt);
}

TEST(Cgroup, TheV1MemoryHierarchyIsFoundByItsSuperOptions) {
    const auto hybrid = parse_v1_controller_mount(fixture_text("memory/mountinfo_hybrid_hierarchy"), "memory");
    ASSERT_TRUE(hybrid);
    EXPECT_EQ(hybrid->mount_point, "/sys/fs/cgroup/memory");
    EXPECT_EQ(hybrid->root, "/");
    // In a container the mount shows only the container's sub-tree; a
    // hierarchy named memory_pressure (name=...) carries no controller.
    const std::string container = fixture_text("memory/mountinfo_container_cgroup_v1");
    const auto inside = parse_v1_controller_mount(container, "memory");
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->mount_point, "/sys/fs/cgroup/memory");
    EXPECT_EQ(inside->root, "/docker/4c1d");
    EXPECT_EQ(parse_v1_controller_mount(container, "cpuacct")->mount_point, "/sys/fs/cgroup/cpu,cpuacct");
    EXPECT_EQ(parse_v1_controller_mount(container, "pids"), std::nullopt);
    // A cgroup2 mount is no v1 hierarchy, whatever its options.
    EXPECT_EQ(parse_v1_controller_mount("42 31 0:39 / /u rw - cgroup2 cgroup2 rw,memory\n", "memory"),
              std::nullopt);

    EXPECT_EQ(parse_v1_controller_path("5:cpu,cpuacct:/a\n4:memory:/p/x\n0::/\n", "memory"), "/p/x");
    EXPECT_EQ(parse_v1_controller_path("5:cpu,cpuacct:/a\n", "cpuacct"), "/a");
    EXPECT_EQ(parse_v1_controller_path("9:name=memory:/n\n0::/\n", "memory"), std::nullopt);

    EXPECT_EQ(v1_group_dir(*hybrid, "/p/x"), "/sys/fs/cgroup/memory/p/x");
    EXPECT_EQ(v1_group_dir(*hybrid, "/"), "/sys/fs/cgroup/memory");
    EXPECT_EQ(v1_group_dir(*inside, "/docker/4c1d/job"), "/sys/fs/cgroup/memory/job");
    EXPECT_EQ(v1_group_dir(*inside, "/docker/4c1d"), "/sys/fs/cgroup/memory");
    EXPECT_EQ(v1_group_dir(*inside, "/docker/4c1dX"), std::nullopt);
}

TEST(Cgroup, TheMemoryChargePeakFromEitherVersion) {
    // v2: memory.peak is there only where the memory controller is on.
    EXPECT_TRUE(group_has_memory_controller(fixture_path("cgroup_group_with_memory_controller")));
    EXPECT_FALSE(group_has_memory_controller(fixture_path("cgroup_group_without_memory_controller")));
    // v1: a memory group's max_usage_in_bytes.
    EXPECT_EQ(read_memory_peak_v1(fixture_path("cgroup_v1_memory_group")), 314834944);
    EXPECT_EQ(read_memory_peak_v1(fixture_path("cgroup_group_with_memory_controller")), std::nullopt);
    // Neither kind of group is made where its marker file is missing.
    EXPECT_EQ(create_memory_group_v1(fixture_path("cgroup_group_with_memory_controller")), "");
    EXPECT_EQ(create_group(fixture_path("cgroup_v1_memory_group")), "");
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

TEST(Cgroup, StorageBytesFromIoStatSummedOverDevices) {
    const GroupTotals io = read_group_totals(fixture_path("cgroup_group_with_io_controller"));
    EXPECT_EQ(io.io_read_bytes, 1459200 + 4096);
    EXPECT_EQ(io.io_write_bytes, 20971520 + 8192);
    EXPECT_EQ(io.user_usec, 30);
    // Without the controller there is no io.stat. An empty one (no device
    // has seen I/O) and a damaged value are none: the reaper's own figures
    // stand then.
    EXPECT_EQ(read_group_totals(fixture_path("cgroup_group_without_memory_controller")).io_write_bytes,
              std::nullopt);
    EXPECT_EQ(parse_io_stat("").io_read_bytes, std::nullopt);
    EXPECT_EQ(parse_io_stat("8:0 rbytes=12x wbytes=7\n").io_read_bytes, std::nullopt);
    EXPECT_EQ(parse_io_stat("8:0 rbytes=12x wbytes=7\n").io_write_bytes, 7);
    // No kernel counter is negative, and a sum that an int64 cannot hold is
    // not known (a fuzzer's input summed two near-minimal values).
    EXPECT_EQ(parse_io_stat("8:0 rbytes=-5 wbytes=7\n8:16 rbytes=3\n").io_read_bytes, 3);
    const GroupTotals huge = parse_io_stat("8:0 rbytes=9223372036854775807 wbytes=1\n"
                                           "8:16 rbytes=1 wbytes=2\n8:32 rbytes=4\n");
    EXPECT_EQ(huge.io_read_bytes, std::nullopt);
    EXPECT_EQ(huge.io_write_bytes, 3);
}

TEST(Pressure, SomeAndFullLinesWithTheirAveragesAndTotals) {
    const std::optional<Pressure> cpu = parse_pressure(fixture_text("pressure/cpu_some_and_full"));
    ASSERT_TRUE(cpu);
    EXPECT_DOUBLE_EQ(cpu->some.avg10, 35.12);
    EXPECT_DOUBLE_EQ(cpu->some.avg60, 20.04);
    EXPECT_DOUBLE_EQ(cpu->some.avg300, 5.5);
    EXPECT_EQ(cpu->some.total_usec, 144328);
    ASSERT_TRUE(cpu->full);
    EXPECT_EQ(cpu->full->total_usec, 9001);
    EXPECT_DOUBLE_EQ(cpu->full->avg10, 2.0);
}

TEST(Pressure, AFullLineIsOptionalAndStandsApartFromSome) {
    // cpu.pressure before 5.13 has no full line: some alone reads.
    const std::optional<Pressure> older = parse_pressure(fixture_text("pressure/cpu_without_full_line"));
    ASSERT_TRUE(older);
    EXPECT_EQ(older->some.total_usec, 123456789);
    EXPECT_FALSE(older->full);
    // A full line that does not read leaves some as it is.
    const std::optional<Pressure> memory = parse_pressure(fixture_text("pressure/memory_damaged_full_line"));
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->some.total_usec, 3200);
    EXPECT_FALSE(memory->full);
}

TEST(Pressure, NoneWithoutAWholeSomeLine) {
    for (const char* name : {"pressure/io_full_line_only", "pressure/some_line_missing_avg60",
                             "pressure/negative_total"}) {
        EXPECT_FALSE(parse_pressure(fixture_text(name))) << name;
    }
    for (const char* text : {"", "\n", "some\n", "some avg10=1 avg60=1 avg300=1 total=\n",
                             "some avg10=1. avg60=1 avg300=1 total=1\n",
                             "some avg10=.5 avg60=1 avg300=1 total=1\n",
                             "some avg10=1 avg60=1 avg300=1 total=+1\n",
                             "some avg10=1 avg10=1 avg60=1 avg300=1 total=1\n",
                             "some avg10=1 avg60=1 avg300=1 total=1 stray\n",
                             "some avg10=1 avg60=1 avg300=1 total=99999999999999999999\n"}) {
        EXPECT_FALSE(parse_pressure(text)) << text;
    }
    // A key a later kernel may add is passed over.
    const std::optional<Pressure> later = parse_pressure("some avg10=1 avg60=2 avg300=3 total=4 avg5=9\n");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->some.total_usec, 4);
    EXPECT_DOUBLE_EQ(later->some.avg60, 2.0);
}

TEST(Pressure, StallTotalsOfAGroupFolderKeptOpenOrNot) {
    const std::string with = fixture_path("cgroup_group_with_pressure");
    GroupFiles kept = open_group_files(with);
    for (const StallTotals& stalls : {read_group_totals(with).stalls, read_group_stalls(kept)}) {
        EXPECT_EQ(stalls.cpu_some_usec, 2500000);
        EXPECT_EQ(stalls.cpu_full_usec, 600000);
        EXPECT_EQ(stalls.memory_some_usec, 3200);
        EXPECT_EQ(stalls.memory_full_usec, 1100);
        EXPECT_EQ(stalls.io_some_usec, 123000);
        // io.pressure here has no full line: unknown, not nothing.
        EXPECT_EQ(stalls.io_full_usec, std::nullopt);
    }
    // A host without pressure accounting has no such files: every figure is
    // unknown.
    const std::string without = fixture_path("cgroup_group_without_memory_controller");
    GroupFiles none = open_group_files(without);
    for (const StallTotals& stalls : {read_group_totals(without).stalls, read_group_stalls(none)}) {
        EXPECT_EQ(stalls.cpu_some_usec, std::nullopt);
        EXPECT_EQ(stalls.memory_some_usec, std::nullopt);
        EXPECT_EQ(stalls.io_some_usec, std::nullopt);
    }
}

TEST(Cgroup, NoGroupIsMadeOutsideACgroupHierarchy) {
    // A plain folder takes a mkdir but is no group; nothing may be made there.
    EXPECT_EQ(create_group(fixture_path("memory")), "");
    EXPECT_EQ(create_group(""), "");
}

}  // namespace
}  // namespace taskgauge
