// The tree's held memory on a fixture folder: a pytest-like root of 1 GiB
// with two forked workers, one only sharing (101), one that wrote 100 MiB
// of its own (102), and one that ended before its rollup could be read
// (103, no files).
#include "held_memory.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <vector>

namespace taskgauge {
namespace {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;

MemberReading member(int pid, int parent, std::int64_t resident_bytes) {
    MemberReading one;
    one.pid = pid;
    one.parent = parent;
    one.read = true;
    one.resident_pages = resident_bytes / page_size_bytes();
    return one;
}

HeldMemory pool_tree() {
    HeldMemory held;
    held.root = 100;
    held.period = 0.5;
    held.proc_root = fixture_path("proc_forked_pool");
    return held;
}

TEST(HeldMemory, ACopyAddsItsOwnPagesNotItsParents) {
    HeldMemory held = pool_tree();
    const std::int64_t root = 1025 * kMiB;
    std::vector<MemberReading> readings = {
        member(100, 1, root),
        member(101, 100, 1049600 * kKiB),  // the rollup's own Rss
        member(102, 100, 1153104 * kKiB),
        member(103, 100, 1024 * kMiB),
    };
    // 101 shares every page; 102 holds 28 + 103400 kB of its own; 103 is
    // gone: nothing, never its resident size in its place.
    EXPECT_EQ(held_bytes(held, readings, 0.1), root + (28 + 103400) * kKiB);
    EXPECT_EQ(held.rollups.size(), 2u);

    // Before the period is up the rollups are not read again: 101's 200 MiB
    // of new pages are its own.
    readings[1].resident_pages = (1049600 * kKiB + 200 * kMiB) / page_size_bytes();
    readings.pop_back();
    EXPECT_EQ(held_bytes(held, readings, 0.3), root + 200 * kMiB + (28 + 103400) * kKiB);
    EXPECT_EQ(held.rollups.at(101).read_at, 0.1);

    // Past it both are read again, as they share most of their pages (the
    // fixture now says 101 holds nothing of its own again).
    readings[1].resident_pages = 1049600 * kKiB / page_size_bytes();
    EXPECT_EQ(held_bytes(held, readings, 0.7), root + (28 + 103400) * kKiB);
    EXPECT_EQ(held.rollups.at(101).read_at, 0.7);
    EXPECT_EQ(held.rollups.at(102).read_at, 0.7);

    // A member in its parent's address space holds nothing, and a pid no
    // longer among the members is let go.
    readings.pop_back();
    readings[1].shares_parent_memory = true;
    readings[1].resident_pages.reset();
    EXPECT_EQ(held_bytes(held, readings, 0.8), root);
    EXPECT_TRUE(held.rollups.empty());
}

TEST(HeldMemory, ARollupReadElsewhereIsKeptButNotTheRoots) {
    HeldMemory held = pool_tree();
    RollupFigures figures;
    figures.uss_bytes = 5 * kMiB;
    figures.rss_bytes = 100 * kMiB;
    note_rollup(held, 100, figures, 0.2);
    note_rollup(held, 104, figures, 0.2);
    figures.rss_bytes.reset();
    note_rollup(held, 105, figures, 0.2);
    ASSERT_EQ(held.rollups.size(), 1u);
    // 104 has no files here: a fresh read would drop it, a kept one serves.
    EXPECT_EQ(held_bytes(held, {member(100, 1, 10 * kMiB), member(104, 100, 110 * kMiB)}, 0.3),
              10 * kMiB + 15 * kMiB);
}

TEST(HeldMemory, WhenARollupIsReadAgain) {
    const DescendantRollup copy{2 * kMiB, 1000 * kMiB, 1.0};   // shares 998 MiB
    const DescendantRollup own{900 * kMiB, 1000 * kMiB, 1.0};  // shares a tenth
    struct Case {
        DescendantRollup last;
        std::int64_t resident;
        double t;
        bool due;
    };
    for (const Case& c : std::vector<Case>{
             {copy, 1000 * kMiB, 1.4, false},  // within the period
             {copy, 1000 * kMiB, 1.5, true},   // after it, a copy
             {copy, 1200 * kMiB, 1.2, false},  // grown: new pages are its own
             {copy, 400 * kMiB, 1.1, true},    // lost half of what it shared: an exec
             {own, 1000 * kMiB, 9.0, false},   // shares little: its estimate holds
             {own, 940 * kMiB, 1.1, true},     // but lost half of that
         }) {
        EXPECT_EQ(rollup_due(c.last, c.resident, c.t, 0.5), c.due)
            << c.last.uss_bytes << " " << c.resident << " " << c.t;
    }
    EXPECT_EQ(estimate_unique_bytes(copy, 1100 * kMiB), 102 * kMiB);
    EXPECT_EQ(estimate_unique_bytes(copy, 500 * kMiB), 0);
}

}  // namespace
}  // namespace taskgauge
