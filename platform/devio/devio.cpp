// devio on the virtual board: a path that is a Unix socket is a device node
// of the board daemon and is spoken to with devio_proto; everything else is
// the system call itself.
#include "devio.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devio_proto.h"
#include "vboard/common/card_node.h"

using devproto::Header;

namespace {

// Lets a program use the daemon's device nodes through calls shaped like open, ioctl, mmap, poll,
// read and write. Opening a socket node makes a BoardFile, filed in g_files under its primary
// connection, which is also the descriptor the program gets; a descriptor not found there goes to
// the plain system call. Each request borrows a connection with take_conn, runs in transact, which
// also serves the daemon's copy steps, and returns it with give_conn. g_m guards the map, and each
// file's own mutex guards its busy flag and idle list.
struct BoardFile {
    std::string path;
    int primary = -1;
    bool primary_busy = false;
    int64_t file_id = 0;
    std::vector<devproto::SizeEntry> sizes;
    std::vector<int> idle;  // extra connections for requests made at the same time
    std::mutex m;
};

std::mutex g_m;
// Shared pointers, so a request that has already looked its file up keeps the object alive while
// another thread closes the descriptor.
std::map<int, std::shared_ptr<BoardFile>> g_files;

int default_open(const char *path, int flags);
int default_close(int fd);
int default_ioctl(int fd, unsigned long request, void *arg);
const devio_backend kDefaultBackend = {default_open, default_close, default_ioctl};
std::atomic<const devio_backend *> g_backend{&kDefaultBackend};

std::shared_ptr<BoardFile> board_file(int fd) {
    std::lock_guard<std::mutex> g(g_m);
    auto it = g_files.find(fd);
    return it == g_files.end() ? nullptr : it->second;
}

int connect_node(const std::string &path) {
    int s = devproto::connect_seqpacket(path.c_str());
    if (s < 0 && errno == ECONNREFUSED) errno = ENXIO;  // a node whose driver is gone
    return s;
}

bool send_msg(int s, uint32_t op, int64_t a, int64_t b, uint64_t c, const void *data, size_t len) {
    Header h{op, static_cast<uint32_t>(len), a, b, c};
    // Header and data go out in one sendmsg because the socket keeps message boundaries and the
    // receiver takes both from a single message. Without data the second part is left out.
    iovec iov[2] = {{&h, sizeof h}, {const_cast<void *>(data), len}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = len ? 2 : 1;
    for (;;) {
        if (sendmsg(s, &mh, MSG_NOSIGNAL) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

// One message; a descriptor that comes with it lands in *fd_out.
bool recv_msg(int s, Header *h, std::vector<uint8_t> *payload, int *fd_out, bool *interrupted) {
    // Sized for the largest message before receiving and cut down below to the bytes that came
    // after the header.
    payload->resize(devproto::kDpChunk);
    iovec iov[2] = {{h, sizeof *h}, {payload->data(), payload->size()}};
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    mh.msg_control = ctrl;
    mh.msg_controllen = sizeof ctrl;
    ssize_t n;
    for (;;) {
        n = recvmsg(s, &mh, MSG_CMSG_CLOEXEC);
        if (n >= 0) break;
        if (errno != EINTR) return false;
        // A signal while the board serves the request: it is told once.
        if (interrupted && !*interrupted) {
            *interrupted = true;
            // The loop then goes on receiving: the request's reply still has to be taken off this
            // connection, or the next request would read it as its own.
            send_msg(s, devproto::kInterrupt, 0, 0, 0, nullptr, 0);
        }
    }
    // This also catches 0, which recvmsg returns when the other end has closed the connection.
    if (n < static_cast<ssize_t>(sizeof *h)) {
        errno = EIO;
        return false;
    }
    payload->resize(static_cast<size_t>(n) - sizeof *h);
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int got;
            memcpy(&got, CMSG_DATA(c), sizeof got);
            // Keeps the first descriptor only, so callers must set *fd_out to -1 beforehand. Any
            // further one, or one nobody asked for, is closed here, as it would otherwise stay
            // open in the program.
            if (fd_out && *fd_out < 0)
                *fd_out = got;
            else
                close(got);
        }
    return true;
}

// Copies within this process that fail on a bad address instead of faulting.
size_t read_self(void *to, uint64_t from, size_t n) {
    iovec local{to, n}, remote{reinterpret_cast<void *>(from), n};
    ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got < 0) {
        // kernels without the call for ourselves: plain copy
        if (errno == ENOSYS) {
            memcpy(to, reinterpret_cast<const void *>(from), n);
            return n;
        }
        return 0;
    }
    // May be less than n when the range runs into unmapped memory; the callers work out from it
    // how many bytes are missing.
    return static_cast<size_t>(got);
}
size_t write_self(uint64_t to, const void *from, size_t n) {
    iovec local{const_cast<void *>(from), n}, remote{reinterpret_cast<void *>(to), n};
    ssize_t got = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    if (got < 0) {
        if (errno == ENOSYS) {
            memcpy(reinterpret_cast<void *>(to), from, n);
            return n;
        }
        return 0;
    }
    return static_cast<size_t>(got);
}

// Runs one request on a connection: serves the board's copy steps until the
// reply. Returns false when the connection broke.
bool transact(int s, uint32_t op, int64_t a, int64_t b, uint64_t c, const void *data, size_t len, Header *reply,
              std::vector<uint8_t> *reply_payload, int *fd_out) {
    // One request is a small conversation: after it is sent, the daemon may ask for any number of
    // copies from or to this process's memory before its reply ends the loop.
    if (!send_msg(s, op, a, b, c, data, len)) return false;
    bool interrupted = false;
    std::vector<uint8_t> buf;
    for (;;) {
        Header h;
        if (!recv_msg(s, &h, &buf, fd_out, &interrupted)) return false;
        if (h.op == devproto::kReply) {
            *reply = h;
            if (reply_payload) *reply_payload = std::move(buf);
            return true;
        }
        if (h.op == devproto::kCopyIn) {
            size_t n = static_cast<size_t>(std::min<int64_t>(h.a, devproto::kDpChunk));
            std::vector<uint8_t> tmp(n);
            size_t got = read_self(tmp.data(), h.c, n);
            // Answers with the count of bytes that could not be copied, as the kernel's
            // copy_from_user does. If 100 are asked for and 60 are readable, `a` is 40 and 60
            // bytes follow.
            if (!send_msg(s, devproto::kCopyData, static_cast<int64_t>(n - got), 0, 0, tmp.data(), got)) return false;
        } else if (h.op == devproto::kCopyOut) {
            size_t put = write_self(h.c, buf.data(), buf.size());
            if (!send_msg(s, devproto::kCopyDone, static_cast<int64_t>(buf.size() - put), 0, 0, nullptr, 0))
                return false;
        }
    }
}

// A connection of the open file for one request (the primary one when free).
int take_conn(BoardFile &f) {
    std::lock_guard<std::mutex> g(f.m);
    // A request holds its connection until the reply, so requests made at the same time need one
    // each: first the primary, then an idle one, then a new one.
    if (!f.primary_busy) {
        f.primary_busy = true;
        return f.primary;
    }
    if (!f.idle.empty()) {
        int s = f.idle.back();
        f.idle.pop_back();
        return s;
    }
    int s = connect_node(f.path);
    if (s < 0) return -1;
    Header rep;
    // A fresh connection knows nothing of the open file; attaching with the id from the open reply
    // ties it to the same one.
    if (!transact(s, devproto::kAttach, f.file_id, 0, 0, nullptr, 0, &rep, nullptr, nullptr) || rep.a < 0) {
        close(s);
        errno = EIO;
        return -1;
    }
    return s;
}

void give_conn(BoardFile &f, int s) {
    std::lock_guard<std::mutex> g(f.m);
    if (s == f.primary)
        f.primary_busy = false;
    else
        f.idle.push_back(s);
}

const devproto::SizeEntry *size_of(const BoardFile &f, unsigned long request) {
    for (const auto &e : f.sizes)
        if (e.request == request) return &e;
    // Null for a request the daemon's table does not list; default_ioctl then sends no input data
    // ahead.
    return nullptr;
}

// Result of a request as a system call gives it: -1 with errno.
long result(int64_t r) {
    // A reply of -22 becomes errno 22 and the return value -1.
    if (r < 0) {
        errno = static_cast<int>(-r);
        return -1;
    }
    return static_cast<long>(r);
}

// Writes the reply's output bytes to the program's buffer.
void store_output(const Header &rep, const std::vector<uint8_t> &out) {
    if (!out.empty() && rep.c) write_self(rep.c, out.data(), out.size());
}

long board_request(BoardFile &f, uint32_t op, int64_t a, int64_t b, uint64_t c, const void *data, size_t len,
                   int *fd_out = nullptr, Header *rep_out = nullptr) {
    int s = take_conn(f);
    if (s < 0) return -1;
    Header rep;
    std::vector<uint8_t> out;
    bool ok = transact(s, op, a, b, c, data, len, &rep, &out, fd_out);
    give_conn(f, s);
    if (!ok) {
        errno = EIO;
        return -1;
    }
    // Stored whatever the result is, so output that comes with an error reply reaches the program
    // too.
    store_output(rep, out);
    if (rep_out) *rep_out = rep;
    return result(rep.a);
}

int card_fd() {
    // opened once, kept for the life of the program
    static int fd = -2;
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    // -2 means not tried yet and -1 that there is no usable node. The outcome is remembered either
    // way, so the node is looked up once.
    if (fd == -2) {
        struct stat st;
        // Opened with default_open, past any backend that is set, to match default_ioctl, which
        // uses the descriptor in the same direct way.
        fd = (stat(ffat_card::kDriverNode, &st) == 0 && S_ISSOCK(st.st_mode)) ? default_open(ffat_card::kDriverNode, O_RDWR) : -1;
        if (fd < 0) fd = -1;
    }
    return fd;
}

// The SD/MMC device (0 or 1) a descriptor was opened on, or -1.
int mmc_device_of(int fd, const BoardFile *f) {
    for (int i = 0; i < 2; ++i) {
        if (f) {
            // A board file's descriptor is a socket, so fstat on it would not identify the device;
            // the path given at open is compared instead. Other descriptors are matched by device
            // and inode, so links to the device count too.
            if (f->path == devproto::kBootAreaDevices[i]) return i;
            continue;
        }
        struct stat a, b;
        if (fstat(fd, &a) == 0 && stat(devproto::kBootAreaDevices[i], &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino)
            return i;
    }
    return -1;
}

// The boot-area device of SD/MMC device i, opened once; -1 without one.
int boot_area_fd(int i) {
    static int fds[2] = {-2, -2};
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    if (fds[i] == -2) {
        struct stat st;
        const char *node = devproto::kBootAreaNodes[i];
        // Goes through the current backend, as does the devio_ioctl that later uses this
        // descriptor.
        fds[i] = (stat(node, &st) == 0 && S_ISSOCK(st.st_mode)) ? devio_open(node, O_RDWR) : -1;
        if (fds[i] < 0) fds[i] = -1;
    }
    return fds[i];
}

}  // namespace

namespace devproto {

namespace {
bool address(const char *path, sockaddr_un *sa) {
    *sa = sockaddr_un{};
    sa->sun_family = AF_UNIX;
    // An equal length is refused as well: sun_path must also hold the closing zero that strcpy
    // writes.
    if (strlen(path) >= sizeof sa->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    strcpy(sa->sun_path, path);
    return true;
}
}  // namespace

int connect_seqpacket(const char *path) {
    sockaddr_un sa;
    if (!address(path, &sa)) return -1;
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    while (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        if (errno == EINTR) continue;
        // Saved because close may change errno, and the caller needs the reason the connect
        // failed.
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

int listen_seqpacket(const char *path) {
    sockaddr_un sa;
    if (!address(path, &sa)) return -1;
    // A socket file left by an earlier listener would make bind fail with EADDRINUSE.
    unlink(path);
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(s, 64) != 0) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

}  // namespace devproto

// Null brings the default back. Only open, close and ioctl go through the backend; mmap, poll,
// read and write look in g_files directly.
void devio_set_backend(const devio_backend *backend) {
    g_backend.store(backend ? backend : &kDefaultBackend, std::memory_order_relaxed);
}
const devio_backend *devio_default_backend() { return &kDefaultBackend; }

int devio_open(const char *path, int flags) { return g_backend.load(std::memory_order_relaxed)->open(path, flags); }
int devio_close(int fd) { return g_backend.load(std::memory_order_relaxed)->close(fd); }
int devio_ioctl(int fd, unsigned long request, void *arg) {
    return g_backend.load(std::memory_order_relaxed)->ioctl(fd, request, arg);
}

namespace {

int default_open(const char *path, int flags) {
    struct stat st;
    // A path that cannot be examined goes to open as well, so the error the program sees is open's
    // own.
    if (stat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return open(path, flags | O_CLOEXEC);
    int s = connect_node(path);
    if (s < 0) return -1;
    Header rep;
    std::vector<uint8_t> table;
    if (!transact(s, devproto::kOpen, flags, 0, 0, nullptr, 0, &rep, &table, nullptr)) {
        close(s);
        errno = EIO;
        return -1;
    }
    if (rep.a < 0) {
        close(s);
        errno = static_cast<int>(-rep.a);
        return -1;
    }
    auto f = std::make_shared<BoardFile>();
    f->path = path;
    f->primary = s;
    f->file_id = rep.b;
    // The open reply's data is an array of request sizes; the division drops an incomplete entry
    // at its end.
    f->sizes.resize(table.size() / sizeof(devproto::SizeEntry));
    memcpy(f->sizes.data(), table.data(), f->sizes.size() * sizeof(devproto::SizeEntry));
    std::lock_guard<std::mutex> g(g_m);
    g_files[s] = f;
    return s;
}

int default_close(int fd) {
    std::shared_ptr<BoardFile> f;
    {
        std::lock_guard<std::mutex> g(g_m);
        auto it = g_files.find(fd);
        if (it != g_files.end()) {
            f = it->second;
            // Removed before the descriptor is closed: once closed, its number can be given to
            // another thread's open, whose new entry must not be the one erased.
            g_files.erase(it);
        }
    }
    if (f) {
        std::lock_guard<std::mutex> g(f->m);
        for (int s : f->idle) close(s);
        f->idle.clear();
    }
    // For a board file this closes the primary connection, which is not in the idle list; for any
    // other descriptor it is the plain close.
    return close(fd);
}

int default_ioctl(int fd, unsigned long request, void *arg) {
    auto f = board_file(fd);
    // A boot-area request made on an SD/MMC device is passed to that device's boot node. Without
    // such a device or node it goes on below like any other request.
    if (request == devproto::kBootAreaRequest) {
        int dev = mmc_device_of(fd, f.get());
        int boot = dev >= 0 ? boot_area_fd(dev) : -1;
        if (boot >= 0) return devio_ioctl(boot, request, arg);
    }
    if (!f) {
        if (request >= ffat_card::kFirstRequest && request <= ffat_card::kLastRequest) {
            // Requests in the card driver's range can be made on an ordinary directory; they are
            // then sent to the card node. On anything else, or without that node, the system's
            // ioctl answers.
            struct stat st;
            int card = (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) ? card_fd() : -1;
            if (card >= 0) return default_ioctl(card, request, arg);
        }
        return ioctl(fd, request, arg);
    }
    const devproto::SizeEntry *e = size_of(*f, request);
    std::vector<uint8_t> in;
    if (e && e->in && arg) {
        // Input of known size travels with the request, up to one chunk, which can save a copy
        // step. The address goes along too, so the daemon can still ask for the rest.
        in.resize(std::min<size_t>(e->in, devproto::kDpChunk));
        size_t got = read_self(in.data(), reinterpret_cast<uint64_t>(arg), in.size());
        in.resize(got);  // what cannot be read is asked for (and fails) in a copy step
    }
    return static_cast<int>(
        board_request(*f, devproto::kIoctl, static_cast<int64_t>(request), 0, reinterpret_cast<uint64_t>(arg),
                      in.data(), in.size()));
}

}  // namespace

void *devio_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    auto f = board_file(fd);
    if (!f) return mmap(addr, length, prot, flags, fd, offset);
    // Must start at -1, because recv_msg stores an arriving descriptor only in a negative slot.
    int memfd = -1;
    Header rep{};
    long r = board_request(*f, devproto::kMmap, static_cast<int64_t>(length), offset, static_cast<uint64_t>(prot),
                           nullptr, 0, &memfd, &rep);
    if (r < 0) {
        if (memfd >= 0) close(memfd);
        return MAP_FAILED;
    }
    if (memfd < 0) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    // The mapping is made shared even if a private one was asked for, since writes to a private
    // one would not reach the daemon's memory. The offset is the one from the reply, as the
    // caller's offset was already sent with the request.
    void *p = mmap(addr, length, prot, (flags & ~MAP_PRIVATE) | MAP_SHARED, memfd, static_cast<off_t>(rep.b));
    int e = errno;
    // The mapping outlives its descriptor; errno is kept across the close for a failed mmap.
    close(memfd);
    errno = e;
    return p;
}

int devio_munmap(void *addr, size_t length) { return munmap(addr, length); }

int devio_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms) {
    // Board files are asked for their state; one that is not ready yet
    // answers when it becomes ready, which wakes the real poll below.
    std::vector<std::pair<nfds_t, std::pair<std::shared_ptr<BoardFile>, int>>> armed;
    int ready = 0;
    for (nfds_t i = 0; i < nfds; ++i) {
        fds[i].revents = 0;
        auto f = board_file(fds[i].fd);
        if (!f) continue;
        int s = take_conn(*f);
        if (s < 0 || !send_msg(s, devproto::kPoll, fds[i].events, 0, 0, nullptr, 0)) {
            if (s >= 0) give_conn(*f, s);
            fds[i].revents = POLLERR;
            continue;
        }
        // The connection stays borrowed until the poll is over, so other requests on the same file
        // use another one meanwhile.
        armed.push_back({i, {f, s}});
    }
    // Polls a copy, so the program's own fd and events fields stay as they were. In the copy, a
    // board file is replaced by its borrowed connection, where a readable reply means ready.
    std::vector<pollfd> real(fds, fds + nfds);
    for (auto &a : armed) {
        real[a.first].fd = a.second.second;
        real[a.first].events = POLLIN;
    }
    int n = poll(real.data(), nfds, timeout_ms);
    int saved = errno;
    for (nfds_t i = 0; i < nfds; ++i) {
        bool is_board = false;
        for (auto &a : armed)
            if (a.first == i) is_board = true;
        if (!is_board) fds[i].revents = real[i].revents;
    }
    for (auto &a : armed) {
        int s = a.second.second;
        // Not answered within the timeout, so the pending request is called off. The reply is read
        // in either case, which leaves no late answer on the connection for the next request.
        if (!(real[a.first].revents & POLLIN)) send_msg(s, devproto::kPollCancel, 0, 0, 0, nullptr, 0);
        Header rep;
        std::vector<uint8_t> buf;
        if (recv_msg(s, &rep, &buf, nullptr, nullptr) && rep.op == devproto::kReply)
            fds[a.first].revents = static_cast<short>(rep.a & (fds[a.first].events | POLLERR | POLLHUP));
        else
            fds[a.first].revents = POLLERR;
        give_conn(*a.second.first, s);
    }
    if (n < 0 && armed.empty()) {
        errno = saved;
        return -1;
    }
    // Counted anew and not taken from n, because a board file's reply may carry no requested
    // event, or may report one after the poll itself had ended.
    for (nfds_t i = 0; i < nfds; ++i)
        if (fds[i].revents) ++ready;
    return ready;
}

ssize_t devio_read(int fd, void *buf, size_t count) {
    auto f = board_file(fd);
    if (!f) return read(fd, buf, count);
    return board_request(*f, devproto::kRead, static_cast<int64_t>(count), 0, reinterpret_cast<uint64_t>(buf), nullptr,
                         0);
}

ssize_t devio_write(int fd, const void *buf, size_t count) {
    auto f = board_file(fd);
    if (!f) return write(fd, buf, count);
    // The first chunk travels with the request, while `a` carries the full count. For a write of
    // kDpChunk + 10 bytes, the last 10 are left for the daemon to fetch from the buffer address in
    // a copy step.
    size_t first = std::min(count, devproto::kDpChunk);
    std::vector<uint8_t> data(first);
    size_t got = read_self(data.data(), reinterpret_cast<uint64_t>(buf), first);
    // Cut to what was readable, so a bad address sends fewer bytes ahead instead of crashing the
    // program here.
    data.resize(got);
    return board_request(*f, devproto::kWrite, static_cast<int64_t>(count), 0, reinterpret_cast<uint64_t>(buf),
                         data.data(), data.size());
}
