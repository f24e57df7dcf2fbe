/*
 * Lays out a virtual Ethernet pair over netlink and serves the `ether` verbs, which capture or
 * count what passes wire0. ether_lay_out turns IPv6 off, makes the pair and raises wire0, in that
 * order. EtherService::ctl then checks a request and hands captures to Capture, whose thread moves
 * frames from a packet socket into the caller's file until a byte on a pipe ends it. The service's
 * mutex lets one request at a time touch the capture; the capture thread never takes it, so
 * joining that thread under the lock cannot deadlock.
 */
#include "ether.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "netdev.h"

namespace vboard {

namespace {

// Reads errno, so it has to be called before close() or anything else that may change it.
std::string errtext(const char *what) { return std::string(what) + ": " + strerror(errno); }

// ---- the pair ------------------------------------------------------------------

// One netlink message built attribute by attribute (nested ones by their
// start offset).
struct NlMsg {
    std::vector<uint8_t> b;
    // Returns an offset, not a pointer, because a later resize may move the buffer. The end is
    // padded to netlink's 4-byte boundary.
    size_t put(const void *p, size_t n) {
        size_t at = b.size();
        b.resize(NLMSG_ALIGN(at + n));
        memcpy(b.data() + at, p, n);
        return at;
    }
    // rta_len counts the header and the payload but not the padding: "wire0" with its NUL is 6
    // bytes, so rta_len is 10 while the attribute takes up 12 bytes.
    size_t attr(uint16_t type, const void *p, size_t n) {
        rtattr a{static_cast<unsigned short>(RTA_LENGTH(n)), type};
        size_t at = put(&a, sizeof a);
        b.resize(at + RTA_ALIGN(RTA_LENGTH(n)));
        if (n) memcpy(b.data() + at + RTA_LENGTH(0), p, n);
        return at;
    }
    size_t nest(uint16_t type) { return attr(type, nullptr, 0); }
    // Stretches the nest from its header to the present end of the buffer. Call it before
    // appending anything that belongs outside the nest.
    void end(size_t at) { reinterpret_cast<rtattr *>(b.data() + at)->rta_len = static_cast<unsigned short>(b.size() - at); }
};

bool add_veth(std::string *why) {
    NlMsg m;
    nlmsghdr h{};
    h.nlmsg_type = RTM_NEWLINK;
    // With EXCL an interface that already has the name is an error, not something to modify. With
    // ACK the kernel answers on success too, so the recv below has something to wait for.
    h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    m.put(&h, sizeof h);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    m.put(&ifi, sizeof ifi);
    m.attr(IFLA_IFNAME, kBoardIf, strlen(kBoardIf) + 1);
    size_t info = m.nest(IFLA_LINKINFO);
    m.attr(IFLA_INFO_KIND, "veth", 4);
    size_t data = m.nest(IFLA_INFO_DATA);
    size_t peer = m.nest(VETH_INFO_PEER);
    // The peer's payload starts with an ifinfomsg of its own, ahead of its attributes.
    m.put(&ifi, sizeof ifi);
    m.attr(IFLA_IFNAME, kWireIf, strlen(kWireIf) + 1);
    m.end(peer);
    m.end(data);
    m.end(info);
    // The total is known only now, and the header was copied into the buffer at the start, so the
    // copy is patched and not h.
    reinterpret_cast<nlmsghdr *>(m.b.data())->nlmsg_len = static_cast<uint32_t>(m.b.size());

    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) {
        *why = errtext("netlink");
        return false;
    }
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    bool ok = sendto(s, m.b.data(), m.b.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
              static_cast<ssize_t>(m.b.size());
    if (!ok) *why = errtext("RTM_NEWLINK");
    alignas(nlmsghdr) char ans[4096];
    ssize_t n = ok ? recv(s, ans, sizeof ans, 0) : -1;
    if (ok && n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
        *why = errtext("RTM_NEWLINK answer");
        ok = false;
    } else if (ok) {
        const auto *r = reinterpret_cast<const nlmsghdr *>(ans);
        const auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(r));
        // A plain acknowledgement is an NLMSG_ERROR message as well, with error 0. A refusal
        // carries a negative errno, such as -EEXIST, hence the sign change for strerror.
        if (r->nlmsg_type == NLMSG_ERROR && e->error != 0) {
            *why = std::string("veth ") + kBoardIf + "/" + kWireIf + ": " + strerror(-e->error);
            ok = false;
        }
    }
    close(s);
    return ok;
}

bool link_up(const char *name, std::string *why) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    snprintf(r.ifr_name, IFNAMSIZ, "%s", name);
    // The flags are read first because SIOCSIFFLAGS replaces the whole set; writing IFF_UP alone
    // would clear the others.
    bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &r) == 0;
    if (!ok) *why = errtext((std::string("bringing ") + name + " up").c_str());
    if (s >= 0) close(s);
    return ok;
}

