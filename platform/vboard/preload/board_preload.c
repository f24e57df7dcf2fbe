/*
 * Preloaded into every process of the board (named in the board's own
 * /etc/ld.so.preload, so it stays even where a program clears LD_PRELOAD):
 *
 * - The board clock. CLOCK_REALTIME reads the host's time plus the board's
 *   offset, a 64-bit count of nanoseconds in /run/vboard/clock shared by
 *   every process of the board; settimeofday and clock_settime of
 *   CLOCK_REALTIME set that offset and never the host's clock (a raw system
 *   call is refused by the sandbox).
 * - Timers on the board clock: absolute CLOCK_REALTIME timerfds and
 *   clock_nanosleep wait for board time. A timerfd armed with
 *   TFD_TIMER_CANCEL_ON_SET whose board clock was set since it was armed
 *   fails its next read with ECANCELED (at the latest at its expiry), as the
 *   kernel does when the clock is set.
 * - The board's /proc entries that procfs cannot hold in a sandbox: opens of
 *   /proc/<entry> for the entries below go to /run/vboard/proc/<entry>,
 *   which the board daemon keeps.
 * - Board nodes opened by programs that do not speak the device protocol (a
 *   shell's "cat picture > /dev/fb0", "echo 2 > /sys/.../write"): a /dev
 *   node opened for writing, or a /sys attribute that the daemon serves (a
 *   socket in place of the file), becomes a connection whose messages are
 *   the file's bytes.
 * - The sound card's control device /dev/snd/controlC0, as libasound looks
 *   for card 0 (below).
 * - A card made read-only under its writers: while /run/vboard/card-ro holds
 *   the id of a mount of the card that `card ro` left to the files open for
 *   writing on it, writes through descriptors on that mount fail with EROFS,
 *   as they do on a card the kernel turned read-only (buffered stream data
 *   is dropped instead of written).
 * - NAND read faults: while the word in /run/vboard/nand-ecc is above 0, a
 *   4096-byte read of a NAND partition (/dev/ndda1 to /dev/ndda4) takes one
 *   from it and comes back with one bit flipped, as an uncorrected ECC
 *   error would.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sound/asound.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

/* Callers may pass NULL where the C library declares an argument non-null. */
#pragma GCC diagnostic ignored "-Wnonnull-compare"

#define CLOCK_FILE "/run/vboard/clock"
#define PROC_DIR "/run/vboard/proc/"
#define CARD_RO_FILE "/run/vboard/card-ro"

/* ---- board clock ------------------------------------------------------------ */
static int64_t g_no_offset;
static int64_t *volatile g_offset;

/* A word of a board file mapped shared by every process of the board, or
 * the fallback where the file is missing. */
static void *map_board_word(const char *path, size_t size, void *fallback) {
    void *p = fallback;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        void *m = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED) p = m;
        syscall(SYS_close, fd);
    }
    return p;
}

static int64_t *offset_word(void) {
    int64_t *p = g_offset;
    if (!p) g_offset = p = (int64_t *)map_board_word(CLOCK_FILE, sizeof(int64_t), &g_no_offset);
    return p;
}

static int64_t board_offset(void) { return __atomic_load_n(offset_word(), __ATOMIC_ACQUIRE); }

static int host_realtime(struct timespec *ts) {
    static int (*real)(clockid_t, struct timespec *);
    if (!real) real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    return real ? real(CLOCK_REALTIME, ts) : (int)syscall(SYS_clock_gettime, CLOCK_REALTIME, ts);
}

static void add_ns(struct timespec *ts, int64_t ns) {
    int64_t t = (int64_t)ts->tv_sec * 1000000000LL + ts->tv_nsec + ns;
    ts->tv_sec = (time_t)(t / 1000000000LL);
    ts->tv_nsec = (long)(t % 1000000000LL);
    if (ts->tv_nsec < 0) {
        ts->tv_nsec += 1000000000L;
        ts->tv_sec -= 1;
    }
}

static int set_board_time(int64_t board_ns) {
    struct timespec now;
    if (host_realtime(&now) != 0) return -1;
    int64_t host_ns = (int64_t)now.tv_sec * 1000000000LL + now.tv_nsec;
    int64_t *w = offset_word();
    if (w == &g_no_offset) {
        errno = EPERM; /* no board clock here */
        return -1;
    }
    __atomic_store_n(w, board_ns - host_ns, __ATOMIC_RELEASE);
    return 0;
}

