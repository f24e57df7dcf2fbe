#include "board_layout.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "board_services.h"
#include "fat_boot.h"
#include "ffat_card.h"
#include "micom_sim.h"
#include "nand_layout.h"
#include "procfiles.h"
#include "service.h"

namespace vboard {

const std::vector<std::string> kProcSysVm = {
    "vfs_cache_pressure",     "dirty_expire_centisecs", "dirty_writeback_centisecs",
    "min_free_kbytes",        "dirty_background_ratio", "dirty_ratio",
    "overcommit_ratio",       "drop_caches",
};
const std::vector<std::string> kProcSysKernel = {"hung_task_timeout_secs"};

namespace {

void write_file(const fs::path &p, const std::string &text) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.flush()) throw std::runtime_error("cannot write " + p.string());
}

// The host's value of a sysctl, or a fallback for entries that cannot be read
// (write-only ones such as drop_caches, or kernels without the entry).
std::string host_value(const fs::path &p, const std::string &fallback) {
    std::ifstream f(p);
    std::stringstream ss;
    if (f && (ss << f.rdbuf()) && !ss.str().empty()) return ss.str();
    return fallback;
}

void copy_tree(const fs::path &from, const fs::path &to) {
    if (!fs::exists(from)) return;
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing |
                           fs::copy_options::copy_symlinks);
}

// The few host files the board's /etc needs so that host programs started in
// the sandbox (sh, echo, python3) find their libraries and users.
void lay_out_etc(const fs::path &etc) {
    fs::create_directories(etc);
    for (const char *name : {"ld.so.cache", "ld.so.conf", "passwd", "group", "nsswitch.conf"}) {
        fs::path host = fs::path("/etc") / name;
        if (fs::exists(host)) fs::copy_file(host, etc / name, fs::copy_options::overwrite_existing);
    }
    for (const char *dir : {"ld.so.conf.d", "alternatives"}) copy_tree(fs::path("/etc") / dir, etc / dir);
    write_file(etc / "hostname", "board\n");
}

// The file of a module the board simulates: the path a program loads exists.
void write_board_module(const fs::path &ko, const std::string &name) {
    if (!fs::exists(ko)) write_file(ko, "module " + name + " of the board, simulated by the virtual board\n");
}

