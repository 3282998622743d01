// Kept descriptors against open-read-close: the same members and figures on
// fixture folders and on a live tree that changes between samples, the
// descriptor budget, and a recycled pid read as the newcomer it is.
#include "member_files.h"
#include "process_table.h"

#include "fixtures.h"
#include "memory_files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace taskgauge {
namespace {

int open_fds() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    return count - 1;  // the listing's own descriptor
}

// What open-read-close says of the tree: the walk of get_all_descendants and
// get_process_info of each member (VmRSS from status).
struct Reference {
    std::set<int> pids;
    std::vector<ProcessInfo> infos;  // ascending pid
};

Reference reference(int root, const std::string& proc_root = std::string(kProcRoot)) {
    Reference ref;
    ref.pids = get_all_descendants(root, proc_root);
    for (int pid : ref.pids) ref.infos.push_back(get_process_info(pid, proc_root));
    return ref;
}

// Every member, its validity and its times agree; with_memory: the
// resident size from statm equals VmRSS from status to the kB, read before
// or, for a member whose size is still changing (one just forked faults
// pages in), between the reads before and after it (`later`).
void expect_same(const std::vector<MemberReading>& kept, const Reference& ref, bool with_memory,
                 const std::string& where, const Reference* later = nullptr) {
    std::vector<int> pids;
    for (const MemberReading& one : kept) pids.push_back(one.pid);
    ASSERT_EQ(pids, std::vector<int>(ref.pids.begin(), ref.pids.end())) << where;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const MemberReading& one = kept[i];
        const ProcessInfo& info = ref.infos[i];
        EXPECT_EQ(one.read, info.valid) << where << " pid " << one.pid;
        if (!one.read) continue;
        EXPECT_EQ(one.times.utime, info.utime) << where << " pid " << one.pid;
        EXPECT_EQ(one.times.stime, info.stime) << where << " pid " << one.pid;
        EXPECT_EQ(one.times.cutime, info.cutime) << where << " pid " << one.pid;
        EXPECT_EQ(one.times.cstime, info.cstime) << where << " pid " << one.pid;
        if (with_memory) {
            const double statm_kb = double(one.resident_pages.value_or(-1) * (page_size_bytes() / 1024));
            const double statm_mb = statm_kb * 0.0009765625;
            if (later != nullptr && i < later->infos.size() && later->infos[i].rss_mb != info.rss_mb) {
                // Still changing: the kept read, taken between the two, lies between them.
                EXPECT_GE(statm_mb, std::min(info.rss_mb, later->infos[i].rss_mb)) << where << " pid " << one.pid;
                EXPECT_LE(statm_mb, std::max(info.rss_mb, later->infos[i].rss_mb)) << where << " pid " << one.pid;
            } else {
                EXPECT_EQ(statm_mb, info.rss_mb) << where << " pid " << one.pid;
            }
        }
    }
}

TEST(ParseStatThreads, IsField20CountedFromTheLastCloseParen) {
    const struct {
        const char* text;
        std::optional<std::int64_t> threads;
    } cases[] = {
        {"7 (sleep) S 1 7 7 0 -1 4194560 100 0 0 0 1 2 3 4 20 0 3 0 50 100 20", 3},
        {"7 (a) b) (c) S 1 7 7 0 -1 4194560 100 0 0 0 1 2 3 4 20 0 12 0 50", 12},
        {"7 (two\nlines) R 1 7 7 0 -1 0 0 0 0 0 1 2 3 4 20 0 1", 1},
        {"7 (short) S 1 7 7 0 -1 0 0 0 0 0 1 2 3 4 20 0", std::nullopt},
        {"7 (bad) S 1 7 7 0 -1 0 0 0 0 0 1 2 3 4 20 0 x3 0", std::nullopt},
        {"no paren at all", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_stat_threads(c.text), c.threads) << c.text;
}

TEST(ParseCmdlineHasArgument, MatchesWholeArgumentsOnly) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view text;
        bool has;
    } cases[] = {
        {"python\0-c\0code\0--mark\0""12\0"sv, true},
        {"python\0--mark"sv, true},                  // the last NUL missing
        {"--mark\0"sv, true},
        {"python\0--marked\0"sv, false},            // a longer argument
        {"python\0x--mark\0"sv, false},
        {"python -c --mark\0"sv, false},             // one argument with blanks
        {""sv, false},                                 // a zombie's or a kernel thread's
        {"\0\0"sv, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_cmdline_has_argument(c.text, "--mark"), c.has) << std::string(c.text);
    }
}

