// The board's H.264 decoder (/dev/vpu_dec, with the clock request of
// /dev/vpu_mgr): opened, configured and mapped at the first playback of the
// process and kept until it ends; every playback starts and stops it, and
// the video reader hands it one access unit at a time.
//
// Threads: start, stop, request 44 after them and the debug switch run in
// the command loop under the playback mutex; pushes (and the request 44 of
// a channel change) in the video reader. The playback manager never pushes
// while it starts or stops the decoder, so this layer takes no lock.
#pragma once

#include <cstdint>

// Sets the decoder up when that has not been done (a failed set-up is tried
// again by the next call), then sends VDEC_START. 0, or -1 when the set-up
// or the start failed.
int hal_decoder_start();
// One compressed frame (a whole access unit from its start code): the next
// place of the input area, the copy, the push. -1 for a null frame, else 1
// (a refused query, a frame that would pass the end of the input area and a
// refused push drop the frame).
int hal_decoder_push_stream(const uint8_t *data, int size);
// V_DECODER_STOP; 0, or -1 when the decoder refused it. The decoder stays
// open and mapped.
int hal_decoder_stop();
// Request 44 (the decoder drops what it holds; the next picture it decodes
// is a key picture); 1.
int hal_decoder_request44();
// V_DECODER_DEBUG_MSG with the value (1 on) once the decoder is open; 1.
int hal_decoder_set_debug(int value);

// Frames dropped because their place and size passed the input area.
long hal_decoder_dropped();
