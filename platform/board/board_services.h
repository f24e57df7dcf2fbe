// The board's video services behind the modules (reserved memory, the VPU
// manager and its encoder kit, the capture drivers with their cameras, the
// display mixer with the scaler and the 2D engine), as the board daemon
// drives them. Each side of the board is a Service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace board {

// ---- reserved regions (the board's physical memory map) ------------------------
struct RegionSpec {
    const char *name;
    uint32_t size;
};
// Every region, in address order from kPhysBase (each aligned to 1 MiB).
extern const std::vector<RegionSpec> kRegions;
inline constexpr uint32_t kPhysBase = 0x40000000u;
// "/proc/pmap" text of the regions; needs no live board.
std::string pmap_text();

struct Region {
    std::string name;
    uint32_t phys = 0;
    uint32_t size = 0;
    int memfd = -1;
    uint8_t *ptr = nullptr;
};
const Region *region(const std::string &name);
// host pointer of `len` bytes at a physical address inside a region, or
// nullptr (a 64-bit length: sizes from records are not cut to 32 bits)
uint8_t *phys_ptr(uint32_t phys, uint64_t len);

// The board's own modules (simulated here, enabled by insmod of their .ko).
extern const std::vector<std::string> kBoardModules;

// ---- control of the board (vboard ctl) ---------------------------------------------
struct CtlResult {
    int rc = 0;        // 0 done, else the exit status of `vboard ctl`
    std::string out;   // printed by `vboard ctl`
    // Descriptors that came with the request (a screenshot's file); the
    // caller closes them after ctl().
    std::vector<int> fds;
};

class Service {
public:
    virtual ~Service() = default;
    virtual const char *name() const = 0;
    virtual void start() {}
    virtual void stop() {}
    // True when the verb is this service's (result filled in).
    virtual bool ctl(const std::vector<std::string> &args, CtlResult *r) = 0;
    virtual std::string help() const = 0;
    // What of the peer outlives the daemon (a reboot of the board keeps a
    // camera unplugged): a text the service makes and takes back; "" keeps
    // nothing.
    virtual std::string state() const { return {}; }
    virtual void restore(const std::string &) {}
    // The board's power was cut (its programs are gone, the modules
    // unloaded): what the board forgets with it.
    virtual void power_off() {}
};

// Sets up the regions and every service (capture threads idle until their
// module is loaded); the board's own modules are registered with the kernel.
void init();
void shutdown();
// Every service's power_off().
void power_off();
// Where the board's sysfs attributes are written (the daemon's "/sys"); until
// it is set, none are (the board's own tests run in a host process).
void set_sysfs_root(const std::string &root);
void add_service(std::unique_ptr<Service> s);
bool ctl(const std::vector<std::string> &args, CtlResult *r);
std::string ctl_help();
// Each service's state as a file of `dir` (named by the service), and back.
void save_state(const std::string &dir);
void load_state(const std::string &dir);

// Where the board keeps its own logs (the daemon's /run/vboard: report.log,
// fio.log, rio.log); until it is set, none are written.
void set_run_dir(const std::string &dir);

// ---- writes of the sysfs attributes (`vboard ctl DIR sysfs`) --------------------------
// A served attribute (a socket of the daemon's, not a file the board
// watches) was written: `path` as the board's programs name it.
void sysfs_written(const std::string &path, const std::string &value);
// The rear camera's serializer answers on its bus: "check" reads it.
bool rear_camera_present();
// A write of "check": the chip's plug-in check armed (the board starts with
// it armed) or not. A plug-in is reported while it is armed and the report
// driver's r_in_enable reads "1".
void rear_plug_check(bool armed);

// ---- the report driver (/dev/input/event1) -----------------------------------------
// Bits of a report (one EV_MSC/MSC_RAW record, then SYN_REPORT).
inline constexpr uint32_t kReportNoCapture = 0x001;
inline constexpr uint32_t kReportRcamInsert = 0x002;
inline constexpr uint32_t kReportRcamRemove = 0x004;
inline constexpr uint32_t kReportCard = 0x010;
inline constexpr uint32_t kReportGpsConn = 0x020;
inline constexpr uint32_t kReportGpsDisconn = 0x040;
inline constexpr uint32_t kReportUartOverrun = 0x080;
inline constexpr uint32_t kReportNaviIn = 0x100;
inline constexpr uint32_t kReportNaviOut = 0x200;
inline constexpr uint32_t kReportGpsPowerOn = 0x400;
inline constexpr uint32_t kReportGpsPowerOff = 0x800;
// Sends a report to the device's readers (the grabbing one only, when one
// grabbed it) and logs it; how many open files got it.
size_t raise_report(uint32_t bits);

// ---- display side, for the board's tests ------------------------------------------------
struct RgbImage {
    int w = 0, h = 0;
    std::vector<uint8_t> px;  // R, G, B by line
};
// What the LCD shows, as the driver sees the turned panel (800 x 480), or
// the composite output's picture; false when that output is off.
bool display_image(bool composite, RgbImage *out);
// Vertical syncs, mixer updates and pictures per output, driver requests,
// the user interface's refreshes of the panel.
std::string display_stats();
// The display-mux module's refresh device (/dev/fbrefresh) as the board
// daemon sees it used: a write (one refresh asked for), the automatic
// refresh switched on or off.
void fbrefresh_written();
void fbrefresh_auto(bool on);
// ---- the video decoder, for the board's tests ------------------------------------------
// The line of `vboard ctl DIR decoder stats`.
std::string decoder_stats();

// ---- the G-sensor ------------------------------------------------------------------
// Writes the sensor's attribute files into `dir` (its input0 folder), at rest.
void gsensor_lay_out(const std::string &dir);

// ---- encoder side, for the board's tests ---------------------------------------------
// Board clock time (CLOCK_REALTIME: in the sandbox the board's clock).
void board_time(uint32_t *sec, uint32_t *usec);
// The board time of an earlier moment of the monotonic clock (nanoseconds).
void board_time_at(int64_t mono_ns, uint32_t *sec, uint32_t *usec);

}  // namespace board
