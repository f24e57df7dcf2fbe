// Drives the flashing tool's serial library and micom packet link from
// commands on standard input, one a line, for a peer on the other end of a
// pty. Each command's answer is one line "= RESULT" after the library's own
// lines.
//   open DEVICE            kca_rs232 open (the port object by the library's size)
//   ctrl C V [C V ...]     kca_rs232 ctrl
//   read N                 kca_rs232 read of up to N bytes: the count and the bytes in hex
//   write HEX...           kca_rs232 write
//   flush                  kca_rs232 flush
//   close                  kca_rs232 close
//   crc16 TEXT             kca_rs232 crc16 of TEXT
//   link DEVICE            ume_micom_open
//   packet TYPE D0 D1      ume_micom_send_packet (hex)
//   recv                   ume_micom_recv_packet: the result, type and data
//   id                     ume_micom_get_identification
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kca_component_micom.h"
#include "kca_rs232.h"

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    auto *port = static_cast<kca_rs232_port *>(calloc(1, kca_rs232.port_size));
    std::string line;
    char buf[256];
    while (fgets(buf, sizeof buf, stdin)) {
        std::istringstream in(buf);
        std::string cmd, arg;
        in >> cmd;
        if (cmd == "open") {
            in >> arg;
            printf("= %d\n", kca_rs232.ops.open(port, arg.c_str()));
        } else if (cmd == "ctrl") {
            std::vector<kca_rs232_ctrl> list;
            for (int c, v; in >> c >> v;) list.push_back({c, v});
            printf("= %d\n", kca_rs232.ops.ctrl(port, list.data(), list.size()));
        } else if (cmd == "read") {
            int n = 0;
            in >> n;
            unsigned char data[256];
            int r = kca_rs232.ops.read(port, data, n);
            printf("= %d", r);
            for (int i = 0; i < r; ++i) printf(" %02X", data[i]);
            printf("\n");
        } else if (cmd == "write") {
            std::vector<unsigned char> data;
            for (std::string h; in >> h;) data.push_back(static_cast<unsigned char>(strtol(h.c_str(), nullptr, 16)));
            printf("= %d\n", kca_rs232.ops.write(port, data.data(), static_cast<int>(data.size())));
        } else if (cmd == "flush") {
            printf("= %d\n", kca_rs232.ops.flush(port));
        } else if (cmd == "close") {
            printf("= %d\n", kca_rs232.ops.close(port));
        } else if (cmd == "crc16") {
            in >> arg;
            printf("= %04X\n", kca_rs232.ops.crc16(arg.data(), arg.size()));
        } else if (cmd == "link") {
            in >> arg;
            printf("= %d\n", ume_micom_open(arg.c_str()));
        } else if (cmd == "packet") {
            std::string t, d0, d1;
            in >> t >> d0 >> d1;
            unsigned char d[2] = {static_cast<unsigned char>(strtol(d0.c_str(), nullptr, 16)),
                                  static_cast<unsigned char>(strtol(d1.c_str(), nullptr, 16))};
            printf("= %d\n", ume_micom_send_packet(static_cast<uint16_t>(strtol(t.c_str(), nullptr, 16)), d));
        } else if (cmd == "recv") {
            uint16_t type = 0;
            unsigned char d[2] = {0, 0};
            int r = ume_micom_recv_packet(&type, d);
            printf("= %d %04X %02X %02X\n", r, type, d[0], d[1]);
        } else if (cmd == "id") {
            printf("= %d\n", ume_micom_get_identification());
        } else {
            printf("= unknown\n");
        }
    }
    return 0;
}
