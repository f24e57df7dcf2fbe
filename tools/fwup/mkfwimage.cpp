// mkfwimage: builds the update images that qmr7720_fwup checks and writes,
// and update sets for the card. A host tool.
//
//   mkfwimage rom [--length N] PAYLOAD OUT   32-byte header + payload (boot loader, kernel)
//   mkfwimage mtd PAYLOAD OUT                64-byte header + payload (kernel and ramdisk)
//   mkfwimage fai OUT PART1 [PART2 ...]      packed NAND image, record i for partition i
//   mkfwimage set CARD [--fs FAI] [--loader ROM] [--os MTD]
//                                            an update set on a card folder
//   mkfwimage crc FILE                       the firmware CRC of a file
//
// The header fields the tool does not interpret hold a magic word of this
// project and the payload's size.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "shared/crc32_fw.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const std::string &why) {
    fprintf(stderr, "mkfwimage: %s\n", why.c_str());
    exit(1);
}

int usage() {
    fprintf(stderr,
            "usage: mkfwimage rom [--length N] PAYLOAD OUT\n"
            "       mkfwimage mtd PAYLOAD OUT\n"
            "       mkfwimage fai OUT PART1 [PART2 ...]\n"
            "       mkfwimage set CARD [--fs FAI] [--loader ROM] [--os MTD]\n"
            "       mkfwimage crc FILE\n");
    return 2;
}

Bytes load(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) fail("cannot read " + path + ": " + strerror(errno));
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void save(const std::string &path, const Bytes &b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!f.flush()) fail("cannot write " + path);
}

void put32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

void put64(Bytes &b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

void magic(Bytes &b, const char *m) { memcpy(b.data(), m, 4); }

uint32_t crc_of(const Bytes &b, size_t from, size_t to) { return crc32_fw(0, b.data() + from, to - from); }

int make_rom(const std::vector<std::string> &a) {
    size_t i = 0;
    long long length = -1;
    if (a.size() >= 2 && a[0] == "--length") {
        char *end = nullptr;
        length = strtoll(a[1].c_str(), &end, 0);
        if (*end || length < 0 || length > 0xFFFFFFFFll) fail("bad length " + a[1]);
        i = 2;
    }
    if (a.size() != i + 2) return usage();
    Bytes payload = load(a[i]);
    Bytes img(32, 0);
    magic(img, "FWRM");
    put32(img, 4, static_cast<uint32_t>(payload.size()));
    memcpy(img.data() + 16, "mkfwimg", 8);  // bytes 16 to 23: not covered
    img.insert(img.end(), payload.begin(), payload.end());
    uint32_t len = static_cast<uint32_t>(length < 0 ? static_cast<long long>(img.size()) : length);
    put32(img, 28, len);
    // bytes 0 to 15, the CRC field as zeros (it is still zero here), 28 up
    // to the last whole word of the length
    uint32_t crc = crc32_fw(crc_of(img, 0, 16), img.data() + 24, 4);
    size_t covered = std::min<size_t>(len & ~3u, img.size());
    if (covered > 28) crc = crc32_fw(crc, img.data() + 28, covered - 28);
    put32(img, 24, crc);
    save(a[i + 1], img);
    return 0;
}

int make_mtd(const std::vector<std::string> &a) {
    if (a.size() != 2) return usage();
    Bytes payload = load(a[0]);
    Bytes img(64, 0);
    magic(img, "FWMT");
    put32(img, 56, static_cast<uint32_t>(payload.size()));
    img.insert(img.end(), payload.begin(), payload.end());
    put32(img, 12, crc_of(img, 0, img.size()));
    save(a[1], img);
    return 0;
}

int make_fai(const std::vector<std::string> &a) {
    if (a.size() < 2 || a.size() > 65536) return usage();
    Bytes img(0x60, 0);
    magic(img, "FWNI");
    size_t n = a.size() - 1;
    img[0x58] = static_cast<uint8_t>(n);
    img[0x59] = static_cast<uint8_t>(n >> 8);
    // record 0: 512 bytes the tool never writes (here: the record count)
    Bytes head(16, 0);
    put64(head, 8, 512);
    img.insert(img.end(), head.begin(), head.end());
    Bytes table(512, 0);
    put32(table, 0, static_cast<uint32_t>(n));
    img.insert(img.end(), table.begin(), table.end());
    for (size_t i = 1; i <= n; ++i) {
        Bytes part = load(a[i]);
        put64(head, 0, i);  // destination: the partition number
        put64(head, 8, part.size());
        img.insert(img.end(), head.begin(), head.end());
        img.insert(img.end(), part.begin(), part.end());
    }
    put32(img, 0x0C, crc_of(img, 0, img.size()));
    save(a[0], img);
    return 0;
}

int make_set(const std::vector<std::string> &a) {
    if (a.empty()) return usage();
    const std::string card = a[0];
    struct Item {
        const char *option, *name;
    };
    static const Item kItems[] = {{"--fs", "RLX700_FS.bin"}, {"--loader", "RLX700_LOADER.bin"}, {"--os", "RLX700_OS.bin"}};
    for (size_t i = 1; i < a.size(); i += 2) {
        const Item *item = nullptr;
        for (const Item &k : kItems)
            if (a[i] == k.option) item = &k;
        if (!item || i + 1 >= a.size()) return usage();
        save(card + "/" + item->name, load(a[i + 1]));
    }
    save(card + "/RLX700_UPDATE.bin", Bytes());
    return 0;
}

int show_crc(const std::vector<std::string> &a) {
    if (a.size() != 1) return usage();
    Bytes b = load(a[0]);
    printf("%08X\n", crc_of(b, 0, b.size()));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    std::string verb = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (verb == "rom") return make_rom(args);
    if (verb == "mtd") return make_mtd(args);
    if (verb == "fai") return make_fai(args);
    if (verb == "set") return make_set(args);
    if (verb == "crc") return show_crc(args);
    return usage();
}
