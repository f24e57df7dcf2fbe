// route of the virtual board (in /opt/vboard/bin, first on the board's
// PATH): the bench program's form, applied with the real request in the
// board's own network namespace, errors printed as the board's tool does.
//
//   route add default gw GATEWAY [dev] IF
#include <arpa/inet.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
    fprintf(stderr, "Usage: route add default gw GATEWAY [dev] IFACE\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() < 4 || a[0] != "add" || a[1] != "default" || a[2] != "gw") return usage();
    std::string dev;
    if (a.size() == 5) dev = a[4];
    else if (a.size() == 6 && a[4] == "dev") dev = a[5];
    else if (a.size() != 4) return usage();

    rtentry rt{};
    auto *gw = reinterpret_cast<sockaddr_in *>(&rt.rt_gateway);
    gw->sin_family = AF_INET;
    if (inet_pton(AF_INET, a[3].c_str(), &gw->sin_addr) != 1) {
        fprintf(stderr, "route: resolving %s\n", a[3].c_str());
        return 1;
    }
    reinterpret_cast<sockaddr_in *>(&rt.rt_dst)->sin_family = AF_INET;
    reinterpret_cast<sockaddr_in *>(&rt.rt_genmask)->sin_family = AF_INET;
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    std::vector<char> name(dev.begin(), dev.end());
    name.push_back('\0');
    if (!dev.empty()) rt.rt_dev = name.data();
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ioctl(s, SIOCADDRT, &rt) != 0) {
        fprintf(stderr, "route: SIOCADDRT: %s\n", strerror(errno));
        return 1;
    }
    close(s);
    return 0;
}
