// What the playback tests share: a recording fake of the devices playback
// drives (decoder, display, speaker, shell) and the messages the recorder
// sent to the user interface, read back from a private queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "playback/playback.context.h"
#include "shared/system_msg.h"

namespace pbtest {

struct Push {
    unsigned tick;  // the video reader's clock at the push
    uint64_t hash;  // of the frame's bytes
    int size;
    bool key;
    unsigned queued;  // reports waiting in the queue at the push
};

struct FakeBoard {
    std::mutex m;
    std::vector<Push> pushes;
    std::vector<std::string> calls;  // "start", "stop", "req44", "source 1", "onoff 1", "fps 30", "debug 0", "run ..."
    std::vector<uint8_t> audio;      // bytes the speaker played (whole 2048-byte blocks)
    std::vector<size_t> audio_marks; // audio.size() at each push (what the speaker had played by then)
    int drains = 0;
    int start_result = 0;
    std::atomic<bool> hold_push{false};  // a push that waits (the display's hook holding the decoder)

    void reset();
    std::vector<Push> pushes_copy();
    std::vector<std::string> calls_copy();
    size_t push_count();
    int count(const std::string &call);
};
FakeBoard &board();
// The fake's operations (the speaker takes a block in 46 ms of its thread's clock).
const playback_hw_ops *fake_ops();

uint64_t fnv(const void *data, size_t n);

struct Report {
    int command, param;
};
// Opens the queue in a private IPC namespace (once per process).
void open_queue();
// Reports waiting for the user interface (mtype 2000), oldest first.
std::vector<Report> reports();

}  // namespace pbtest
