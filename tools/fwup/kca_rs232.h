// kca_rs232: the common API family's serial port library. A user reaches it
// through the constant descriptor `kca_rs232` (its operations and name
// tables) and one port object per open port, which the user allocates with
// the descriptor's `port_size`. The port is a POSIX terminal in raw mode;
// reads and writes wait with select() at most their time-out. Not
// thread-safe: the settings text is one buffer of the library.
#pragma once

#include <cstddef>
#include <cstdint>

// Status codes (0 = success); their names are kca_rs232.status_names.
enum kca_rs232_status {
    RS232_ERR_NONE = 0,
    RS232_ERR_UNKNOWN = 1,  // a value out of range
    RS232_ERR_OPEN = 2,
    RS232_ERR_CLOSE = 3,
    RS232_ERR_FLUSH = 4,
    RS232_ERR_CONFIG = 5,   // get/set settings
    RS232_ERR_READ = 6,
    RS232_ERR_WRITE = 7,
    RS232_ERR_SELECT = 8,
    RS232_ERR_TIMEOUT = 9,
    RS232_ERR_IOCTL = 10,
    RS232_ERR_PORT_CLOSED = 11,
    RS232_ERR_COUNT
};

enum kca_rs232_ctrl_code {
    CTRL_MICOM_BAUD = 1,     // value: baud index, applied at once
    CTRL_READ_TIMEOUT = 2,   // value: ms
    CTRL_WRITE_TIMEOUT = 3,  // value: ms
    CTRL_SEND_BREAK = 4,     // value: tenths of a second (TCSBRKP)
};

// Index tables of the port settings.
enum { RS232_BAUDS = 9, RS232_DATABITS = 4, RS232_PARITIES = 3, RS232_STOPBITS = 2, RS232_FLOWS = 3 };
enum { RS232_BAUD_9600 = 3, RS232_BAUD_19200 = 4, RS232_BAUD_38400 = 5, RS232_BAUD_115200 = 7 };

struct kca_rs232_context;

// The port object: allocated and freed by the user.
struct kca_rs232_port {
    kca_rs232_context *ctx;  // made by open, freed by close
    int read_timeout_ms;
    int write_timeout_ms;
};

// One setting of a ctrl call. A list ends at its end or at a code 0; a first
// code outside 1..4 refuses the call, a later one is skipped.
struct kca_rs232_ctrl {
    int code;
    int value;
};

struct kca_rs232_ops {
    // Opens the device (at most 30 characters of its name) in raw mode at
    // 38400 8N1, time-outs 1000 ms; the status, printed when not 0.
    int (*open)(kca_rs232_port *port, const char *device);
    // Restores the settings found at open and closes; frees the context.
    int (*close)(kca_rs232_port *port);
    // One read() / write() once the port is ready, within the time-out:
    // bytes moved, or -1 with the error line printed.
    int (*read)(kca_rs232_port *port, void *buf, int count);
    int (*write)(kca_rs232_port *port, const void *buf, int count);
    int (*ctrl)(kca_rs232_port *port, const kca_rs232_ctrl *list, size_t count);
    // Drops every byte waiting in the input.
    int (*flush)(kca_rs232_port *port);
    // CRC-16/UMTS (0x8005, start 0, no reflection, no final xor)
    uint16_t (*crc16)(const void *data, size_t count);
};

struct kca_rs232_descriptor {
    const char *name;
    size_t port_size;
    kca_rs232_ops ops;
    const char *const *baud_names;
    const char *const *databit_names;
    const char *const *parity_names;
    const char *const *stopbit_names;
    const char *const *flow_names;
    const char *const *status_names;
};

extern const kca_rs232_descriptor kca_rs232;
