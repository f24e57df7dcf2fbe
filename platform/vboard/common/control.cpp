/*
 * Carries lists of strings, with open descriptors beside them, as single messages over a packet
 * socket. Senders pack the fields into one body and receivers unpack it again; since the socket
 * keeps message boundaries, no outer length is needed. ctl_call wraps connect, send, receive and
 * close for one exchange.
 */
#include "control.h"

#include "devio_proto.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vboard {

// Each field is a 4-byte length in the host's byte order, then its bytes: {"card-mount", "ro"}
// takes 4 + 10 + 4 + 2 = 20 bytes. Fields may thus hold zero bytes.
std::string pack(const std::vector<std::string> &fields) {
    std::string out;
    for (const auto &f : fields) {
        uint32_t n = static_cast<uint32_t>(f.size());
        out.append(reinterpret_cast<const char *>(&n), 4);
        out += f;
    }
    return out;
}

bool unpack(const std::string &msg, std::vector<std::string> *fields) {
    fields->clear();
    size_t i = 0;
    while (i < msg.size()) {
        if (msg.size() - i < 4) return false;
        uint32_t n;
        memcpy(&n, msg.data() + i, 4);
        i += 4;
        // Comparing with what is left, instead of adding n to i, keeps a huge length from
        // overflowing. On false, the fields read so far remain in the list.
        if (n > msg.size() - i) return false;
        fields->push_back(msg.substr(i, n));
        i += n;
    }
    return true;
}

int ctl_connect(const std::string &path) { return devproto::connect_seqpacket(path.c_str()); }

bool ctl_send(int fd, const std::vector<std::string> &fields, const std::vector<int> &fds) {
    std::string body = pack(fields);
    if (body.size() > kCtlMaxMessage) {
        errno = EMSGSIZE;
        return false;
    }
    iovec iov{body.data(), body.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    std::vector<char> ctrl;
    if (!fds.empty()) {
        ctrl.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
        mh.msg_control = ctrl.data();
        mh.msg_controllen = ctrl.size();
        cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        // With MSG_NOSIGNAL a vanished peer gives EPIPE here instead of a SIGPIPE that could end
        // the process.
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n >= 0) return true;
        if (errno != EINTR) return false;
    }
}

bool ctl_recv(int fd, std::vector<std::string> *fields, std::vector<int> *fds) {
    std::string buf(kCtlMaxMessage, '\0');
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int) * 8)];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctrl;
    mh.msg_controllen = sizeof ctrl;
    ssize_t n;
    do {
        n = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    // Zero bytes count as the end of the connection, so a message needs at least one field: an
    // empty list packs to nothing.
    if (n <= 0) return false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int got;
            memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            // Received descriptors are already open in this process, so unwanted ones must be
            // closed or they would leak.
            if (fds)
                fds->push_back(got);
            else
                close(got);
        }
    }
    buf.resize(static_cast<size_t>(n));
    return unpack(buf, fields);
}

bool ctl_call(const std::string &path, const std::vector<std::string> &request, std::vector<std::string> *answer) {
    int fd = ctl_connect(path);
    if (fd < 0) return false;
    bool ok = ctl_send(fd, request) && ctl_recv(fd, answer);
    close(fd);
    return ok && !answer->empty();
}

}  // namespace vboard
