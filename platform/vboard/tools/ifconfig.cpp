// ifconfig of the virtual board (in /opt/vboard/bin, first on the board's
// PATH): the forms the bench program uses, applied with the real requests
// in the board's own network namespace, and the errors printed as the
// board's tool prints them.
//
//   ifconfig [IF]                    the interface (without one: those up)
//   ifconfig IF hw ether MAC         its hardware address
//   ifconfig IF ADDR [netmask MASK]  its address and mask; brings it up
//   ifconfig IF up|down
#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "netdev.h"

namespace {

// Opened once at the start of main; the helpers below send their ioctl requests through it.
int g_sock = -1;

// Reads errno, so call it straight after the failing request. The 1 it returns serves callers as
// the exit status.
int fail(const char *request) {
    fprintf(stderr, "ifconfig: %s: %s\n", request, strerror(errno));
    return 1;
}

// Starts from zeros, so a field that no request fills in reads as 0. A name of IFNAMSIZ characters
// or more would be cut here.
ifreq request_for(const std::string &name) {
    ifreq r{};
    snprintf(r.ifr_name, IFNAMSIZ, "%s", name.c_str());
    return r;
}

// Leaves *out untouched when the text is not a dotted IPv4 address. The copy fits because
// sockaddr_in and sockaddr have the same size.
bool parse_ipv4(const std::string &text, sockaddr *out) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.c_str(), &a.sin_addr) != 1) return false;
    memcpy(out, &a, sizeof a);
    return true;
}

bool parse_mac(const std::string &text, sockaddr *out) {
    unsigned b[6];
    char tail;
    // The trailing %c catches leftovers: six hex fields alone give 6, while one more character
    // after them gives 7 and is refused.
    if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6) return false;
    out->sa_family = ARPHRD_ETHER;
    for (int i = 0; i < 6; ++i) {
        if (b[i] > 255) return false;
        out->sa_data[i] = static_cast<char>(b[i]);
    }
    return true;
}

// Reads the current flags first so that bits not named in `on` or `off` survive. A bit given in
// both ends up cleared.
int set_flags(const std::string &name, short on, short off) {
    ifreq r = request_for(name);
    if (ioctl(g_sock, SIOCGIFFLAGS, &r) != 0) return fail("SIOCGIFFLAGS");
    r.ifr_flags = static_cast<short>((r.ifr_flags | on) & ~off);
    if (ioctl(g_sock, SIOCSIFFLAGS, &r) != 0) return fail("SIOCSIFFLAGS");
    return 0;
}

std::string ipv4_text(const sockaddr &a) {
    char t[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(a).sin_addr, t, sizeof t);
    return t;
}

int show(const std::string &name) {
    ifreq r = request_for(name);
    if (ioctl(g_sock, SIOCGIFFLAGS, &r) != 0) {
        fprintf(stderr, "ifconfig: %s: error fetching interface information: Device not found\n", name.c_str());
        return 1;
    }
    // The reply members of ifreq share one union, so the flags are copied out and each further
    // request gets a structure of its own.
    const short flags = r.ifr_flags;
    ifreq hw = request_for(name), mtu = request_for(name);
    ioctl(g_sock, SIOCGIFHWADDR, &hw);
    ioctl(g_sock, SIOCGIFMTU, &mtu);
    // Viewed as unsigned because a plain char of 0x80 or more may be negative and would print as
    // FFFFFF80 under %02X.
    const auto *m = reinterpret_cast<const unsigned char *>(hw.ifr_hwaddr.sa_data);
    if (flags & IFF_LOOPBACK)
        printf("%-10sLink encap:Local Loopback  \n", name.c_str());
    else
        printf("%-10sLink encap:Ethernet  HWaddr %02X:%02X:%02X:%02X:%02X:%02X  \n", name.c_str(), m[0], m[1], m[2],
               m[3], m[4], m[5]);
    ifreq addr = request_for(name);
    // This request fails for an interface without an IPv4 address, and the whole inet line is then
    // left out.
    if (ioctl(g_sock, SIOCGIFADDR, &addr) == 0) {
        ifreq mask = request_for(name), bcast = request_for(name);
        ioctl(g_sock, SIOCGIFNETMASK, &mask);
        std::string b;
        if ((flags & IFF_BROADCAST) && ioctl(g_sock, SIOCGIFBRDADDR, &bcast) == 0)
            b = "  Bcast:" + ipv4_text(bcast.ifr_broadaddr);
        printf("          inet addr:%s%s  Mask:%s\n", ipv4_text(addr.ifr_addr).c_str(), b.c_str(),
               ipv4_text(mask.ifr_netmask).c_str());
    }
    std::string words;
    const std::pair<short, const char *> names[] = {{IFF_UP, "UP"},           {IFF_BROADCAST, "BROADCAST"},
                                                    {IFF_LOOPBACK, "LOOPBACK"}, {IFF_RUNNING, "RUNNING"},
                                                    {IFF_MULTICAST, "MULTICAST"}};
    for (const auto &n : names)
        if (flags & n.first) words += std::string(n.second) + " ";
    printf("          %s MTU:%d  Metric:1\n", words.c_str(), mtu.ifr_mtu);
    vboard::NetCounters c;
    vboard::net_counters(name, &c);
    printf("          RX packets:%llu errors:%llu dropped:%llu\n", c.rx_frames, c.rx_errors, c.rx_dropped);
    printf("          TX packets:%llu errors:%llu dropped:%llu\n", c.tx_frames, c.tx_errors, c.tx_dropped);
    printf("          RX bytes:%llu  TX bytes:%llu\n\n", c.rx_bytes, c.tx_bytes);
    return 0;
}