int clock_gettime(clockid_t clk, struct timespec *ts) {
    static int (*real)(clockid_t, struct timespec *);
    if (!real) real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    int r = real ? real(clk, ts) : (int)syscall(SYS_clock_gettime, clk, ts);
    if (r == 0 && (clk == CLOCK_REALTIME || clk == CLOCK_REALTIME_COARSE || clk == CLOCK_TAI))
        add_ns(ts, board_offset());
    return r;
}

int gettimeofday(struct timeval *restrict tv, void *restrict tz) {
    static int (*real)(struct timeval *, void *);
    if (!real) real = (int (*)(struct timeval *, void *))dlsym(RTLD_NEXT, "gettimeofday");
    int r = real(tv, tz);
    if (r == 0 && tv) {
        struct timespec ts = {tv->tv_sec, tv->tv_usec * 1000L};
        add_ns(&ts, board_offset());
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return r;
}

time_t time(time_t *t) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
    if (t) *t = ts.tv_sec;
    return ts.tv_sec;
}

int clock_settime(clockid_t clk, const struct timespec *ts) {
    if (clk != CLOCK_REALTIME) {
        static int (*real)(clockid_t, const struct timespec *);
        if (!real) real = (int (*)(clockid_t, const struct timespec *))dlsym(RTLD_NEXT, "clock_settime");
        return real(clk, ts);
    }
    if (!ts || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000L) {
        errno = EINVAL;
        return -1;
    }
    return set_board_time((int64_t)ts->tv_sec * 1000000000LL + ts->tv_nsec);
}

int settimeofday(const struct timeval *tv, const struct timezone *tz) {
    (void)tz;
    if (!tv) return 0;
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000L) {
        errno = EINVAL;
        return -1;
    }
    return set_board_time((int64_t)tv->tv_sec * 1000000000LL + (int64_t)tv->tv_usec * 1000LL);
}

/* ---- board nodes as byte streams ------------------------------------------------- */
/* The device protocol's header (platform/devio/devio_proto.h): the open
 * request kOpenStream and its reply kReply. */
struct stream_header {
    uint32_t op;
    uint32_t len;
    int64_t a;
    int64_t b;
    uint64_t c;
};
#define STREAM_OPEN 12u
#define STREAM_REPLY 100u

/* -2 when the path is no board node to stream; else the connection, or -1
 * with errno. */
static int stream_open(const char *path, int flags) {
    if (!path) return -2;
    int dev = strncmp(path, "/dev/", 5) == 0, sys = strncmp(path, "/sys/", 5) == 0;
    if (!dev && !sys) return -2;
    if (dev && (flags & O_ACCMODE) != O_WRONLY) return -2;
    struct stat st;
    if (syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0) != 0 || !S_ISSOCK(st.st_mode)) return -2;
    struct sockaddr_un sa;
    if (strlen(path) >= sizeof sa.sun_path) return -2;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path);
    int s = (int)syscall(SYS_socket, AF_UNIX, SOCK_SEQPACKET | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0), 0);
    if (s < 0) return -1;
    struct stream_header h = {STREAM_OPEN, 0, flags, 0, 0};
    int err = 0;
    if (syscall(SYS_connect, s, (struct sockaddr *)&sa, sizeof sa) != 0 ||
        syscall(SYS_sendto, s, &h, sizeof h, MSG_NOSIGNAL, NULL, 0) != (long)sizeof h) {
        err = errno;
    } else {
        long n;
        do {
            n = syscall(SYS_recvfrom, s, &h, sizeof h, 0, NULL, NULL);
        } while (n < 0 && errno == EINTR);
        if (n != (long)sizeof h || h.op != STREAM_REPLY) err = EIO;
        else if (h.a < 0) err = (int)-h.a;
    }
    if (err) {
        syscall(SYS_close, s);
        errno = err;
        return -1;
    }
    return s;
}

static int stream_flags(const char *mode) {
    int plus = strchr(mode, '+') != NULL;
    if (mode[0] == 'r') return plus ? O_RDWR : O_RDONLY;
    return (plus ? O_RDWR : O_WRONLY) | (mode[0] == 'a' ? O_APPEND : O_TRUNC);
}

/* ---- NAND read faults ------------------------------------------------------------ */
#define ECC_FILE "/run/vboard/nand-ecc"
static int32_t g_no_ecc;
static int32_t *volatile g_ecc;

