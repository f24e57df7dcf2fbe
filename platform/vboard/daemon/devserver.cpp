/*
 * Turns messages on device sockets into calls on drivers. A connection must first open a file,
 * open a write stream or attach to a file already open; after that its loop takes ioctl, mmap,
 * read, write and poll requests one at a time. While a driver runs, its copies to and from user
 * memory go through Conn, which uses the bytes that came with the request or asks for more over
 * the same socket. Connections can share an open file, which is released when the last one drops
 * it. One mutex guards the nodes, files and open counts.
 */
#include "devserver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "board_services.h"
#include "devio_proto.h"
#include "linux/vkernel.h"
#include "shared/mux_records.h"
#include "vkernel_host.h"

using devproto::Header;

namespace vboard {

// The reference stays valid for the life of the daemon: the tables are static and entries added
// later are never erased. A node with no known sizes gives an empty list.
const std::vector<devproto::SizeEntry> &device_sizes(const std::string &node);

namespace {

struct FileHandle {
    std::unique_ptr<vk::OpenFile> file;
    std::string node;
    int64_t id = 0;  // its entry in the table of open files
};

// Header and data go out as one message. A non-negative fd travels as ancillary data, and the
// receiver gets its own descriptor for the same open file.
bool send_msg(int s, uint32_t op, int64_t a, int64_t b, uint64_t c, const void *data, size_t len, int fd = -1) {
    Header h{op, static_cast<uint32_t>(len), a, b, c};
    iovec iov[2] = {{&h, sizeof h}, {const_cast<void *>(data), len}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = len ? 2 : 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        mh.msg_control = ctrl;
        mh.msg_controllen = sizeof ctrl;
        cmsghdr *cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    }
    for (;;) {
        // Without MSG_NOSIGNAL, a program that went away could end the whole daemon with SIGPIPE.
        if (sendmsg(s, &mh, MSG_NOSIGNAL) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

// Offers room for a full chunk, then shrinks the payload to what arrived, so its size and not the
// header's length field counts. A closed connection gives 0 bytes, less than a header, and so
// returns false.
bool recv_msg(int s, Header *h, std::vector<uint8_t> *payload) {
    payload->resize(devproto::kDpChunk);
    iovec iov[2] = {{h, sizeof *h}, {payload->data(), payload->size()}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    ssize_t n;
    do {
        n = recvmsg(s, &mh, 0);
    } while (n < 0 && errno == EINTR);
    if (n < static_cast<ssize_t>(sizeof *h)) return false;
    payload->resize(static_cast<size_t>(n) - sizeof *h);
    return true;
}

// The program on the other end of a connection, as the kernel's user side.
class Conn : public vk::UserAccess {
public:
    explicit Conn(int s) : s_(s) {}

    // bytes at [in_addr_, +in_.size()) came with the request
    uint64_t in_addr_ = 0;
    std::vector<uint8_t> in_;
    // bytes for [out_addr_, +out_.size()) go back with the reply
    uint64_t out_addr_ = 0;
    std::vector<uint8_t> out_;
    // The span of out_ the driver has written, end exclusive. The start values make it empty, and
    // the first copy sets both ends through min and max.
    size_t dirty_lo_ = SIZE_MAX, dirty_hi_ = 0;
    bool interrupted_ = false;
    bool broken_ = false;

    // Must run before a request's reply(), which would otherwise carry the span left by an earlier
    // request. broken_ is not reset: a lost connection stays lost.
    void begin(uint64_t in_addr, std::vector<uint8_t> in, uint64_t out_addr, size_t out_size) {
        in_addr_ = in_addr;
        in_ = std::move(in);
        out_addr_ = out_addr;
        out_.assign(out_size, 0);
        dirty_lo_ = SIZE_MAX;
        dirty_hi_ = 0;
        interrupted_ = false;
    }

    // Returns the number of bytes not copied, as copy_from_user does. A range that is not wholly
    // inside in_ is fetched from the program in full, chunk by chunk.
    unsigned long copy_in(void *to, unsigned long from, unsigned long n) override {
        // Subtracting keeps the test free of overflow. With 16 bytes at 0x1000, a copy of 8 from
        // 0x1008 passes (8 <= 16 - 8), while one of 9 fails (8 <= 7) and is fetched.
        if (from >= in_addr_ && n <= in_.size() && from - in_addr_ <= in_.size() - n) {
            memcpy(to, in_.data() + (from - in_addr_), n);
            return 0;
        }
        unsigned long done = 0;
        while (done < n && !broken_) {
            size_t chunk = std::min<unsigned long>(n - done, devproto::kDpChunk);
            if (!send_msg(s_, devproto::kCopyIn, static_cast<int64_t>(chunk), 0, from + done, nullptr, 0)) break;
            Header h;
            std::vector<uint8_t> data;
            if (!next_answer(devproto::kCopyData, &h, &data)) break;
            memcpy(static_cast<uint8_t *>(to) + done, data.data(), std::min(data.size(), chunk));
            done += data.size();
            if (h.a != 0) break;
        }
        // As in the kernel, the part that could not be read is zeroed, so the driver does not work
        // on uninitialised memory.
        if (done < n) memset(static_cast<uint8_t *>(to) + done, 0, n - done);
        return n - done;
    }

    // Bytes inside the reply window wait in out_ and reach the program with the reply. Others are
    // sent at once, and each chunk is confirmed before the next goes out.
    unsigned long copy_out(unsigned long to, const void *from, unsigned long n) override {
        if (to >= out_addr_ && n <= out_.size() && to - out_addr_ <= out_.size() - n) {
            size_t off = to - out_addr_;
            memcpy(out_.data() + off, from, n);
            dirty_lo_ = std::min(dirty_lo_, off);
            dirty_hi_ = std::max(dirty_hi_, off + n);
            return 0;
        }
        unsigned long done = 0;
        while (done < n && !broken_) {
            size_t chunk = std::min<unsigned long>(n - done, devproto::kDpChunk);
            if (!send_msg(s_, devproto::kCopyOut, 0, 0, to + done, static_cast<const uint8_t *>(from) + done, chunk))
                break;
            Header h;
            std::vector<uint8_t> data;
            if (!next_answer(devproto::kCopyDone, &h, &data)) break;
            // Here a is the number of bytes the program could not store: a chunk of 4096 with a =
            // 96 adds 4000 to done.
            if (h.a != 0) {
                done += chunk - static_cast<size_t>(h.a);
                break;
            }
            done += chunk;
        }
        return n - done;
    }

    // A program that went away, or was sent a signal, ends its wait.
    bool signal_pending() override {
        if (interrupted_ || broken_) return true;
        pollfd p{s_, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        if (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) {
            broken_ = true;
            return true;
        }
        Header h;
        // Only peeks, so a message other than an interrupt stays queued for whoever reads the
        // socket next.
        ssize_t n = recv(s_, &h, sizeof h, MSG_PEEK | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof h) && h.op == devproto::kInterrupt) {
            std::vector<uint8_t> drop;
            recv_msg(s_, &h, &drop);
            interrupted_ = true;
        }
        return interrupted_;
    }

    // Sends just the written span, with its user address in c. If the window starts at 0x5000 and
    // the driver wrote bytes 4 to 7, the reply carries 4 bytes for 0x5004.
    bool reply(int64_t result, int64_t b = 0, int fd = -1) {
        const uint8_t *data = nullptr;
        size_t len = 0;
        uint64_t at = 0;
        if (dirty_hi_ > dirty_lo_) {
            data = out_.data() + dirty_lo_;
            len = dirty_hi_ - dirty_lo_;
            at = out_addr_ + dirty_lo_;
        }
        return send_msg(s_, devproto::kReply, result, b, at, data, len, fd);
    }

private:
    // Waits for the program's answer to a copy step. An interrupt that comes first is noted for
    // signal_pending(); other messages are dropped.
    bool next_answer(uint32_t want, Header *h, std::vector<uint8_t> *data) {
        for (;;) {
            if (!recv_msg(s_, h, data)) {
                broken_ = true;
                return false;
            }
            if (h->op == want) return true;
            if (h->op == devproto::kInterrupt) interrupted_ = true;
        }
    }
    int s_;
};

// Links a driver's wakeup to poll(): wake() adds 1 to an eventfd, which makes it readable. The
// waiter holds a bare pointer to this object, which must therefore outlive it.
struct Waker {
    int efd;
    static void wake(void *ctx) {
        uint64_t one = 1;
        ssize_t r = write(static_cast<Waker *>(ctx)->efd, &one, sizeof one);
        (void)r;
    }
};

// What the board's display counts of the display-mux module's refresh
// device: each write asks for one refresh, two requests switch the
// automatic refresh.
void noticed(const std::string &node, unsigned request, bool write) {
    if (node != "fbrefresh") return;
    if (write) board::fbrefresh_written();
    else if (request == FBREFRESH_AUTO_ON || request == FBREFRESH_AUTO_OFF) board::fbrefresh_auto(request == FBREFRESH_AUTO_ON);
}

}  // namespace

struct DeviceServer::Impl {
    std::string dir;
    mutable std::mutex m;
    struct Node {
        int listen_fd = -1;
        int stop_fd = -1;
        std::thread acceptor;
    };
    std::map<std::string, Node> nodes;
    // Weak, so the table keeps no file open, and an id whose last holder is gone can no longer be
    // attached.
    std::map<int64_t, std::weak_ptr<FileHandle>> files;
    std::map<std::string, int> open_count;
    int64_t next_id = 1;

    // The driver's release of a file whose last connection went; its entry
    // goes too, so the table holds only open files.
    void released(FileHandle *f) {
        const std::string n = f->node;
        const int64_t id = f->id;
        {
            vk::LocalUserAccess local;
            vk::ScopedUser su(&local);
            // Runs without m held and before the count drops, so open_files() includes the file
            // until its driver has finished. As m is taken afterwards, the last holder must not be
            // dropped by a thread that holds m.
            delete f;
        }
        std::lock_guard<std::mutex> g(m);
        open_count[n] -= 1;
        files.erase(id);
    }

    // An opened file enters the table of open files; it leaves when its
    // last holder drops it.
    std::shared_ptr<FileHandle> adopt(std::unique_ptr<vk::OpenFile> of, const std::string &node) {
        auto fh = std::shared_ptr<FileHandle>(new FileHandle{std::move(of), node},
                                              [this](FileHandle *f) { released(f); });
        std::lock_guard<std::mutex> g(m);
        open_count[node] += 1;
        fh->id = next_id++;
        files[fh->id] = fh;
        return fh;
    }

    void serve(int s, std::string node) {
        std::shared_ptr<FileHandle> fh;
        Conn conn(s);
        Header h;
        std::vector<uint8_t> payload;
        while (recv_msg(s, &h, &payload)) {
            if (h.op == devproto::kOpen) {
                if (fh) break;
                std::unique_ptr<vk::OpenFile> of;
                int rc;
                {
                    vk::ScopedUser su(&conn);
                    rc = vk::OpenFile::open(node, static_cast<unsigned>(h.a), &of);
                }
                if (rc < 0) {
                    conn.begin(0, {}, 0, 0);
                    conn.reply(rc);
                    break;
                }
                fh = adopt(std::move(of), node);
                const auto &sizes = device_sizes(node);
                // The reply gives the program the file's id, which a later kAttach can name, and
                // the node's size table.
                send_msg(s, devproto::kReply, 0, fh->id, 0, sizes.data(),
                         sizes.size() * sizeof(devproto::SizeEntry));
                continue;
            }
            if (h.op == devproto::kOpenStream) {
                // A stream's messages are bare data without headers, so the connection cannot
                // return to requests once it ends.
                if (!fh) serve_stream(s, node, static_cast<unsigned>(h.a), &conn);
                break;
            }
            if (h.op == devproto::kAttach) {
                std::shared_ptr<FileHandle> other;
                {
                    std::lock_guard<std::mutex> g(m);
                    auto it = files.find(h.a);
                    if (it != files.end()) other = it->second.lock();
                }
                fh = std::move(other);  // outside the lock: a file this drops is released
                send_msg(s, devproto::kReply, fh ? 0 : -EBADF, 0, 0, nullptr, 0);
                if (!fh) break;
                continue;
            }
            if (!fh) break;
            // No reply is sent here, as the program could take it for the answer to its next
            // request.
            if (h.op == devproto::kInterrupt || h.op == devproto::kPollCancel) continue;  // late: the request ended
            vk::ScopedUser su(&conn);
            switch (h.op) {
            case devproto::kIoctl: {
                const auto &sizes = device_sizes(node);
                size_t out = 0;
                for (const auto &e : sizes)
                    if (e.request == static_cast<uint32_t>(h.a)) out = e.out;
                // Both windows start at the ioctl's argument, since a struct is read from and
                // written back to the same address. A request without a table entry gets an empty
                // reply window.
                conn.begin(h.c, std::move(payload), h.c, out);
                long r = fh->file->ioctl(static_cast<unsigned>(h.a), static_cast<unsigned long>(h.c));
                // ERESTARTSYS is internal to the kernel and must not reach a program, so an
                // interrupted call reports EINTR.
                if (r == -ERESTARTSYS) r = -EINTR;
                if (r >= 0) noticed(node, static_cast<unsigned>(h.a), false);
                conn.reply(r);
                break;
            }
            case devproto::kMmap: {
                conn.begin(0, {}, 0, 0);
                vm_area_struct vma{};
                // A made-up address: the driver needs only a range of the right length, and the
                // program maps the memory itself through the descriptor in the reply. With 4 KiB
                // pages, an offset of 0x3000 gives vm_pgoff 3.
                vma.vm_start = 0x10000000UL;
                vma.vm_end = vma.vm_start + static_cast<unsigned long>(h.a);
                vma.vm_pgoff = static_cast<unsigned long>(h.b) >> PAGE_SHIFT;
                int rc = (h.b & (PAGE_SIZE - 1)) || h.a <= 0 ? -EINVAL : fh->file->mmap(&vma);
                vk::PhysRange r;
                // A driver that reports success without setting a range, or sets one that the
                // lookup does not find, gives -ENODEV.
                if (rc == 0 && (!vma.vk_size || !vk::phys_lookup(uint64_t(vma.vk_pfn) << PAGE_SHIFT, &r))) rc = -ENODEV;
                if (rc < 0)
                    conn.reply(rc);
                else
                    conn.reply(0, static_cast<int64_t>(r.offset), r.memfd);
                break;
            }
            case devproto::kRead: {
                size_t n = static_cast<size_t>(std::max<int64_t>(h.a, 0));
                // The window is capped at one chunk while the driver is given the full n; a copy
                // that does not fit the window goes straight to the program.
                conn.begin(0, {}, h.c, std::min(n, devproto::kDpChunk));
                long r = fh->file->read(static_cast<unsigned long>(h.c), n);
                conn.reply(r == -ERESTARTSYS ? -EINTR : r);
                break;
            }
            case devproto::kWrite: {
                size_t n = static_cast<size_t>(std::max<int64_t>(h.a, 0));
                conn.begin(h.c, std::move(payload), 0, 0);
                long r = fh->file->write(static_cast<unsigned long>(h.c), n);
                if (r >= 0) noticed(node, 0, true);
                conn.reply(r == -ERESTARTSYS ? -EINTR : r);
                break;
            }
            case devproto::kPoll:
                conn.begin(0, {}, 0, 0);
                // A plain break would leave only the switch and go on reading from a program that
                // is gone.
                if (!poll_request(s, *fh, static_cast<unsigned>(h.a), &conn)) goto done;
                break;
            default:
                conn.begin(0, {}, 0, 0);
                conn.reply(-EINVAL);
                break;
            }
        }
    done:
        close(s);
    }

    // A plain program's open of the node: each message it writes is one
    // write to the file (from position 0 on), until it closes. Opens for
    // reading are not served this way (a device's read may never end).
    void serve_stream(int s, const std::string &node, unsigned flags, Conn *conn) {
        if ((flags & O_ACCMODE) != O_WRONLY) {
            send_msg(s, devproto::kReply, -ENXIO, 0, 0, nullptr, 0);
            return;
        }
        std::unique_ptr<vk::OpenFile> of;
        int rc;
        {
            vk::ScopedUser su(conn);
            rc = vk::OpenFile::open(node, flags, &of);
        }
        send_msg(s, devproto::kReply, rc, 0, 0, nullptr, 0);
        if (rc < 0) return;
        auto fh = adopt(std::move(of), node);
        constexpr uint64_t kBuf = 0x1000;  // where the bytes seem to be, for the driver's copies
        std::vector<uint8_t> data(1 << 20);
        for (;;) {
            // MSG_TRUNC returns a message's true length even when it exceeds the buffer, so one
            // over 1 MiB ends the stream instead of being written cut short.
            ssize_t n = recv(s, data.data(), data.size(), MSG_TRUNC);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || static_cast<size_t>(n) > data.size()) break;
            vk::ScopedUser su(conn);
            conn->begin(kBuf, std::vector<uint8_t>(data.begin(), data.begin() + n), 0, 0);
            // A refused write does not end the stream: the program cannot be
            // told of it, and a closed stream would kill it (SIGPIPE) at its
            // next write.
            if (fh->file->write(kBuf, static_cast<size_t>(n)) >= 0) noticed(node, 0, true);
        }
    }

    // Waits until the driver reports a wanted event, and returns false without a reply if the
    // program went away. There is no timeout here: the program ends a wait early with kPollCancel.
    bool poll_request(int s, FileHandle &fh, unsigned events, Conn *conn) {
        Waker wk{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
        vk_waiter *w = vk::waiter_new(&Waker::wake, &wk);
        unsigned mask = 0;
        bool alive = true;
        for (;;) {
            vk::OpenFile::poll_done(w);
            // The waiter is handed over in the same call that reports the mask, so an event just
            // after the check still makes efd readable and is not missed.
            mask = fh.file->poll(w);
            // Errors and hangups end the wait even if not asked for, as with poll(2).
            if (mask & (events | POLLERR | POLLHUP)) break;
            pollfd p[2] = {{wk.efd, POLLIN, 0}, {s, POLLIN | POLLRDHUP, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) break;
            if (p[1].revents & (POLLHUP | POLLRDHUP | POLLERR)) {
                alive = false;
                break;
            }
            if (p[1].revents & POLLIN) {
                Header h;
                std::vector<uint8_t> drop;
                if (!recv_msg(s, &h, &drop)) {
                    alive = false;
                    break;
                }
                // A cancelled poll still gets its one reply, with a mask taken afresh and no
                // waiter. Other messages are dropped and the wait goes on.
                if (h.op == devproto::kPollCancel) {
                    vk::OpenFile::poll_done(w);
                    mask = fh.file->poll(nullptr);
                    break;
                }
            }
            if (p[0].revents & POLLIN) {
                uint64_t v;
                // Reading resets the counter; otherwise efd would stay readable and the loop would
                // spin.
                ssize_t r = read(wk.efd, &v, sizeof v);
                (void)r;
            }
        }
        // The waiter goes before its eventfd, or a late wake() could write to a closed or reused
        // descriptor.
        vk::waiter_free(w);
        close(wk.efd);
        if (alive) conn->reply(mask);
        return alive;
    }
};

DeviceServer::DeviceServer(std::string dev_dir) : impl_(std::make_unique<Impl>()) { impl_->dir = std::move(dev_dir); }

DeviceServer::~DeviceServer() {
    // The names are copied first because node_removed() locks m itself and erases from this map.
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        for (auto &kv : impl_->nodes) names.push_back(kv.first);
    }
    for (auto &n : names) node_removed(n);
}

void DeviceServer::node_created(const std::string &name) {
    std::string path = impl_->dir + "/" + name;
    // a node in a folder of its own (input/event0)
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
        mkdir((impl_->dir + "/" + name.substr(0, slash)).c_str(), 0755);
    int l = devproto::listen_seqpacket(path.c_str());
    if (l < 0) {
        printk(KERN_ERR "vboard: cannot make device node %s: %s\n", path.c_str(), strerror(errno));
        return;
    }
    // Connecting to a Unix socket needs write permission on its file, and chmod, unlike creation,
    // is not narrowed by the umask.
    chmod(path.c_str(), 0666);
    Impl::Node n;
    n.listen_fd = l;
    n.stop_fd = eventfd(0, EFD_CLOEXEC);
    Impl *impl = impl_.get();
    int stop = n.stop_fd;
    // The thread gets copies of the descriptors and the name, since n is moved into the map and
    // this function returns while the thread runs.
    n.acceptor = std::thread([impl, l, stop, name] {
        for (;;) {
            pollfd p[2] = {{l, POLLIN, 0}, {stop, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // Detached, so removing the node stops only the accepting; connections already made go
            // on being served.
            std::thread([impl, c, name] { impl->serve(c, name); }).detach();
        }
    });
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->nodes[name] = std::move(n);
}

void DeviceServer::node_removed(const std::string &name) {
    Impl::Node n;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        auto it = impl_->nodes.find(name);
        if (it == impl_->nodes.end()) return;
        // Taken out under the lock but stopped outside it, so other callers need not wait for the
        // join.
        n = std::move(it->second);
        impl_->nodes.erase(it);
    }
    uint64_t one = 1;
    ssize_t r = write(n.stop_fd, &one, sizeof one);
    (void)r;
    // The acceptor polls both descriptors until it returns, so they may be closed only after the
    // join.
    if (n.acceptor.joinable()) n.acceptor.join();
    close(n.listen_fd);
    close(n.stop_fd);
    unlink((impl_->dir + "/" + name).c_str());
}

int DeviceServer::open_files(const std::string &name) const {
    std::lock_guard<std::mutex> g(impl_->m);
    auto it = impl_->open_count.find(name);
    return it == impl_->open_count.end() ? 0 : it->second;
}

int DeviceServer::open_files_total() const {
    std::lock_guard<std::mutex> g(impl_->m);
    int n = 0;
    // A node whose files are all closed keeps its entry with a count of 0, which adds nothing.
    for (auto &kv : impl_->open_count) n += kv.second;
    return n;
}

}  // namespace vboard
