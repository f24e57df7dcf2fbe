// The command line of qmr7720_fwup and the dispatch to the writers.
#include <getopt.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fwup.h"
#include "kca_micom_firmupdate.h"

namespace {

// Turns the command line into a checked fwup_request and hands it to the writer for its target and
// type. fwup_parse collects the options first and judges them together afterwards, because -t, -k
// and -s may come in any order. firmware_update does not repeat those checks, so it should get
// only a request for which fwup_parse returned true. It picks by target before type, and returns
// the writer's result or -1 where there is no writer.
constexpr int kKernelSizeMax = 2047;  // MB; more does not fit the byte count

struct TypeWord {
    const char *word;
    int code;
};
// Words are matched whole and in lower case. nand2 is a known word and passes the parser, but
// firmware_update answers it with -1.
const TypeWord kTypes[] = {{"bootloader", FWUP_BOOTLOADER}, {"kernel", FWUP_KERNEL}, {"ramdisk", FWUP_RAMDISK},
                           {"mtd", FWUP_MTD},               {"nand1", FWUP_NAND1},   {"nand2", FWUP_NAND2},
                           {"micom", FWUP_MICOM}};

// The -k argument as a decimal number ("0x10" is 0), held in int's range.
int decimal(const char *text) {
    // Text without leading digits gives 0 and anything after the digits is dropped, so "12abc" is
    // 12.
    long v = strtol(text, nullptr, 10);
    // Where long is wider than int, a plain cast could turn a huge number into a small valid one:
    // 4294967297 would become 1. Held at INT_MAX it fails the size check instead.
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

}  // namespace

void fwup_usage(const char *a) {
    // The text has five %s, one in the usage line and one in each of the four examples, so a new
    // example needs another argument at the end.
    printf("\n  Usage:\n    %s -f <file> -t <type> [-k <size>] [-s <dev>]\n\n  Options:\n    -f <file>   firmware rom file\n"
           "                <file> /mnt/SD0/bootloader.rom, /mnt/SD0/mtd.rom, /mnt/SD0/nand1.fai, /mnt/SD0/micom.hex, "
           "etc...\n    -t <type>   type of rom file\n                <type> bootloader, kernel, nand1, micom\n"
           "                bootloader : update bootloader (bootloader.rom)\n                mtd        : update mtd "
           "image( linux.rom + ramdisk.rom )\n                nand       : update nand image( nand1.fai )\n"
           "                micom      : update micom image( micom.hex )\n\n  Examples:\n    - update bootloader from "
           "/mnt/SD0/bootloader.rom\n       # %s -f /mnt/SD0/bootloader.rom -t bootloader\n    - update kernel from "
           "/mnt/SD0/mtd.rom/\n       # %s -f /mnt/SD0/mtd.rom -t mtd\n    - update nand from /mnt/SD0/nand1.fai\n"
           "       # %s -f /mnt/SD0/nand1.fai -t nand1\n    - update micom from /mnt/SD0/micom.hex\n       # %s -f "
           "/mnt/SD0/micom.hex -t micom\n\n",
           a, a, a, a, a);
}

// Writes only the fields whose options appear and does not reset the others, so the caller must
// pass a fresh request.
bool fwup_parse(int argc, char **argv, fwup_request *req) {
    // Each long option its own value, so that an abbreviation of two of
    // them ("--rom") is ambiguous.
    enum { kSnor = 0x100, kRomFile, kRomType, kKernelSize, kSdmmcBoot };
    static const option kLong[] = {{"snor", no_argument, nullptr, kSnor},
                                   {"rom_file", required_argument, nullptr, kRomFile},
                                   {"rom_type", required_argument, nullptr, kRomType},
                                   {"kernel_size", required_argument, nullptr, kKernelSize},
                                   {"sdmmc_boot", required_argument, nullptr, kSdmmcBoot},
                                   {nullptr, 0, nullptr, 0}};
    const char *argv0 = argc > 0 ? argv[0] : "qmr7720_fwup";
    optind = 0;  // a fresh scan (also for a second parse in one process)
    // Silences getopt's own messages; the default case below prints the error instead.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "f:t:k:s:", kLong, nullptr)) != -1;) {
        switch (c) {
        case 'f':
            req->rom_file = optarg;
            // Kept apart from rom_file so that an empty name given with -f still counts as given.
            req->have_file = true;
            break;
        case 't':
            req->rom_type = optarg;
            for (const TypeWord &t : kTypes)
                if (strcmp(optarg, t.word) == 0) req->type_code = t.code;
            break;
        case 'k': req->kernel_size = decimal(optarg); break;
        case 's':
            req->target_kind = FWUP_TARGET_SDMMC;
            // Any other device is stored as an empty name, which the check after the loop reports.
            // Target kind and device are set together, so the later of -s and --snor decides both.
            req->target_device = strcmp(optarg, "/dev/mmcblk0") == 0 || strcmp(optarg, "/dev/mmcblk1") == 0 ? optarg : "";
            break;
        case kSnor:
            req->target_kind = FWUP_TARGET_SNOR;
            req->target_device = "/dev/spidev0.0";
            break;
        case kRomFile:
        case kRomType:
        case kKernelSize:
        // These options still take an argument in the table above, so their value is consumed with
        // them and not left over as a stray word.
        case kSdmmcBoot: break;  // accepted and ignored
        default:
            // A mistyped option stops the run: nothing is written.
            printf("invalid argument\n");
            fwup_usage(argv0);
            return false;
        }
    }
    // Without a file there is only the usage text, and the checks below are skipped.
    if (!req->have_file) {
        fwup_usage(argv0);
        return false;
    }
    // The checks do not return early, so one run reports every fault it finds and then prints the
    // usage once.
    bool valid = true;
    if (req->type_code == -1) {
        printf("invalid type(-t) argument\n");
        valid = false;
    }
    // A ramdisk needs 1 to 2047, so "-t ramdisk -k 0x10", read as 0, is refused. For the other
    // types only the upper limit holds and a missing -k is fine. 2048 MB would be 2147483648
    // bytes, one more than a 32-bit int can hold.
    if ((req->type_code == FWUP_RAMDISK && req->kernel_size <= 0) || req->kernel_size > kKernelSizeMax) {
        printf("invalid kernel size (%d)\n", req->kernel_size);
        valid = false;
    }
    if (req->target_kind == FWUP_TARGET_SDMMC && req->target_device.empty()) {
        printf("invalid target SD/MMC device name\n");
        valid = false;
    }
    if (!valid) fwup_usage(argv0);
    return valid;
}

