// The fork server's hand-over of a call to a child forked ahead of it.
#include "handed_call.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace taskgauge {

bool hand_call(int sock, const HandedOptions& options, const int (&fds)[kHandedFds]) {
    HandedOptions copy = options;
    iovec data{&copy, sizeof copy};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kHandedFds)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * kHandedFds);
    std::memcpy(CMSG_DATA(header), fds, sizeof(int) * kHandedFds);
    ssize_t sent = -1;
    while ((sent = ::sendmsg(sock, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return sent == ssize_t(sizeof copy);
}

std::optional<HandedCall> take_handed_call(int sock) {
    HandedCall call;
    iovec data{&call.options, sizeof call.options};
    // Room for more descriptors than a call has, so that a datagram with too
    // many is told from a whole one rather than cut to size.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kHandedFds + 4))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = -1;
    while ((got = ::recvmsg(sock, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (got < 0) return std::nullopt;
    // Every descriptor that came is owned here first, so that each one of a
    // datagram that is not a whole call is closed.
    std::vector<UniqueFd> received;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            received.emplace_back(fd);
        }
    }
    const bool whole = got == ssize_t(sizeof call.options) && (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 &&
                       received.size() == std::size_t(kHandedFds);
    if (!whole) return std::nullopt;
    for (int i = 0; i < kHandedFds; ++i) call.fds[i] = std::move(received[std::size_t(i)]);
    return call;
}

bool send_usage_before(int sock, const UsageTotals& usage) {
    ssize_t sent = -1;
    while ((sent = ::send(sock, &usage, sizeof usage, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return sent == ssize_t(sizeof usage);
}

std::optional<UsageTotals> receive_usage_before(int sock) {
    UsageTotals usage;
    ssize_t got = -1;
    while ((got = ::recv(sock, &usage, sizeof usage, 0)) < 0 && errno == EINTR) {
    }
    if (got != ssize_t(sizeof usage)) return std::nullopt;
    return usage;
}

}  // namespace taskgauge
