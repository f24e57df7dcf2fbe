// qmr7720_fwup: checks one firmware image and writes it to the board's boot
// storage (NAND areas and partitions, or an SD/MMC boot area), or upgrades
// the micom's firmware. The command line and the dispatch (fwup_main.cpp),
// the image checks (fwup_image.cpp) and the writers (fwup_writers.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum fwup_type { FWUP_BOOTLOADER = 0, FWUP_KERNEL, FWUP_RAMDISK, FWUP_MTD, FWUP_NAND1, FWUP_NAND2, FWUP_MICOM };
enum fwup_target { FWUP_TARGET_NAND = 0, FWUP_TARGET_SDMMC = 1, FWUP_TARGET_SNOR = 2 };

// The parsed command line.
struct fwup_request {
    std::string rom_file;       // -f
    std::string rom_type;       // -t as given (printed)
    int kernel_size = 0;        // -k, MB
    std::string target_device;  // -s (only the two SD/MMC devices), or the SPI NOR device
    int type_code = -1;         // fwup_type, -1 none
    int target_kind = FWUP_TARGET_NAND;
    bool have_file = false;
};

// Parses the command line into req and checks it, printing what is wrong
// and the usage text: true when the request may run.
bool fwup_parse(int argc, char **argv, fwup_request *req);
void fwup_usage(const char *argv0);
// Prints the header lines and runs the writer: 0, -1 or a driver's result.
int firmware_update(const fwup_request &req);

// ---- image checks ------------------------------------------------------------------
enum fwup_image_status {
    FWUP_IMAGE_GOOD = 0,
    FWUP_IMAGE_SHORT,       // shorter than its header
    FWUP_IMAGE_BAD_LENGTH,  // a length or record that runs past the file (or a ROM length below 28)
    FWUP_IMAGE_BAD_CRC,     // the computed CRC differs from the stored one
    FWUP_IMAGE_READ_ERROR,
};

struct fwup_image_info {
    uint32_t stored_crc = 0;
    uint32_t computed_crc = 0;
    uint32_t length = 0;  // ROM: the covered length; mtd: the payload
    int records = 0;      // fai: N
    std::vector<uint32_t> sizes;  // fai: the sizes of records 1 to N
};

// Each reads the open image from its start through one 4 MiB buffer and
// leaves the file position at 0.
fwup_image_status fwup_check_rom(int fd, fwup_image_info *info);
fwup_image_status fwup_check_mtd(int fd, fwup_image_info *info);
fwup_image_status fwup_check_fai(int fd, fwup_image_info *info);

// ---- writers ------------------------------------------------------------------------
int update_bootloader(const fwup_request &req);
int update_kernel_area(const fwup_request &req);
int update_mtd_area(const fwup_request &req);
int update_nand_image(const fwup_request &req);
int update_sdmmc_boot_area(const fwup_request &req);