int show_up() {
    int rc = 0;
    if (struct if_nameindex *all = if_nameindex()) {
        // The list ends with an entry whose index is 0. One failed show() makes the result 1, but
        // the remaining interfaces are still printed.
        for (struct if_nameindex *i = all; i->if_index; ++i) {
            ifreq r = request_for(i->if_name);
            if (ioctl(g_sock, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags & IFF_UP)) rc |= show(i->if_name);
        }
        if_freenameindex(all);
    }
    return rc;
}

// Applies the words from left to right, each at once, so what came before a bad word stays in
// effect. Order matters: on Linux, setting an address also resets the mask to its class default,
// so the netmask belongs after it. Likewise "down ADDR" leaves the interface up.
int configure(const std::string &name, const std::vector<std::string> &args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "up" || a == "down") {
            if (set_flags(name, a == "up" ? IFF_UP | IFF_RUNNING : 0, a == "down" ? IFF_UP : 0)) return 1;
        } else if (a == "hw") {
            // Both following words must exist: for "hw ether" alone, i = 0 and the size is 2, so 0
            // + 2 >= 2 refuses it before args[i + 2] is read.
            if (i + 2 >= args.size() || args[i + 1] != "ether") {
                fprintf(stderr, "ifconfig: hw: only 'hw ether MAC'\n");
                return 1;
            }
            ifreq r = request_for(name);
            if (!parse_mac(args[i + 2], &r.ifr_hwaddr)) {
                fprintf(stderr, "ifconfig: invalid hw-addr %s\n", args[i + 2].c_str());
                return 1;
            }
            if (ioctl(g_sock, SIOCSIFHWADDR, &r) != 0) return fail("SIOCSIFHWADDR");
            // Steps over "ether" and the MAC; the loop's own ++i then passes "hw".
            i += 2;
        } else if (a == "netmask") {
            ifreq r = request_for(name);
            // The bounds test comes first, so a trailing "netmask" never reads past the end and is
            // reported with an empty address.
            if (i + 1 >= args.size() || !parse_ipv4(args[i + 1], &r.ifr_netmask)) {
                fprintf(stderr, "ifconfig: bad address '%s'\n", i + 1 < args.size() ? args[i + 1].c_str() : "");
                return 1;
            }
            if (ioctl(g_sock, SIOCSIFNETMASK, &r) != 0) return fail("SIOCSIFNETMASK");
            ++i;
        } else {
            // Any word not matched above is taken as an address, so a misspelt keyword ends up as
            // "bad address".
            ifreq r = request_for(name);
            if (!parse_ipv4(a, &r.ifr_addr)) {
                fprintf(stderr, "ifconfig: bad address '%s'\n", a.c_str());
                return 1;
            }
            if (ioctl(g_sock, SIOCSIFADDR, &r) != 0) return fail("SIOCSIFADDR");
            // An address given brings the interface up, as the board's tool does.
            if (set_flags(name, IFF_UP | IFF_RUNNING, 0)) return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    g_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_sock < 0) return fail("socket");
    if (argc == 1) return show_up();
    const std::string name = argv[1];
    // IFNAMSIZ counts the terminating null, so with its Linux value of 16 the longest name is 15
    // characters. Without this test request_for would shorten the name, and the requests could
    // reach a different interface.
    if (name.size() >= IFNAMSIZ) {
        fprintf(stderr, "ifconfig: %s: interface name too long\n", name.c_str());
        return 1;
    }
    if (argc == 2) return show(name);
    return configure(name, std::vector<std::string>(argv + 2, argv + argc));
}
