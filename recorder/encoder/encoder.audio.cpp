#include "encoder/encoder.audio.h"

#include <atomic>

#include "common/module_stub.h"
#include "system/system.config.h"
#include "system/system.msgq.h"

namespace {
std::atomic<int> g_bits{0}, g_rate{0}, g_record_size{0};
}

void audio_input_setup() {
    MODULE_NOT_BUILT("audio input");
}

int audio_get_bits() { return g_bits.load(std::memory_order_relaxed); }
int audio_get_rate() { return g_rate.load(std::memory_order_relaxed); }
int audio_get_record_size() { return g_record_size.load(std::memory_order_relaxed); }

void audio_set_format(int bits, int rate, int record_size) {
    g_bits = bits;
    g_rate = rate;
    g_record_size = record_size;
}