static int32_t *ecc_word(void) {
    int32_t *p = g_ecc;
    if (!p) g_ecc = p = (int32_t *)map_board_word(ECC_FILE, sizeof(int32_t), &g_no_ecc);
    return p;
}

static int is_partition(int fd) {
    struct stat a, b;
    if (fstat(fd, &a) != 0) return 0;
    char path[16];
    for (int i = 1; i <= 4; ++i) {
        snprintf(path, sizeof path, "/dev/ndda%d", i);
        if (syscall(SYS_newfstatat, AT_FDCWD, path, &b, 0) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
            return 1;
    }
    return 0;
}

/* Takes one fault from the shared count; 1 when one was left. */
static int take_ecc_fault(void) {
    int32_t *w = ecc_word();
    int32_t v = __atomic_load_n(w, __ATOMIC_ACQUIRE);
    while (v > 0 && !__atomic_compare_exchange_n(w, &v, v - 1, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
    return v > 0;
}

static ssize_t after_read(int fd, void *buf, size_t count, ssize_t r) {
    if (r == 4096 && count == 4096 && __atomic_load_n(ecc_word(), __ATOMIC_ACQUIRE) > 0 && is_partition(fd) &&
        take_ecc_fault())
        ((unsigned char *)buf)[0] ^= 0x01;
    return r;
}

/* ---- /proc entries of the board ------------------------------------------------ */
static const char *const kEntries[] = {"mounts", "modules", "mux_message", "pmap", "clocks", "tcc_ts", "ak4184", NULL};

/* ---- the sound card's control device ------------------------------------------- */
/* libasound finds card 0 (amixer -c 0) by opening /dev/snd/controlC0 and
 * asking it for the card's information; the card itself is the board's
 * ALSA plugin (its /etc/asound.conf). A file of the board stands for the
 * device and the one question is answered here. */
#define SND_CONTROL "/dev/snd/controlC0"
#define SND_CONTROL_STAND_IN "/run/vboard/snd-controlC0"

/* The board's file for a /proc path of the table (or an entry a module of
 * the board made), or for the sound card's control device, or NULL. */
static const char *board_path(const char *path, char *buf, size_t size) {
    if (path && strcmp(path, SND_CONTROL) == 0)
        return syscall(SYS_faccessat, AT_FDCWD, SND_CONTROL_STAND_IN, F_OK) == 0 ? SND_CONTROL_STAND_IN : NULL;
    if (!path || strncmp(path, "/proc/", 6) != 0) return NULL;
    const char *name = path + 6;
    if (!*name || strchr(name, '/') || strlen(name) + sizeof PROC_DIR > size) return NULL;
    snprintf(buf, size, "%s%s", PROC_DIR, name);
    for (int i = 0; kEntries[i]; ++i)
        if (strcmp(name, kEntries[i]) == 0) return buf;
    if (name[0] >= '0' && name[0] <= '9') return NULL; /* processes */
    return syscall(SYS_faccessat, AT_FDCWD, buf, F_OK) == 0 ? buf : NULL;
}

/* An entry exists or not; it is never made by a program. */
static int board_flags(const char *mapped, int flags) {
    return mapped ? (flags & ~O_CREAT) : flags;
}

#define REAL(ret, name, ...)                                              \
    static ret (*real_##name)(__VA_ARGS__);                               \
    if (!real_##name) real_##name = (ret (*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name)

/* The sound card's control device: its card information. */
static int is_sound_control(int fd) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && syscall(SYS_newfstatat, AT_FDCWD, SND_CONTROL_STAND_IN, &b, 0) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == SNDRV_CTL_IOCTL_CARD_INFO && arg && is_sound_control(fd)) {
        struct snd_ctl_card_info *info = (struct snd_ctl_card_info *)arg;
        memset(info, 0, sizeof *info);
        strcpy((char *)info->id, "board");
        strcpy((char *)info->driver, "vboard");
        strcpy((char *)info->name, "Board codec");
        strcpy((char *)info->longname, "The board's audio codec");
        strcpy((char *)info->mixername, "Board codec");
        return 0;
    }
    REAL(int, ioctl, int, unsigned long, ...);
    return real_ioctl(fd, request, arg);
}

static int mode_arg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

#define WRAP_OPEN(name)                                                        \
    int name(const char *path, int flags, ...) {                               \
        va_list ap;                                                            \
        va_start(ap, flags);                                                   \
        int mode = mode_arg(flags, ap);                                        \
        va_end(ap);                                                            \
        int st = stream_open(path, flags);                                     \
        if (st != -2) return st;                                               \
        char buf[256];                                                         \
        const char *p = board_path(path, buf, sizeof buf);                     \
        REAL(int, name, const char *, int, ...);                               \
        return real_##name(p ? p : path, board_flags(p, flags), mode);         \
    }
#define WRAP_OPENAT(name)                                                      \
    int name(int dirfd, const char *path, int flags, ...) {                    \
        va_list ap;                                                            \
        va_start(ap, flags);                                                   \
        int mode = mode_arg(flags, ap);                                        \
        va_end(ap);                                                            \
        int st = stream_open(path, flags);                                     \
        if (st != -2) return st;                                               \
        char buf[256];                                                         \
        const char *p = board_path(path, buf, sizeof buf);                     \
        REAL(int, name, int, const char *, int, ...);                          \
        return real_##name(dirfd, p ? p : path, board_flags(p, flags), mode);  \
    }

WRAP_OPEN(open)
WRAP_OPEN(open64)
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)

int __open_2(const char *path, int flags) { return open(path, flags); }
int __open64_2(const char *path, int flags) { return open64(path, flags); }
int __openat_2(int dirfd, const char *path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char *path, int flags) { return openat64(dirfd, path, flags); }

int creat(const char *path, mode_t mode) { return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char *path, mode_t mode) { return open64(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

/* fopen for writing creates; an entry of the board is never created. */
static FILE *board_fopen(FILE *(*real)(const char *, const char *), const char *path, const char *mode) {
    if (mode) {
        int st = stream_open(path, stream_flags(mode));
        if (st >= 0) return fdopen(st, mode);
        if (st == -1) return NULL;
    }
    char buf[256];
    const char *p = board_path(path, buf, sizeof buf);
    if (p && (mode[0] == 'w' || mode[0] == 'a') && syscall(SYS_faccessat, AT_FDCWD, p, F_OK) != 0) {
        errno = ENOENT;
        return NULL;
    }
    return real(p ? p : path, mode);
}

FILE *fopen(const char *path, const char *mode) {
    REAL(FILE *, fopen, const char *, const char *);
    return board_fopen(real_fopen, path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
    REAL(FILE *, fopen64, const char *, const char *);
    return board_fopen(real_fopen64, path, mode);
}

/* Wrappers whose path is the first argument, or the second after a
 * directory descriptor: the board's file in place of the /proc one. */
#define WRAP_PATH(ret, name, T2)                             \
    ret name(const char *path, T2 a2) {                      \
        char buf[256];                                       \
        const char *p = board_path(path, buf, sizeof buf);   \
        REAL(ret, name, const char *, T2);                   \
        return real_##name(p ? p : path, a2);                \
    }
#define WRAP_PATH3(ret, name, T2, T3)                        \
    ret name(const char *path, T2 a2, T3 a3) {               \
        char buf[256];                                       \
        const char *p = board_path(path, buf, sizeof buf);   \
        REAL(ret, name, const char *, T2, T3);               \
        return real_##name(p ? p : path, a2, a3);            \
    }
#define WRAP_AT(ret, name, T3, T4)                           \
    ret name(int dirfd, const char *path, T3 a3, T4 a4) {    \
        char buf[256];                                       \
        const char *p = board_path(path, buf, sizeof buf);   \
        REAL(ret, name, int, const char *, T3, T4);          \
        return real_##name(dirfd, p ? p : path, a3, a4);     \
    }

WRAP_PATH3(FILE *, freopen, const char *, FILE *)
WRAP_PATH3(FILE *, freopen64, const char *, FILE *)
WRAP_PATH(int, access, int)
WRAP_PATH(int, stat, struct stat *)
WRAP_PATH(int, lstat, struct stat *)
WRAP_PATH(int, stat64, struct stat64 *)
WRAP_PATH(int, lstat64, struct stat64 *)
WRAP_AT(int, faccessat, int, int)
WRAP_AT(int, fstatat, struct stat *, int)
WRAP_AT(int, fstatat64, struct stat64 *, int)

int statx(int dirfd, const char *restrict path, int flags, unsigned int mask, struct statx *restrict st) {
    char buf[256];
    const char *p = board_path(path, buf, sizeof buf);
    REAL(int, statx, int, const char *, int, unsigned int, struct statx *);
    return real_statx(dirfd, p ? p : path, flags, mask, st);
}

/* ---- a card made read-only under its writers --------------------------------- */
static uint64_t g_no_card_ro;
static uint64_t *volatile g_card_ro;

/* The id of the card's mount whose writes fail, 0 for none. */
static uint64_t card_ro_mount(void) {
    uint64_t *p = g_card_ro;
    if (!p) g_card_ro = p = (uint64_t *)map_board_word(CARD_RO_FILE, sizeof(uint64_t), &g_no_card_ro);
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

/* 1 (errno EROFS) when fd is a file on that mount. */
static int card_write_refused(int fd) {
    uint64_t m = card_ro_mount();
    struct statx st;
    if (!m || fd < 0) return 0;
    if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0 || !(st.stx_mask & STATX_MNT_ID) ||
        st.stx_mnt_id != m)
        return 0;
    errno = EROFS;
    return 1;
}

static int stream_refused(FILE *f) {
    if (!f || !card_ro_mount() || !card_write_refused(fileno(f))) return 0;
    __fpurge(f);
    return 1;
}

ssize_t write(int fd, const void *buf, size_t count) {
    REAL(ssize_t, write, int, const void *, size_t);
    return card_write_refused(fd) ? -1 : real_write(fd, buf, count);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t at) {
    REAL(ssize_t, pwrite, int, const void *, size_t, off_t);
    return card_write_refused(fd) ? -1 : real_pwrite(fd, buf, count, at);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t at) {
    REAL(ssize_t, pwrite64, int, const void *, size_t, off64_t);
    return card_write_refused(fd) ? -1 : real_pwrite64(fd, buf, count, at);
}

ssize_t writev(int fd, const struct iovec *iov, int n) {
    REAL(ssize_t, writev, int, const struct iovec *, int);
    return card_write_refused(fd) ? -1 : real_writev(fd, iov, n);
}

int ftruncate(int fd, off_t length) {
    REAL(int, ftruncate, int, off_t);
    return card_write_refused(fd) ? -1 : real_ftruncate(fd, length);
}

/* Streams write through the C library's own calls: they are refused here. */
size_t fwrite(const void *buf, size_t size, size_t n, FILE *f) {
    REAL(size_t, fwrite, const void *, size_t, size_t, FILE *);
    return stream_refused(f) ? 0 : real_fwrite(buf, size, n, f);
}

#undef fwrite_unlocked
size_t fwrite_unlocked(const void *buf, size_t size, size_t n, FILE *f) {
    REAL(size_t, fwrite_unlocked, const void *, size_t, size_t, FILE *);
    return stream_refused(f) ? 0 : real_fwrite_unlocked(buf, size, n, f);
}

int fputs(const char *text, FILE *f) {
    REAL(int, fputs, const char *, FILE *);
    return stream_refused(f) ? EOF : real_fputs(text, f);
}

int fflush(FILE *f) {
    REAL(int, fflush, FILE *);
    return stream_refused(f) ? EOF : real_fflush(f);
}

int fseeko(FILE *f, off_t at, int whence) {
    REAL(int, fseeko, FILE *, off_t, int);
    stream_refused(f); /* the seek would write what the stream holds */
    return real_fseeko(f, at, whence);
}

int fseeko64(FILE *f, off64_t at, int whence) {
    REAL(int, fseeko64, FILE *, off64_t, int);
    stream_refused(f);
    return real_fseeko64(f, at, whence);
}

int fseek(FILE *f, long at, int whence) {
    REAL(int, fseek, FILE *, long, int);
    stream_refused(f);
    return real_fseek(f, at, whence);
}

int fclose(FILE *f) {
    REAL(int, fclose, FILE *);
    int refused = stream_refused(f);
    int r = real_fclose(f);
    if (refused) errno = EROFS;
    return refused ? EOF : r;
}

/* ---- timers on the board clock ------------------------------------------------ */
/* Timer descriptors of the wall clock, by number: what a read must check.
 * Descriptors above the table keep the host's timing. */
#define TIMER_TABLE 4096
struct board_timer {
    int realtime;        /* made on CLOCK_REALTIME or CLOCK_REALTIME_ALARM */
    int cancel_on_set;   /* armed absolute with TFD_TIMER_CANCEL_ON_SET */
    int64_t offset;      /* the board clock's offset when it was armed */
};
static struct board_timer g_timers[TIMER_TABLE];

static struct board_timer *timer_of(int fd) {
    return fd >= 0 && fd < TIMER_TABLE ? &g_timers[fd] : NULL;
}

int timerfd_create(int clk, int flags) {
    REAL(int, timerfd_create, int, int);
    int fd = real_timerfd_create(clk, flags);
    struct board_timer *t = timer_of(fd);
    if (t) {
        __atomic_store_n(&t->cancel_on_set, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&t->realtime, clk == CLOCK_REALTIME || clk == CLOCK_REALTIME_ALARM, __ATOMIC_RELEASE);
    }
    return fd;
}

int timerfd_settime(int fd, int flags, const struct itimerspec *value, struct itimerspec *old) {
    REAL(int, timerfd_settime, int, int, const struct itimerspec *, struct itimerspec *);
    struct board_timer *t = timer_of(fd);
    if (!t || !__atomic_load_n(&t->realtime, __ATOMIC_ACQUIRE) || !value)
        return real_timerfd_settime(fd, flags, value, old);
    int absolute = (flags & TFD_TIMER_ABSTIME) && (value->it_value.tv_sec || value->it_value.tv_nsec);
    struct itimerspec host = *value;
    int64_t off = board_offset();
    if (absolute) add_ns(&host.it_value, -off);
    int r = real_timerfd_settime(fd, flags, &host, old);
    if (r == 0) {
        __atomic_store_n(&t->offset, off, __ATOMIC_RELAXED);
        __atomic_store_n(&t->cancel_on_set, absolute && (flags & TFD_TIMER_CANCEL_ON_SET), __ATOMIC_RELEASE);
    }
    return r;
}

/* A cancel-on-set timer whose board clock moved: ECANCELED once, then it
 * counts from the new clock (a program arms it again). A number that is no
 * longer a timer descriptor leaves the table. */
static int board_timer_cancelled(int fd) {
    struct board_timer *t = timer_of(fd);
    if (!t || !__atomic_load_n(&t->cancel_on_set, __ATOMIC_ACQUIRE)) return 0;
    int64_t off = board_offset();
    if (off == __atomic_load_n(&t->offset, __ATOMIC_RELAXED)) return 0;
    struct itimerspec cur;
    REAL(int, timerfd_gettime, int, struct itimerspec *);
    if (real_timerfd_gettime(fd, &cur) != 0) {
        __atomic_store_n(&t->cancel_on_set, 0, __ATOMIC_RELAXED);
        return 0;
    }
    __atomic_store_n(&t->offset, off, __ATOMIC_RELAXED);
    return 1;
}

static int watched_timer(int fd) {
    struct board_timer *t = timer_of(fd);
    return t && __atomic_load_n(&t->cancel_on_set, __ATOMIC_ACQUIRE);
}

ssize_t read(int fd, void *buf, size_t count) {
    REAL(ssize_t, read, int, void *, size_t);
    if (!watched_timer(fd)) return after_read(fd, buf, count, real_read(fd, buf, count));
    if (board_timer_cancelled(fd)) {
        errno = ECANCELED;
        return -1;
    }
    ssize_t r = real_read(fd, buf, count);
    /* The clock was set while the read waited for the expiry. */
    if (r > 0 && board_timer_cancelled(fd)) {
        errno = ECANCELED;
        return -1;
    }
    return r;
}

ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen) {
    (void)buflen;
    return read(fd, buf, count);
}

/* An absolute sleep on the wall clock ends at the board time asked for: it
 * sleeps in short steps so that a board clock set meanwhile counts. */
int clock_nanosleep(clockid_t clk, int flags, const struct timespec *req, struct timespec *rem) {
    REAL(int, clock_nanosleep, clockid_t, int, const struct timespec *, struct timespec *);
    if (clk != CLOCK_REALTIME || !(flags & TIMER_ABSTIME) || !req) return real_clock_nanosleep(clk, flags, req, rem);
    if (req->tv_nsec < 0 || req->tv_nsec >= 1000000000L) return EINVAL;
    const int64_t step_ns = 200000000LL;
    for (;;) {
        struct timespec now;
        if (host_realtime(&now) != 0) return errno;
        int64_t target = (int64_t)req->tv_sec * 1000000000LL + req->tv_nsec - board_offset();
        int64_t host_ns = (int64_t)now.tv_sec * 1000000000LL + now.tv_nsec;
        if (host_ns >= target) return 0;
        int64_t until = target - host_ns > step_ns ? host_ns + step_ns : target;
        struct timespec u = {(time_t)(until / 1000000000LL), (long)(until % 1000000000LL)};
        int r = real_clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &u, NULL);
        if (r != 0) return r;
    }
}
