// A callable's child as one copy of whoever forks it: the caller itself
// (start="fork") or the fork server (start="forkserver").
//
// The child is its own supervisor. It makes itself a child subreaper, so
// every orphan of its tree comes to it; once the callable has returned (user
// code is done by then) it ends or waits for its descendants and reaps them
// all, so the wait4 of the child by whoever forked it carries the whole
// tree's exact CPU, faults and context switches. A native thread of the
// child watches the caller: a stop request ('T' on the control pipe: a
// time-out, Ctrl-C) or the caller's end (its pidfd) ends the tree from
// inside, then the child itself. Nothing but the child copies the forker.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "child_transport.h"
#include "fork_hooks.h"
#include "handed_call.h"
#include "tree_end.h"

namespace taskgauge {

// The child's descriptors, owned by the forker until fork_child returns
// (then closed there: only the child keeps them).
struct ForkedChildFds {
    int control = -1;      // read end: 'T' asks for a stop
    int result = -1;       // write end: the callable's outcome bytes
    int report = -1;       // write end: a JoinedGroups byte at the start, a ChildReport at the end
    int caller_pidfd = -1; // readable once the measuring caller has ended
    // The forker's own ends of those pipes, and descriptors of the forker's
    // that the child must not keep (the fork server's connection to its
    // caller: the caller tells the server's end by that connection's end),
    // closed in the child.
    int caller_ends[5] = {-1, -1, -1, -1, -1};
};

struct ForkedCall {
    // Runs in the child with the result descriptor; its answer is the
    // child's exit status.
    std::function<int(int result_fd)> body;
    bool wait_tree = false;
    double grace_seconds = 0.1;
    // The groups the child joins before anything of the caller's runs
    // (empty: none): the subject's v2 group, and a v1 memory group of its
    // own where the memory controller sits on a v1 hierarchy.
    std::string group;
    std::string memory_group;
    // The forker runs no thread but this one (the fork server, checked at
    // each call): the child is then born in its v2 group (clone3), which
    // spares the kernel's global migration lock that a join through
    // cgroup.procs takes (5-20 ms a call on a busy host).
    bool born_in_group = false;
    // The forker holds SIGINT back (the fork server): the child lets it
    // through just before the callable, its watching thread still holding
    // it back, so the terminal's Ctrl-C reaches the callable's thread.
    bool let_interrupt_through = false;
    // The forker tells the caller the child's pid after the fork (the fork
    // server): the child waits for the caller's 'G' on the control pipe
    // before anything of the call runs, and ends without it once the pipe
    // closes. A forker stopped or killed before its report then leaves a
    // call that truly did not run, as its caller says.
    bool wait_for_go = false;
    // The child is forked ahead of its call (the fork server): it waits on
    // this socket for the call (handed_call.h), whose descriptors take the
    // place of control, result and report, and whose options those of
    // wait_tree and grace; it answers with its usage until then. It ends,
    // leaving its groups, once the socket's other end closes or the caller
    // ends first. The call's other descriptors are left in `handed` for the
    // body. -1: the call is the child's from its fork.
    int handed_on = -1;
    std::shared_ptr<HandedCall> handed;
    ForkHooks hooks;
};

// The child's first word: which of its groups it joined, as '0' plus these bits.
enum JoinedGroups : char { kJoinedGroup = 1, kJoinedMemoryGroup = 2 };

// The child's last word, written just before it ends. Far below PIPE_BUF.
struct ChildReport {
    std::int32_t stopped = 0;   // its tree was ended by a stop or the caller's end
    std::int32_t leftover = 0;  // members still running when the callable returned
    // /proc/self/io once every descendant is reaped: the tree's storage I/O.
    std::int64_t io_read_bytes = -1;
    std::int64_t io_write_bytes = -1;
    // CLOCK_MONOTONIC, ns, once the tree is reaped, just before the child
    // ends: the work's own end, which a caller stopped meanwhile (SIGSTOP)
    // learns only later.
    std::int64_t ended_ns = 0;
};

// The root's end as its parent's wait4 saw it: since the root reaped its
// whole tree first, the rusage covers every process of it.
struct RootEnd {
    std::int32_t status = 0;
    std::int32_t valid = 0;
    UsageTotals usage;
};

// Forks the child with the hooks around the fork. Returns its pid; throws
// std::runtime_error when the fork fails. The descriptors in fds are closed
// in the forker either way.
pid_t fork_child(ForkedCall& call, ForkedChildFds fds);

// Whether the calling process runs a single thread (/proc/self/stat); false
// when that cannot be read.
bool runs_one_thread();

// Blocking wait4 of a child forked by fork_child, resumed after signals.
RootEnd wait_root(pid_t child);

// pidfd_open(pid); -1 where the kernel has none.
int open_pidfd(pid_t pid);

// A pidfd of the calling process, which its forked children inherit.
UniqueFd own_pidfd();

}  // namespace taskgauge