// ---- capture into a pcap file ----------------------------------------------------------

bool write_all(int fd, const void *p, size_t n) {
    const auto *c = static_cast<const uint8_t *>(p);
    // A write may take only part of the bytes, so the loop goes on from the first one not taken.
    // With n at 0 nothing is written and the result is true, which drain relies on for an empty
    // batch.
    while (n) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w, n -= size_t(w);
    }
    return true;
}

// One capture at a time, on its own thread. frames_ belongs to that thread while it runs and is
// read only after the join, so it needs no lock; callers must keep start and stop from
// overlapping.
class Capture {
public:
    ~Capture() { stop(); }

    // Starts writing what wire0 carries into `file`; false with the reason.
    bool start(int file, std::string *why) {
        if (running()) {
            *why = "a capture is already running (ether capture stop)";
            return false;
        }
        int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (s < 0) {
            *why = errtext("packet socket");
            return false;
        }
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = static_cast<int>(if_nametoindex(kWireIf));
        // Index 0 means no such interface, and binding to it would listen on every interface, so
        // it is refused before bind.
        if (at.sll_ifindex == 0 || bind(s, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
            *why = errtext(kWireIf);
            close(s);
            return false;
        }
        // Room for the bursts of a key picture (hundreds of frames at once)
        // while the thread writes: the board's own network capability lets
        // the buffer pass the host's default limit.
        int room = 32 << 20;
        if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
            setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        // The file header: microsecond stamps, Ethernet frames.
        const uint32_t head[6] = {0xa1b2c3d4u, 2u | 4u << 16, 0, 0, kSnap, 1};
        // Written before the thread exists, so the header precedes every record and an unwritable
        // file is reported to the caller at once.
        if (!write_all(file, head, sizeof head)) {
            *why = errtext("writing the capture file");
            close(s);
            return false;
        }
        if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
            *why = errtext("pipe");
            close(s);
            return false;
        }
        sock_ = s;
        // The capture keeps a duplicate, which stop closes, so the caller may close its own
        // descriptor. The thread is created last because it reads these members.
        file_ = dup(file);
        frames_ = 0;
        drops_ = 0;
        thread_ = std::thread([this] { run(); });
        return true;
    }

