// The request protocol between devio (the programs' side) and the board
// daemon's device sockets. One SOCK_SEQPACKET message per step: a 32-byte
// header and up to kDpChunk bytes of payload. A program's request may be
// answered by copy steps (the driver's copy_from_user / copy_to_user outside
// the payload sent along) before its reply.
#pragma once

#include <cstddef>
#include <cstdint>

namespace devproto {

enum Op : uint32_t {
    // program -> board
    kOpen = 1,       // a = flags; reply payload: the size table (SizeEntry[])
    kAttach = 2,     // a = file id: one more connection to an open file
    kIoctl = 3,      // a = request, c = argument; payload = bytes at the argument
    kMmap = 4,       // a = length, b = offset, c = prot; reply carries the memfd, b = its offset
    kRead = 5,       // a = count, c = buffer
    kWrite = 6,      // a = count, c = buffer; payload = the first bytes
    kPoll = 7,       // a = events; reply a = mask
    kPollCancel = 8, // ends a poll that waits
    kInterrupt = 9,  // a signal arrived while the program waited
    kCopyData = 10,  // answer to kCopyIn: a = bytes not copied, payload = the bytes
    kCopyDone = 11,  // answer to kCopyOut: a = bytes not copied
    // A program that does not speak this protocol (a shell's redirect, cat)
    // opens a board node through the preload: a = open flags; the reply's a
    // is 0 or -errno. After it every message is plain bytes: each message
    // the program writes is one write to the file; a file opened for
    // reading sends its bytes as messages, then ends the connection.
    kOpenStream = 12,
    // board -> program
    kReply = 100,    // a = result (>= 0 or -errno); b, c by request; payload: output bytes at c
    kCopyIn = 101,   // a = n, c = address: send these bytes
    kCopyOut = 102,  // c = address, payload = bytes to store there
};

struct Header {
    uint32_t op;
    uint32_t len;  // payload bytes
    int64_t a;
    int64_t b;
    uint64_t c;
};
static_assert(sizeof(Header) == 32);

inline constexpr size_t kDpChunk = 65536;

// Per request of a device: bytes the program sends with it (read at the
// argument) and bytes the board may send back to the argument in its reply.
struct SizeEntry {
    uint32_t request;
    uint32_t in;
    uint32_t out;
};

// The SD/MMC boot-area request, issued on a descriptor of /dev/mmcblk0 or
// /dev/mmcblk1 (whatever that node is), goes to the board's boot-area
// device of that SD/MMC device.
inline constexpr unsigned long kBootAreaRequest = 0xB301UL;
inline constexpr const char *kBootAreaDevices[2] = {"/dev/mmcblk0", "/dev/mmcblk1"};
inline constexpr const char *kBootAreaNodes[2] = {"/dev/.mmcblk0_boot", "/dev/.mmcblk1_boot"};

// A SOCK_SEQPACKET Unix socket connected to / listening at `path`
// (close-on-exec); -1 with errno.
int connect_seqpacket(const char *path);
int listen_seqpacket(const char *path);

}  // namespace devproto