int firmware_update(const fwup_request &req) {
    printf("firmware_update..\n");
    printf("\n source rom : %s\n", req.rom_file.c_str());
    printf(" rom type : %s\n", req.rom_type.c_str());
    if (req.type_code == FWUP_RAMDISK) printf(" kernel size : %d MByte\n", req.kernel_size);
    // Decided before the type: with -s every type goes to the boot area writer, and the switch
    // below serves NAND targets and the micom.
    if (req.target_kind == FWUP_TARGET_SDMMC) {
        printf(" target SD/MMC devive name : %s\n\n", req.target_device.c_str());
        return update_sdmmc_boot_area(req);
    }
    if (req.target_kind == FWUP_TARGET_SNOR) {
        // no writer for the SPI NOR device
        if (req.type_code == FWUP_BOOTLOADER) printf("failed to update_snor_boot_area\n");
        // Returned for every type; only a bootloader request prints a message first.
        return -1;
    }
    switch (req.type_code) {
    case FWUP_BOOTLOADER: return update_bootloader(req);
    case FWUP_KERNEL:
    case FWUP_RAMDISK: return update_kernel_area(req);
    case FWUP_MTD: return update_mtd_area(req);
    case FWUP_NAND1: return update_nand_image(req);
    case FWUP_MICOM: return update_micom(req.rom_file.c_str(), req.rom_type.c_str());
    default: return -1;  // nand2 has no writer
    }
}