    // Ends the capture; the frames it wrote, or -1 when none ran. `drops`:
    // frames the socket had no room for.
    long stop(long *drops = nullptr) {
        if (!running()) return -1;
        char c = 1;
        ssize_t w = write(stop_pipe_[1], &c, 1);
        (void)w;  // a full pipe wakes the thread as well
        // The thread may still be draining the socket into the file, so the statistics and the
        // closes have to wait for it.
        thread_.join();
        tpacket_stats st{};
        socklen_t len = sizeof st;
        if (getsockopt(sock_, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) drops_ += st.tp_drops;
        if (drops) *drops = drops_;
        for (int *fd : {&sock_, &file_, &stop_pipe_[0], &stop_pipe_[1]}) {
            close(*fd);
            *fd = -1;
        }
        return frames_;
    }

    // Stays true after run() has returned early, for example on a failed write. Such a capture
    // still has to be stopped before another can start.
    bool running() const { return thread_.joinable(); }

private:
    static constexpr uint32_t kSnap = 65535;

    // Takes every frame the socket holds; false when the file cannot be
    // written.
    bool drain(std::vector<uint8_t> *frame, std::vector<uint8_t> *out) {
        out->clear();
        for (;;) {
            // MSG_TRUNC returns the frame's full length even when the buffer is shorter, and
            // MSG_DONTWAIT ends the loop once the socket is empty.
            ssize_t n = recv(sock_, frame->data(), frame->size(), MSG_TRUNC | MSG_DONTWAIT);
            if (n < 0) break;
            timeval tv;
            gettimeofday(&tv, nullptr);
            const uint32_t kept = std::min<uint32_t>(uint32_t(n), kSnap);
            // The stamp is the time of reading; the two lengths are bytes kept and bytes on the
            // wire. A 60-byte frame adds 16 + 60 = 76 bytes to the batch.
            const uint32_t rec[4] = {uint32_t(tv.tv_sec), uint32_t(tv.tv_usec), kept, uint32_t(n)};
            const auto *r = reinterpret_cast<const uint8_t *>(rec);
            out->insert(out->end(), r, r + sizeof rec);
            out->insert(out->end(), frame->begin(), frame->begin() + kept);
            ++frames_;
            if (out->size() >= (1u << 20)) break;
        }
        // whole frames only, as tcpdump -U writes: a reader never sees half a frame
        return write_all(file_, out->data(), out->size());
    }

    void run() {
        std::vector<uint8_t> frame(kSnap), out;
        // Room for the largest batch: one byte short of 1 MiB, then one more record header and a
        // full frame.
        out.reserve((1u << 20) + kSnap + 16);
        for (;;) {
            pollfd p[2] = {{sock_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) return;
            // A batch of 1 MiB may have left frames in the socket, so draining repeats until a
            // smaller batch shows that it ran empty or a write fails.
            if (p[1].revents) {
                // what came before the stop is kept
                while (drain(&frame, &out) && out.size() >= (1u << 20)) {
                }
                return;
            }
            if ((p[0].revents & POLLIN) && !drain(&frame, &out)) return;
        }
    }

    int sock_ = -1, file_ = -1;
    int stop_pipe_[2] = {-1, -1};
    long frames_ = 0, drops_ = 0;
    std::thread thread_;
};

class EtherService : public board::Service {
public:
    explicit EtherService(bool bench) : bench_(bench) {}
    const char *name() const override { return "ether"; }
    void stop() override {
        std::lock_guard<std::mutex> g(m_);
        capture_.stop();
    }

    bool ctl(const std::vector<std::string> &a, board::CtlResult *r) override {
        // False leaves a request that is not for `ether` unanswered. True means it was answered,
        // even if refused: rc 2 for wrong words, 1 for a failure.
        if (a.empty() || a[0] != "ether") return false;
        const bool start = a.size() == 4 && a[1] == "capture" && a[2] == "start";
        const bool stop = a.size() == 3 && a[1] == "capture" && a[2] == "stop";
        const bool stats = a.size() == 2 && a[1] == "stats";
        if (!start && !stop && !stats) return usage(r);
        if (!bench_) {
            r->rc = 1;
            r->out = "this board has no Ethernet (vboard create DIR --bench)\n";
            return true;
        }
        std::lock_guard<std::mutex> g(m_);
        if (start) {
            std::string why;
            // The file name in the request is not opened here; the frames go to the descriptor, so
            // a start without one is refused.
            if (r->fds.empty()) return usage(r);
            if (!capture_.start(r->fds[0], &why)) {
                r->rc = 1;
                r->out = "ether capture: " + why + "\n";
                return true;
            }
            r->out = std::string("capturing ") + kWireIf + "\n";
        } else if (stop) {
            long drops = 0;
            long n = capture_.stop(&drops);
            if (n < 0) {
                r->rc = 1;
                r->out = "ether capture: no capture is running\n";
                return true;
            }
            r->out = std::to_string(n) + " frames captured" +
                     (drops ? ", " + std::to_string(drops) + " dropped for want of room" : "") + "\n";
        } else {
            NetCounters c;
            if (!net_counters(kWireIf, &c)) {
                r->rc = 1;
                r->out = std::string("ether stats: no ") + kWireIf + "\n";
                return true;
            }
            char line[160];
            snprintf(line, sizeof line, "%s received %llu frames %llu bytes, sent %llu frames %llu bytes\n", kWireIf,
                     c.rx_frames, c.rx_bytes, c.tx_frames, c.tx_bytes);
            r->out = line;
        }
        return true;
    }

    std::string help() const override {
        return "ether capture start FILE.pcap   what wire0 (eth0's far end) carries, into a pcap file\n"
               "ether capture stop              ends the capture\n"
               "ether stats                     frames and bytes seen on wire0\n";
    }

private:
    static bool usage(board::CtlResult *r) {
        r->rc = 2;
        r->out = "usage: ether capture start FILE.pcap | ether capture stop | ether stats\n";
        return true;
    }

    const bool bench_;
    std::mutex m_;
    Capture capture_;
};

// A kernel without IPv6 has no such entry, and nothing to switch off.
bool write_sysctl(const char *path, const char *value, std::string *why) {
    if (access(path, F_OK) != 0) return true;
    std::ofstream f(path);
    f << value;
    // The stream buffers the value, so a refusal by the kernel shows only at the flush; a failed
    // open ends up here too.
    if (!f.flush()) {
        *why = std::string("cannot write ") + path;
        return false;
    }
    return true;
}

}  // namespace

// New interfaces inherit the `default` switch, so it has to be set before add_veth. The chain
// stops at the first failure, whose reason is then in `why`.
bool ether_lay_out(std::string *why) {
    // No IPv6 on the pair: its neighbour discovery would put frames of its
    // own on the wire.
    return write_sysctl("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1\n", why) &&
           write_sysctl("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1\n", why) && add_veth(why) &&
           link_up(kWireIf, why);
}

std::unique_ptr<board::Service> make_ether_service(bool bench) { return std::make_unique<EtherService>(bench); }

}  // namespace vboard
