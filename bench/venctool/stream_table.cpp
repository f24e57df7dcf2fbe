/*
 * Fills and looks up the stream table, which holds the main streams first and the sub streams
 * right behind them, so a sub stream's place depends on the channel count.
 */
#include <cstring>

#include "venctool.h"

void stream_quantisers(stream_config_t *r) {
    if (r->resolution == 0) {
        r->init_quant = 24, r->min_quant = 24, r->max_quant = 50;
    } else if (r->resolution == 1 || r->resolution == 2 || r->resolution == 6) {
        r->init_quant = 20, r->min_quant = 20, r->max_quant = 50;
    } else {
        r->init_quant = r->min_quant = r->max_quant = 0;
    }
}

void stream_table_defaults(stream_config_t table[kStreamRecords], int channels) {
    memset(table, 0, sizeof(stream_config_t) * kStreamRecords);
    // Two records a channel have to fit into eight, so four channels is the limit.
    if (channels > kStreamRecords / 2) channels = kStreamRecords / 2;
    for (int i = 0; i < channels; ++i) {
        stream_config_t &m = table[i];
        m.frameRate = 30;
        m.resolution = 0;
        m.isPal = 0;
        m.inputType = m.resolution == 2 ? m.isPal : 0;
        m.subStream = 0;
        m.bitRate = 10240;
        m.src = m.dest = {1920, 1080};
        m.gop_count = m.frameRate;
        m.snapshot = 0;
        stream_quantisers(&m);
        // With two channels the main streams are records 0 and 1, the sub streams 2 and 3. Fields
        // not set here stay zero from the memset, the quantisers among them.
        stream_config_t &s = table[channels + i];
        s.frameRate = 30;
        s.bitRate = 1024;
        s.src = s.dest = {800, 480};
    }
}

int capture_config_record(int device, int channels) {
    // With one channel record 2 is no sub stream: device i + 2 shows the
    // channel's sub stream (record n + i), which is record k with two.
    return device < 2 ? device : channels + device - 2;
}
