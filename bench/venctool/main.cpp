// venctool: the encoder bench program. It loads the bench's modules, gives
// eth0 its address, has gxshow draw its labels, sets up the encoder, the
// cameras, the display and the image processor, and then streams every
// encoded picture of the front camera as raw Ethernet frames until it is
// killed.
//
//   venctool [driver_path [channel]]   ("help": the usage, exit -1)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "audio_input.h"
#include "avtp.h"
#include "common/kca_time.h"
#include "data_queue.h"
#include "encoder/encoder.video.h"
#include "hal/hal.display.h"
#include "hal/hal.encoder.h"
#include "run.h"
#include "venctool.h"
#include "video_loop.h"

namespace {

constexpr const char *kSrc = "main.c";
constexpr const char *kDrivers = "/nand1/driver_files";

uint8_t g_channels = 1;
// 255 stands until a channel argument is given.
int g_saved_channel = 255;
stream_config_t g_table[kStreamRecords];

void usage(const char *prog, bool example) {
    printf("\n================== usage ========================\n");
    printf(" usage : %s driver_path channel(0:1ch or 1:2ch)\n", prog);
    printf(" if channel use, you can get ES data and Audio data to current directory\n");
    if (example) printf(" ex) ./venctool /nand1/driver_files 0\n");
    printf("=================================================\n\n");
}

// run_program waits for each insmod to end, so the modules load one after another in the order of
// the calls. The exit status is not looked at, and a module that fails does not stop the start-up.
void insmod(const char *file) {
    std::string path = std::string(kDrivers) + "/" + file;
    run_program({"insmod", path.c_str()});
}

// The recorder's encoder interface takes its own channel records.
void encoder_table(const stream_config_t *t, encoder_channel_t out[kStreamRecords]) {
    for (int i = 0; i < kStreamRecords; ++i) {
        // The values are matched by position, so this order has to follow the member order of
        // encoder_channel_t. inputType, channel, gop_count and snapshot are not passed on.
        out[i] = encoder_channel_t{t[i].frameRate, t[i].resolution, t[i].isPal,  t[i].subStream,
                                   t[i].bitRate,   t[i].src.w,      t[i].src.h,  t[i].dest.w,
                                   t[i].dest.h,    t[i].init_quant, t[i].min_quant, t[i].max_quant};
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Line buffering brings each line out at once even into a pipe or a file; the program normally
    // ends by being killed, when nothing would flush a full buffer.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // 1.
    usage(argv[0], true);
    // 2.-5.
    write_value("/sys/devices/platform/i2c-gpio.2/i2c-2/2-0077/write", "2");
    run_program({"ifconfig", "eth0", "hw", "ether", "00:ee:de:21:02:42"});
    run_program({"ifconfig", "eth0", "192.168.13.102", "netmask", "255.255.255.0"});
    run_program({"route", "add", "default", "gw", "192.168.13.254", "eth0"});
    stream_table_defaults(g_table, g_channels);
    write_value("/proc/sys/kernel/hung_task_timeout_secs", "0");
    // 6. The driver path is not used: the module paths are fixed.
    if (argc > 1 && strcmp(argv[1], "help") == 0) {
        // The address, the route and the default table are already set when this is reached; no
        // module has been loaded yet. A shell sees the -1 as status 255.
        usage(argv[0], false);
        return -1;
    }
    insmod("kc_sensor_front_PO2210N_drv.ko");
    printf(">>>>> [%s:%d] Load sensor PO2210N[front] <<<<<\n", kSrc, __LINE__);
    insmod("kc_sensor_rear_TP2825_drv.ko");
    printf(">>>>> [%s:%d] Load sensor TP2825[rear] <<<<<\n", kSrc, __LINE__);
    for (const char *m : {"jar/kc_capture0_drv.ko", "jar/kc_capture1_drv.ko", "jar/kc_capture2_drv.ko",
                          "jar/kc_capture3_drv.ko", "vpu_manager.ko", "encdrv.ko", "vpu_decoder.ko",
                          "jar/kc_mux_drv.ko"})
        insmod(m);
    // 7. The saved channel is only printed.
    if (argc == 3) {
        // Read only when both arguments are present; atoi gives 0 for text that is no number.
        g_saved_channel = atoi(argv[2]);
        printf("[%s:%d] saved channel : %d\n", kSrc, __LINE__, g_saved_channel);
    }
    // 8.-10.
    run_program({"/nand1/gxshow", "/dev/fb0"});
    // Opened before the video thread exists, which sends its pictures through avtp_send.
    avtp_open("eth0");
    g_channels = 1;
    // Source and output are the same size, so the crop starts at 0,0 and keeps the whole picture.
    hal_capture_set_camera_frame(0, 1920, 1080, 1920, 1080);
    hal_capture_set_camera_frame(2, 1920, 1080, 1920, 1080);
    printf(">>>>> app[%s:%d] [FHD1] model\n", kSrc, __LINE__);
    // 11.-14.
    encoder_channel_t channels[kStreamRecords];
    encoder_table(g_table, channels);
    // The descriptor returned here is the one data_queue_init maps the ring from.
    const int enc = hal_encoder_init(g_channels, channels);
    hal_encoder_start();
    // The bytes of 2048 sample frames: mono with 2 bytes a sample would give 4096.
    const int push_size = g_audio_format.channels * g_audio_format.bytes * 2048;
    hal_encoder_audio_init(push_size);
    printf(">>>>> [%s:%d] 22050HZ:one packet audio size : %d <<<<<\n", kSrc, __LINE__, push_size);
    // This has to succeed before the video thread starts: without a queue data_queue_create_pop
    // gives -1 and t_video_loop returns at once.
    if (!data_queue_init(enc)) {
        printf(" Init data queue fail!!\n");
        return 1;
    }
    // 15.
    hal_display_onoff(0);
    hal_capture_init(g_channels, g_table);
    for (int i = 0; i < g_channels; ++i) {
        // Each channel has a pair of devices, i for encoding and i + 2 for the display; one
        // channel starts 0 and 2.
        hal_capture_start(i);
        hal_capture_start(i + 2);
    }
    hal_display_onoff(1);
    // 16.-17. The LCD's size and layout come from the LCD itself.
    int lcd_w = 0, lcd_h = 0;
    hal_capture_get_lcd_size(&lcd_w, &lcd_h);
    // A panel that is taller than wide, such as 480x800, is turned by 270 degrees (value 3);
    // 800x480 or a square one stays at 0.
    if (lcd_w < lcd_h) {
        printf(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : \t\t\t\trotation : %dx%d, "
               "rotation=270\n",
               lcd_w, lcd_h);
        hal_display_set_rotate(3);
    } else {
        printf(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : rotate 0\n");
        hal_display_set_rotate(0);
    }
    hal_display_set_cvbs_size(g_table[0].isPal);
    hal_display_set_lcd_size(lcd_w, lcd_h);
    hal_display_set_source(0);
    hal_display_set_mode(kDisplayModeLcd);
    hal_display_set_layout(lcd_w, lcd_h);
    // 18.-20.
    kca_msleep(5000);
    isp_setup(g_table);
    hal_capture_set_debug(0);
    hal_encoder_set_debug(0);
    // 21.-23.
    audio_input_start();
    audio_set_volume(63);
    const int n = g_channels;
    // The count is captured by value, so the thread depends on no variable of main.
    std::thread video([n] { t_video_loop(n); });
    printf("[%s:%d] create t_video_loop\n", kSrc, __LINE__);
    video.detach();
    // main must not return, since that would end the process and the detached video thread with
    // it.
    for (;;) kca_msleep(10000);
}
