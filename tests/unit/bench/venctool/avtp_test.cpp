// The raw Ethernet sender in a network namespace of the test's own: a veth
// pair (eth0, wire0), tcpdump capturing wire0, the frames read back from
// the capture and dissected by tshark.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "avtp.h"
#include "private_ns.h"

namespace {

// Sends a fixed set of pictures through the raw Ethernet sender and checks every captured frame
// byte by byte against pieces worked out separately. pictures() supplies both sides: send_captured
// sends its list from inside the private namespace, and the test splits an equal list into the
// expected pieces. The capture file is the only way frames get back, so tcpdump must be listening
// before the first send and must have ended before read_pcap runs. Frame names the bytes that vary
// between frames; the rest is compared with constant runs.
struct Frame {
    std::vector<uint8_t> b;
    int channel() const { return b[11] - '0'; }
    int seq() const { return b[16]; }
    int mark() const { return b[17]; }
    int length() const { return b[34] << 8 | b[35]; }
};

std::vector<Frame> read_pcap(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<Frame> out;
    // A capture file starts with a 24-byte header, and each record has 16 bytes of its own before
    // the frame, with the captured length at offset 8. A missing file gives an empty list.
    for (size_t at = 24; at + 16 <= d.size();) {
        uint32_t incl;
        memcpy(&incl, &d[at + 8], 4);
        // A record cut off at the end of the file is left out, not read past the buffer.
        if (at + 16 + incl > d.size()) break;
        out.push_back({std::vector<uint8_t>(d.begin() + long(at) + 16, d.begin() + long(at + 16 + incl))});
        at += 16 + incl;
    }
    return out;
}

off_t size_of(const std::string &path) {
    struct stat st;
    // A file that does not exist yet counts as empty, so the wait in send_captured can poll before
    // tcpdump has created it.
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// What the sender is given: channel and payload of each picture.
struct Picture {
    int channel;
    std::vector<uint8_t> payload;
};

// Must return the same list on every call, because the sending side and the expectations each
// build their own.
std::vector<Picture> pictures() {
    std::vector<Picture> p;
    auto bytes = [](int n, int seed) {
        std::vector<uint8_t> v(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) v[size_t(i)] = uint8_t(i * 31 + seed);
        return v;
    };
    // The sizes sit around the 992-byte piece limit: exactly one piece, one byte more, three
    // pieces, and an empty picture that sends no frame.
    for (int n : {992, 993, 2500, 0}) p.push_back({0, bytes(n, n)});
    for (int i = 0; i < 300; ++i) p.push_back({1, bytes(10 + i % 5, i)});  // wraps channel 1's numbers
    p.push_back({0, bytes(5, 1)});
    p.push_back({5, bytes(20, 2)});  // a channel beyond the four: dropped
    return p;
}

// Runs the sender in its own network namespace with wire0 captured into
// `pcap`; the child's status (0 when every frame was captured).
int send_captured(const std::string &pcap, size_t frames) {
    // The nonzero codes tell the steps apart: 10 for the links, 11 for the pipe, 12 when tcpdump
    // did not start listening, 13 for a wrong drop count. A capture that stays short until the
    // timeout is not reported here; the frame count in the test shows it.
    return fixture::with_private_network([&] {
        if (system("ip link add eth0 type veth peer name wire0 && ip link set wire0 up && ip link set eth0 up") != 0)
            return 10;
        int err[2];
        if (pipe(err) != 0) return 11;
        pid_t dump = fork();
        if (dump == 0) {
            // tcpdump announces on stderr that it is listening, so stderr goes into the pipe the
            // parent reads.
            dup2(err[1], 2);
            // only the stream: bringing a link up also sends IPv6 router and listener messages
            execlp("tcpdump", "tcpdump", "-i", "wire0", "-U", "-n", "-w", pcap.c_str(), "ether", "proto", "0x22f0", nullptr);
            _exit(127);
        }
        // With the parent's write end closed, read returns 0 if tcpdump exits early; otherwise the
        // loop below would wait forever.
        close(err[1]);
        std::string said;
        char buf[256];
        ssize_t n;
        while (said.find("listening on") == std::string::npos && (n = read(err[0], buf, sizeof buf)) > 0) said.append(buf, size_t(n));
        if (said.find("listening on") == std::string::npos) return 12;
        avtp_open("eth0");
        for (const Picture &p : pictures()) avtp_send(p.channel, p.payload.data(), int(p.payload.size()));
        // Frames on the wire have one fixed length whatever their payload, so the finished file's
        // size is known in advance. The -U option makes tcpdump write each packet out at once,
        // which lets the size be polled.
        const off_t want = off_t(24 + frames * (16 + AVTP_FRAME_LEN));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (size_of(pcap) < want && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // SIGINT lets tcpdump finish its file, and waitpid makes sure it has done so before the
        // file is read. The pipe's read end stays open until then, since tcpdump still prints its
        // totals to it.
        kill(dump, SIGINT);
        waitpid(dump, nullptr, 0);
        close(err[0]);
        // The one drop is the picture on channel 5; the empty picture must not count.
        return avtp_dropped() == 1 ? 0 : 13;
    });
}

TEST(Avtp, FramesOnTheWireCarryEveryPieceInOrder) {
    char dir[] = "/tmp/avtpXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pcap = std::string(dir) + "/wire0.pcap";
    // expected pieces: (channel, mark, length, payload bytes)
    struct Piece {
        int channel, mark, length;
        // Points into pics, which therefore has to outlive the expected pieces.
        const uint8_t *data;
    };
    const std::vector<Picture> pics = pictures();
    std::vector<Piece> want;
    for (const Picture &p : pics) {
        if (p.channel > 3) continue;
        const int n = int(p.payload.size());
        for (int off = 0; off < n; off += AVTP_PAYLOAD_MAX) {
            const int left = n - off;
            // The last piece is tested for first, so a picture that fits in one piece gets 3 and
            // not 1.
            want.push_back({p.channel, left <= AVTP_PAYLOAD_MAX ? 3 : off == 0 ? 1 : 2, std::min(left, int(AVTP_PAYLOAD_MAX)),
                            p.payload.data() + off});
        }
    }
    ASSERT_EQ(send_captured(pcap, want.size()), 0);
    const std::vector<Frame> got = read_pcap(pcap);
    // Has to stop the test on a mismatch, because the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(got.size(), want.size());
    // 992 -> one piece of 992 (3); 993 -> 992 (1), 1 (3); 2500 -> 992, 992, 516 (1, 2, 3); 0 -> nothing
    EXPECT_EQ(got[0].mark(), 3);
    EXPECT_EQ(got[0].length(), 992);
    EXPECT_EQ(got[1].mark(), 1);
    EXPECT_EQ(got[2].length(), 1);
    EXPECT_EQ(got[5].length(), 516);
    std::map<int, int> next_seq;
    // Each constant run stops just before a byte that varies: the channel digit at 11, sequence
    // number and mark at 16 and 17, the length at 34, the DBC at 41 and the payload at 54.
    const uint8_t head[] = {0x00, 0x24, 0xE8, 0xC8, 0xDE, 0xA4, 0x00, 0x0A, 0x35, 0x10, 0x20};
    const uint8_t avtp[] = {0x22, 0xF0, 0x00, 0x80};
    const uint8_t stream[] = {0x00, 0x0A, 0x35, 0x10, 0x20, 0x31, 0x33, 0x52, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t cip[] = {0x5F, 0xA0, 0x3F, 0x06, 0x00};
    const uint8_t tail[] = {0xBE, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x20, 0x30, 0x40};
    for (size_t i = 0; i < got.size(); ++i) {
        const Frame &f = got[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_EQ(f.b.size(), size_t(AVTP_FRAME_LEN));
        EXPECT_EQ(memcmp(f.b.data(), head, sizeof head), 0);
        EXPECT_EQ(memcmp(&f.b[12], avtp, sizeof avtp), 0);
        EXPECT_EQ(memcmp(&f.b[18], stream, sizeof stream), 0);
        EXPECT_EQ(memcmp(&f.b[36], cip, sizeof cip), 0);
        EXPECT_EQ(f.b[41], f.b[16]) << "DBC follows the sequence number";
        EXPECT_EQ(memcmp(&f.b[42], tail, sizeof tail), 0);
        EXPECT_EQ(f.channel(), want[i].channel);
        EXPECT_EQ(f.mark(), want[i].mark);
        EXPECT_EQ(f.length(), want[i].length);
        // Only the stated length is compared; what fills the rest of a short frame is not checked.
        EXPECT_EQ(memcmp(&f.b[54], want[i].data, size_t(want[i].length)), 0);
        EXPECT_EQ(f.seq(), next_seq[f.channel()]) << "each channel counts on its own, mod 256";
        next_seq[f.channel()] = (f.seq() + 1) % 256;
    }
    // Channel 0 sends 1 + 2 + 3 + 0 + 1 = 7 frames; channel 1 sends 300, so its next number is 300
    // - 256 = 44.
    EXPECT_EQ(next_seq[0], 7);
    EXPECT_EQ(next_seq[1], 300 % 256);

    // tshark names the layers and the CIP fields
    FILE *p = popen(("tshark -r " + pcap + " -V -c 1 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
    // Only the first frame is dissected, which has sequence number 0 and so a continuity of 0x00.
    // The strings must match tshark's wording exactly.
    for (const char *s : {"eth:ethertype:ieee1722:iec61883", "AVTP Subtype: IEC 61883", "CIP Source ID: 63",
                          "CIP Data Block Size: 0x06", "CIP Format ID: Free (vendor unique) (0x3e)",
                          "CIP Data Block Continuity: 0x00"})
        EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
