// t_video_loop: every encoded picture the data queue hands out goes on the
// wire as raw Ethernet frames (avtp_send); audio records are not sent.
#pragma once

#include <cstdint>

#include "shared/kc_stream.h"

// What of a record of `size` bytes is sent: the payload length (0 for an
// audio record), its channel and where it starts; -1, with a line, for a
// record whose header names more payload than the record holds (the
// encoder wrote over it while it was read).
int video_record(const kc_fsh_t *record, uint32_t size, int *channel, const uint8_t **payload);

// The loop of the video thread for `channels` cameras; returns only when
// its reader cannot be made or the queue hands out no record.
void t_video_loop(int channels);