void copy_into(const fs::path &from, const fs::path &to) {
    if (!fs::exists(from)) throw std::runtime_error(from.string() + " is missing (build the project first)");
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The bench unit's NAND: its two programs and fonts, the second builds of
// the encoder and mux modules, its sensor and capture modules (the capture
// and mux modules in jar/), the microphone's ALSA files.
void lay_out_bench(const Board &b, const BuildTree &build) {
    const fs::path nand = b.nand(), drivers = nand / "driver_files";
    for (const char *prog : {"venctool", "gxshow"}) copy_into(build.bin / prog, nand / prog);
    for (const char *font : {"gulim12.bdf", "new_gulim_21.bdf"}) copy_into(build.fonts / font, nand / font);
    copy_into(build.modules / "encdrv_aud.ko", drivers / "encdrv.ko");
    copy_into(build.modules / "kc_mux_drv_576.ko", drivers / "jar/kc_mux_drv.ko");
    for (int i = 0; i < 4; ++i) {
        const std::string name = "kc_capture" + std::to_string(i) + "_drv";
        write_board_module(drivers / "jar" / (name + ".ko"), name);
    }
    write_file(nand / "alsa_conf/alsa_22050HZ_1CH_16BITS_PCM.conf",
               "# The microphone of the bench unit: 22050 Hz, one channel, 16 bits\n"
               "pcm.!default {\n\ttype plug\n\tslave { pcm \"tcc\" rate 22050 channels 1 format S16_LE }\n}\n");
    // The codec's control program: what it was asked is what a bench
    // engineer would see on the codec's bus.
    const fs::path ctrl = nand / "alsa_conf/audio_ctrl";
    write_file(ctrl, std::string("#!/bin/sh\necho \"$*\" >> ") + kRunDir + "/audio_ctrl.log\n");
    fs::permissions(ctrl, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    write_file(b.sys() / "devices/platform/i2c-gpio.2/i2c-2/2-0077/write", "0\n");
    write_file(b.run() / kBenchMark, "1\n");
}

}  // namespace

BuildTree BuildTree::locate() {
    BuildTree t;
    fs::path exe = fs::read_symlink("/proc/self/exe");
    t.bin = exe.parent_path();
    fs::path build = t.bin.parent_path();
    t.modules = build / "modules";
    t.libexec = build / "lib/vboard";
    t.share = build / "share";
    t.fonts = build / "fonts";
    t.source = build / "source";
    return t;
}

bool Board::exists() const { return fs::exists(root / "run/board.id"); }

bool Board::bench() const { return fs::exists(run() / kBenchMark); }

bool Board::card_in_slot() const {
    std::ifstream f(run() / kCardSlotFile);
    std::string word;
    return !(f >> word) || word != "out";
}

void Board::power_on_card() const {
    std::ifstream f(run() / "proc/mounts");
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    const bool in = card_in_slot();
    if (in == !card_mount_device(text).empty()) return;
    write_file_atomic((run() / "proc").string(), "mounts", in ? with_card_mount(text, false) : without_card_mount(text));
}

bool Board::card_readonly() const {
    std::ifstream f(run() / "proc/mounts");
    std::stringstream ss;
    ss << f.rdbuf();
    return card_mount_readonly(ss.str());
}

void Board::create(const BuildTree &build, const CreateOptions &opt) const {
    ffat_card::Layout layout;
    if (!ffat_card::default_layout(opt.card_bytes ? opt.card_bytes : ffat_card::kDefaultCardBytes, &layout))
        throw std::runtime_error("no card of " + std::to_string(opt.card_bytes) + " bytes can be laid out");
    if (fs::exists(root) && !fs::is_empty(root) && !exists())
        throw std::runtime_error(root.string() + " exists and is not a board folder");
    if (exists()) fs::remove_all(root);
    fs::create_directories(root);

    // The card and its recording folders appear once the recorder runs; the
    // card starts empty like a freshly formatted one.
    fs::create_directories(card());
    // The card comes formatted into its areas with the formatter's defaults,
    // its boot sectors as the formatter writes them.
    if (!ffat_card::save(card_table().string(), layout))
        throw std::runtime_error("cannot write " + card_table().string());
    std::string why;
    if (!ffat_card::write_boot(card_boot().string(),
                               ffat_card::formatter_boot(layout.card_bytes, ffat_card::kDefaultSectorsPerCluster,
                                                         layout.label),
                               layout.card_bytes, &why))
        throw std::runtime_error(why);
    fs::create_directories(nand() / "driver_files");
    fs::create_directories(workdir() / "bin");
    fs::create_directories(dev());
    nand::lay_out(dev().string());
    fs::create_directories(run());

    // The system's working directory: programs, board description, data.
    for (const auto &entry : fs::directory_iterator(build.bin)) {
        // vboard and the image builder are the host's
        if (!entry.is_regular_file() || entry.path().filename() == "vboard" || entry.path().filename() == "mkfwimage")
            continue;
        fs::copy_file(entry.path(), workdir() / "bin" / entry.path().filename(),
                      fs::copy_options::overwrite_existing);
    }
    copy_tree(build.source / "etc", workdir() / "etc");
    copy_tree(build.source / "share", workdir() / "share");
    copy_tree(build.share, workdir() / "share");
    // Board programs of the NAND that stand in for ones outside this system.
    if (fs::exists(build.libexec / "nand1"))
        for (const auto &entry : fs::directory_iterator(build.libexec / "nand1"))
            if (entry.is_regular_file())
                fs::copy_file(entry.path(), nand() / entry.path().filename(), fs::copy_options::overwrite_existing);
    if (fs::exists(build.modules))
        for (const auto &entry : fs::directory_iterator(build.modules))
            if (entry.path().extension() == ".ko")
                fs::copy_file(entry.path(), nand() / "driver_files" / entry.path().filename(),
                              fs::copy_options::overwrite_existing);

    // sysfs attributes the programs read or write.
    write_file(sys() / "block/mmcblk0/queue/scheduler", "noop deadline [cfq]\n");
    write_file(sys() / "devices/platform/vexa-gpio/rcamenable", "1\n");
    // The rear camera's serializer answers: the rear camera is plugged in.
    write_file(sys() / "devices/platform/i2c-gpio.2/i2c-2/2-0060/check", "1\n");
    // The start-up's attributes: the rear chip's wake-up and disable, the
    // front sensor's power-down (its "write" the daemon serves), and the
    // report driver's detection flags (no GPS receiver, no navigation unit).
    for (const char *attr : {"2-0060/up", "2-0060/disable", "2-0024/powerdown", "2-0024/write"})
        write_file(sys() / "devices/platform/i2c-gpio.2/i2c-2" / attr, "0\n");
    // The front sensor's black-level flag: "1", the front camera delivers.
    write_file(sys() / "devices/platform/i2c-gpio.2/i2c-2/2-0024/trigger", "1\n");
    // The sensors' switches and the rear chip's picture settings the user
    // interface writes or reads (a read of "enable" or "disable" is the
    // driver's switch; here they read "0").
    for (const char *attr : {"2-0024/disable", "2-0060/enable", "2-0060/brightness", "2-0060/contrast",
                             "2-0060/sharpness", "2-0060/alive"})
        write_file(sys() / "devices/platform/i2c-gpio.2/i2c-2" / attr, "0\n");
    // The micom's watchdog line: off at power-on.
    write_file(sys() / "devices/platform/vexa-gpio/m3watchdog", "0\n");
    for (const char *attr : {"gpsdec", "navidec"}) write_file(sys() / "devices/platform/report" / attr, "0\n");
    // What the screens' device helpers write (lamps, backlight, GPS power,
    // the rear chip's mirror and lamp, the report driver's arming), and the
    // LCD driver's refresh flag: "0", the panel is refreshed on request.
    for (const char *attr : {"ledaudio", "swing", "mode", "gpsenable", "backlight"})
        write_file(sys() / "devices/platform/vexa-gpio" / attr, "0\n");
    for (const char *attr : {"2-0060/mirror", "2-0060/mode"})
        write_file(sys() / "devices/platform/i2c-gpio.2/i2c-2" / attr, "0\n");
    for (const char *attr : {"clear", "r_out_enable", "r_in_enable"})
        write_file(sys() / "devices/platform/report" / attr, "0\n");
    write_file(sys() / "devices/platform/tccxxx-lcd/refresh", "0\n");
    // The report driver's GPS attribute: the recorder writes "0" on a fix
    // and "1" when it is lost; no fix yet.
    write_file(sys() / "devices/platform/report/gps", "1\n");
    // The G-sensor's driver attributes, the board at rest.
    fs::create_directories(sys() / "devices/virtual/input");
    board::gsensor_lay_out((sys() / "devices/virtual/input/input0").string());

    // The board's own copies of the sysctls it tunes.
    for (const auto &name : kProcSysVm)
        write_file(proc() / "sys/vm" / name, host_value(fs::path("/proc/sys/vm") / name, "0\n"));
    for (const auto &name : kProcSysKernel)
        write_file(proc() / "sys/kernel" / name, host_value(fs::path("/proc/sys/kernel") / name, "120\n"));

    lay_out_etc(etc());
    // The sound card: "plug:tcc" and the default control device on the board's plugins.
    write_file(etc() / "asound.conf", sound::asound_conf(std::string(kToolsDir) + "/alsa"));
    fs::create_directories(sound());
    write_file(run() / fs::path(sound::kControlStandIn).filename(), "card 0: the board's sound card (its plugins)\n");
    // Every process of the board loads the clock and /proc preload.
    write_file(etc() / "ld.so.preload", std::string(kToolsDir) + "/libvboard_preload.so\n");

    // The board's own modules are simulated by the board; their files are
    // there so that the paths the programs load exist.
    for (const auto &name : board::kBoardModules) write_board_module(nand() / "driver_files" / (name + ".ko"), name);

    // The board clock: an offset to the host's time in nanoseconds (0: the
    // board starts with the host's time), shared by every board process.
    write_file(run() / "clock", std::string(8, '\0'));
    write_file(run() / kTimersFile, std::string(8, '\0'));
    write_file(run() / kCardRefusedMountFile, std::string(8, '\0'));
    micom::lay_out(run().string());
    fs::create_directories(run() / "proc");
    for (const auto &entry : default_proc_files())
        write_file(run() / "proc" / entry.first,
                   entry.first == "mounts" ? with_card_mount(entry.second, opt.card_readonly) : entry.second);

    if (opt.bench) lay_out_bench(*this, build);

    write_file(run() / "board.id", std::to_string(::getpid()) + "\n");
}

}  // namespace vboard
