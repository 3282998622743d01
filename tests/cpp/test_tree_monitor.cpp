// The monitor's clean-up when it must raise: the child's whole tree is
// killed and the child reaped, so nothing it started is left running.
#include "tree_monitor.h"

#include "process_table.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

using namespace taskgauge;

namespace {

// True when pid is gone or a zombie waiting for its new parent.
bool ended(int pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    const ProcessInfo info = get_process_info(pid);
    return info.valid && info.rss_mb == 0.0;  // a zombie has no VmRSS
}

}  // namespace

TEST(KillAndReapTree, LeavesNeitherTheChildNorItsChildrenRunning) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            pause();
            _exit(0);
        }
        (void)!write(ready[1], &grandchild, sizeof grandchild);
        pause();
        _exit(0);
    }
    close(ready[1]);
    pid_t grandchild = 0;
    ASSERT_EQ(read(ready[0], &grandchild, sizeof grandchild), ssize_t(sizeof grandchild));
    close(ready[0]);

    kill_and_reap_tree(child);

    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);  // already reaped
    EXPECT_EQ(errno, ECHILD);
    // A SIGKILL takes effect when its target next runs, which on a loaded
    // host can be a while: polled, with up to 10 s as a hang guard.
    for (int i = 0; i < 2000 && !ended(grandchild); ++i) usleep(5000);
    EXPECT_TRUE(ended(grandchild));
}