TEST(CouldShareMemory, AsksOnlyOfCountsWithinAnEighth) {
    const struct {
        std::int64_t child, parent;
        bool asked;
    } cases[] = {
        {1000, 1000, true},  {1000, 900, true},  {900, 1000, true}, {1000, 874, false},
        {300, 262144, false},  // an exec'd command beside a 1 GiB caller
        {0, 0, false},         // zombies: no address space at all
        {5, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(could_share_memory(c.child, c.parent), c.asked) << c.child << " " << c.parent;
    }
}

// Walked twice, so the second walk reads through the descriptors the first
// one kept; with no budget at all every file is opened and closed.
TEST(MemberFiles, FixtureFoldersReadAsOpenReadCloseReadsThem) {
    for (const char* folder : {"proc_tree_with_child_lists", "proc_tree_without_child_lists",
                               "proc_child_listed_without_stat"}) {
        const std::string root = fixture_path(folder);
        for (std::size_t budget : {std::size_t(0), std::size_t(64)}) {
            MemberTable table = make_member_table(budget, root);
            for (int pid : {100, 1, 200, 300, 999, 10}) {
                std::vector<MemberReading> kept;
                for (int walk = 0; walk < 2; ++walk) {
                    sample_tree(table, pid, kept);
                    expect_same(kept, reference(pid, root), false,
                                std::string(folder) + " budget " + std::to_string(budget) + " root " +
                                    std::to_string(pid));
                }
            }
        }
    }
}

// A root process that changes its tree on command: 'f' forks a sleeping
// child, 't' starts a thread that forks one (the child is listed under the
// thread), 'g' forks a child that forks a grandchild, 'k' kills and reaps
// the newest child. It answers each command once the change is made.
struct Controller {
    pid_t pid = -1;
    int commands = -1;
    int answers = -1;

    void send(char command) {
        ASSERT_EQ(write(commands, &command, 1), 1);
        char done = 0;
        ASSERT_EQ(read(answers, &done, 1), 1);
    }
    ~Controller() {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (commands >= 0) close(commands);
        if (answers >= 0) close(answers);
    }
};

[[noreturn]] void sleep_forever() {
    while (true) pause();
}

void* fork_from_thread(void* ready_fd) {
    const pid_t child = fork();
    if (child == 0) sleep_forever();
    (void)!write(*static_cast<int*>(ready_fd), "x", 1);
    while (true) pause();
    return nullptr;
}

[[noreturn]] void controller_main(int commands, int answers) {
    std::vector<pid_t> children;
    char command = 0;
    while (read(commands, &command, 1) == 1) {
        if (command == 'f' || command == 'g') {
            int ready[2];
            if (pipe(ready) != 0) _exit(1);
            const pid_t child = fork();
            if (child == 0) {
                if (command == 'g' && fork() == 0) sleep_forever();
                (void)!write(ready[1], "x", 1);
                sleep_forever();
            }
            char byte;
            (void)!read(ready[0], &byte, 1);
            close(ready[0]);
            close(ready[1]);
            children.push_back(child);
        } else if (command == 't') {
            int ready[2];
            if (pipe(ready) != 0) _exit(1);
            pthread_t thread;
            pthread_create(&thread, nullptr, fork_from_thread, &ready[1]);
            char byte;
            (void)!read(ready[0], &byte, 1);
        } else if (command == 'k' && !children.empty()) {
            kill(children.back(), SIGKILL);
            waitpid(children.back(), nullptr, 0);
            children.pop_back();
        }
        (void)!write(answers, "x", 1);
    }
    _exit(0);
}

void start(Controller& controller) {
    int commands[2];
    int answers[2];
    ASSERT_EQ(pipe(commands), 0);
    ASSERT_EQ(pipe(answers), 0);
    controller.pid = fork();
    ASSERT_GE(controller.pid, 0);
    if (controller.pid == 0) {
        setpgid(0, 0);
        close(commands[1]);
        close(answers[0]);
        controller_main(commands[0], answers[1]);
    }
    setpgid(controller.pid, controller.pid);
    close(commands[0]);
    close(answers[1]);
    controller.commands = commands[1];
    controller.answers = answers[0];
}

TEST(MemberFiles, ALiveChangingTreeReadsAsOpenReadCloseReadsIt) {
    const int fds_before = open_fds();
    {
        Controller controller;
        start(controller);
        MemberTable table = make_member_table(1024);
        std::vector<MemberReading> kept;
        // Members come and go, threads appear (the task listing is read
        // again), and a grandchild hangs below a child.
        for (const char* steps : {"", "f", "ff", "t", "k", "g", "t", "f", "kk", "kkk"}) {
            for (const char* c = steps; *c != '\0'; ++c) controller.send(*c);
            const Reference ref = reference(controller.pid);
            sample_tree(table, controller.pid, kept);
            const Reference later = reference(controller.pid);
            expect_same(kept, ref, true, std::string("after '") + steps + "'", &later);
        }
        // Only the root and the thread-forked children are left; the others'
        // descriptors went with them.
        EXPECT_LT(table.kept, 2u * kept.size() + 8u);
    }
    EXPECT_EQ(open_fds(), fds_before);
}

// Past the budget members are read by open-read-close: the same figures,
// and never more descriptors held than the budget.
TEST(MemberFiles, TheBudgetBoundsTheDescriptorsKept) {
    const int fds_before = open_fds();
    Controller controller;
    start(controller);
    for (int i = 0; i < 12; ++i) controller.send('f');
    const std::size_t budget = 9;
    MemberTable table = make_member_table(budget);
    std::vector<MemberReading> kept;
    for (int walk = 0; walk < 3; ++walk) {
        const Reference ref = reference(controller.pid);
        sample_tree(table, controller.pid, kept);
        const Reference later = reference(controller.pid);
        expect_same(kept, ref, true, "walk " + std::to_string(walk), &later);
        EXPECT_EQ(kept.size(), 13u);
        EXPECT_LE(table.kept, budget);
        EXPECT_LE(open_fds(), fds_before + 2 + int(budget));  // + the controller's two pipes
    }
}

// A child list longer than a page: the kernel's seq file hands it over a
// page at a time, with reads that end short of the request before its end.
TEST(MemberFiles, AChildListLongerThanAPageIsReadWhole) {
    constexpr int kChildren = 900;  // about 5.4 kB of pids
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t root = fork();
    ASSERT_GE(root, 0);
    if (root == 0) {
        setpgid(0, 0);
        for (int i = 0; i < kChildren; ++i) {
            if (fork() == 0) sleep_forever();
        }
        (void)!write(ready[1], "x", 1);
        sleep_forever();
    }
    setpgid(root, root);
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    for (std::size_t budget : {std::size_t(0), std::size_t(4096)}) {
        MemberTable table = make_member_table(budget);
        std::vector<MemberReading> kept;
        for (int walk = 0; walk < 2; ++walk) {
            sample_tree(table, root, kept);
            EXPECT_EQ(kept.size(), std::size_t(kChildren + 1)) << "budget " << budget;
        }
    }
    // The open-read-close readers that the time-out and the supervisor walk with.
    EXPECT_EQ(get_all_descendants(root).size(), std::size_t(kChildren + 1));
    kill(-root, SIGKILL);
    waitpid(root, nullptr, 0);
}

// A pid that ended and came back as a different process: the table reads
// the newcomer, never the ended process's figures. clone3 with set_tid
// gives the newcomer the old pid (it needs CAP_SYS_ADMIN).
TEST(MemberFiles, ARecycledPidIsReadAsTheNewcomer) {
    Controller controller;
    start(controller);
    controller.send('f');
    MemberTable table = make_member_table(64);
    std::vector<MemberReading> kept;
    sample_tree(table, controller.pid, kept);
    ASSERT_EQ(kept.size(), 2u);
    const int old_pid = kept[0].pid == controller.pid ? kept[1].pid : kept[0].pid;
    const std::string stat_path = "/proc/" + std::to_string(old_pid) + "/stat";
    const int old_stat = open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_stat, 0);
    controller.send('k');

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t tid = old_pid;
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uint64_t>(&tid);
    args.set_tid_size = 1;
    const long newcomer = syscall(SYS_clone3, &args, sizeof args);
    if (newcomer == 0) {
        // 16 MiB written through, so the newcomer's figures differ.
        char* block = static_cast<char*>(mmap(nullptr, 16 << 20, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (block != MAP_FAILED) std::memset(block, 1, 16 << 20);
        (void)!write(ready[1], "x", 1);
        sleep_forever();
    }
    close(ready[1]);
    if (newcomer < 0) {
        close(old_stat);
        close(ready[0]);
        GTEST_SKIP() << "clone3 with set_tid: " << std::strerror(errno);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // The kernel behaviour relied on: a descriptor of the ended process
    // fails with ESRCH and never reads the newcomer.
    char text[512];
    EXPECT_EQ(pread(old_stat, text, sizeof text, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    close(old_stat);

    // The newcomer is our child, not the controller's: a walk from us
    // reaches it by its old pid.
    sample_tree(table, getpid(), kept);
    bool found = false;
    for (const MemberReading& one : kept) {
        if (one.pid != old_pid) continue;
        found = true;
        EXPECT_TRUE(one.read);
        EXPECT_GE(one.resident_pages.value_or(0) * page_size_bytes(), 16 << 20);
    }
    EXPECT_TRUE(found);
    kill(pid_t(newcomer), SIGKILL);
    waitpid(pid_t(newcomer), nullptr, 0);
}

}  // namespace
}  // namespace taskgauge
