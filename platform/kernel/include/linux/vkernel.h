/*
 * The kernel services of the virtual board, under the names and with the
 * signatures of the board's Linux kernel, for modules written in C. Every
 * header of <linux/...> that a module includes leads here. Implemented in
 * C++ by platform/kernel (libvkernel).
 */
#ifndef VKERNEL_H
#define VKERNEL_H

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VK_EXPORT __attribute__((visibility("default")))

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef u32 dma_addr_t;
#ifndef __cplusplus
typedef _Bool bool;
#define true 1
#define false 0
#endif

#define __user
#define __iomem
#ifndef __cplusplus
#define __init
#define __exit
#define __devinit
#endif
#ifndef __cplusplus /* the C++ library has these words of its own */
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#endif
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define min_t(t, a, b) ((t)(a) < (t)(b) ? (t)(a) : (t)(b))
#define max_t(t, a, b) ((t)(a) > (t)(b) ? (t)(a) : (t)(b))

#define ERESTARTSYS 512

/* ---- log ---------------------------------------------------------------- */
#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#ifndef __cplusplus
int snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
#endif

/* ---- errors in pointers --------------------------------------------------- */
#define MAX_ERRNO 4095
static inline void *ERR_PTR(long error) { return (void *)error; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline int IS_ERR(const void *ptr) { return (unsigned long)ptr >= (unsigned long)-MAX_ERRNO; }

/* ---- memory --------------------------------------------------------------- */
#define GFP_KERNEL 0
#define GFP_ATOMIC 1
#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_ALIGN(x) (((x) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1))
void *kmalloc(size_t size, int flags);
void *kzalloc(size_t size, int flags);
void kfree(const void *p);
void *vmalloc(unsigned long size);
void vfree(const void *p);
/* Physical memory of the board: reserved regions and VPU buffers. */
void __iomem *ioremap_nocache(unsigned long phys, size_t size);
#define ioremap(p, s) ioremap_nocache(p, s)
void iounmap(volatile void __iomem *addr);
/* Stores before the barrier reach memory before stores after it. */
#define wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#define rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)

/* Copies between the kernel and the calling program; they return the number of
 * bytes that could not be copied (0 on success). */
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);

/* ---- time ---------------------------------------------------------------- */
#define HZ 100
unsigned long vk_jiffies(void);
#ifndef __cplusplus
#define jiffies (vk_jiffies())
#endif
#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))
static inline unsigned long msecs_to_jiffies(unsigned int m) { return (m + (1000 / HZ) - 1) / (1000 / HZ); }
static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * (1000 / HZ)); }
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void udelay(unsigned long usecs);
#define mdelay(ms) udelay((unsigned long)(ms) * 1000UL)
struct timeval;
void do_gettimeofday(struct timeval *tv);

/* ---- tasks --------------------------------------------------------------- */
struct task_struct;
struct task_struct *vk_current(void);
#ifndef __cplusplus
#define current (vk_current())
#endif
int signal_pending(struct task_struct *task);
struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char *namefmt, ...)
    __attribute__((format(printf, 3, 4)));
int wake_up_process(struct task_struct *task);
#define kthread_run(fn, data, ...)                                    \
    ({                                                                \
        struct task_struct *__k = kthread_create(fn, data, __VA_ARGS__); \
        if (!IS_ERR(__k)) wake_up_process(__k);                       \
        __k;                                                          \
    })
int kthread_should_stop(void);
int kthread_stop(struct task_struct *task);
void schedule(void);
long schedule_timeout(long timeout);

/* ---- locks ---------------------------------------------------------------- */
typedef struct {
    pthread_mutex_t m;
} spinlock_t;
#define __SPIN_LOCK_UNLOCKED(name) {PTHREAD_MUTEX_INITIALIZER}
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)
static inline void spin_lock_init(spinlock_t *l) { pthread_mutex_init(&l->m, NULL); }
static inline void spin_lock(spinlock_t *l) { pthread_mutex_lock(&l->m); }
static inline void spin_unlock(spinlock_t *l) { pthread_mutex_unlock(&l->m); }
static inline void spin_lock_irq(spinlock_t *l) { pthread_mutex_lock(&l->m); }
static inline void spin_unlock_irq(spinlock_t *l) { pthread_mutex_unlock(&l->m); }
#define spin_lock_irqsave(l, flags) \
    do {                            \
        (flags) = 0;                \
        spin_lock(l);               \
    } while (0)
#define spin_unlock_irqrestore(l, flags) \
    do {                                 \
        (void)(flags);                   \
        spin_unlock(l);                  \
    } while (0)

struct mutex {
    pthread_mutex_t m;
};
#define __MUTEX_INITIALIZER(name) {PTHREAD_MUTEX_INITIALIZER}
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)
static inline void mutex_init(struct mutex *l) { pthread_mutex_init(&l->m, NULL); }
static inline void mutex_lock(struct mutex *l) { pthread_mutex_lock(&l->m); }
static inline int mutex_lock_interruptible(struct mutex *l) { return pthread_mutex_lock(&l->m) ? -EINTR : 0; }
/* 1 when the lock was taken, 0 when it is busy (Linux's convention). */
static inline int mutex_trylock(struct mutex *l) { return pthread_mutex_trylock(&l->m) == 0; }
static inline void mutex_unlock(struct mutex *l) { pthread_mutex_unlock(&l->m); }
static inline void mutex_destroy(struct mutex *l) { (void)l; }

/* ---- lock-free words ------------------------------------------------------- */
/* A flag or counter that threads share without a lock. READ_ONCE and
 * WRITE_ONCE give whole, untorn accesses and no ordering; a hand-over of
 * data behind a flag pairs smp_store_release with smp_load_acquire. */
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, val) __atomic_store_n(&(x), (val), __ATOMIC_RELAXED)
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define smp_mb() mb()
#define xchg(ptr, v) __atomic_exchange_n((ptr), (v), __ATOMIC_SEQ_CST)
#define cmpxchg(ptr, old, new)                                                                      \
    ({                                                                                              \
        __typeof__((void)0, *(ptr)) __old = (old); /* without its qualifiers */                \
        __atomic_compare_exchange_n((ptr), &__old, (new), 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);   \
        __old;                                                                                      \
    })

/* Counters: read, set, inc and dec are unordered; the operations that
 * return a value are full barriers, as on Linux. */
typedef struct {
    int counter;
} atomic_t;
#define ATOMIC_INIT(i) {(i)}
static inline int atomic_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
static inline void atomic_set(atomic_t *v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }
static inline void atomic_add(int i, atomic_t *v) { __atomic_add_fetch(&v->counter, i, __ATOMIC_RELAXED); }
static inline void atomic_sub(int i, atomic_t *v) { __atomic_sub_fetch(&v->counter, i, __ATOMIC_RELAXED); }
static inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
static inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }
static inline int atomic_add_return(int i, atomic_t *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_sub_return(int i, atomic_t *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
static inline int atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }
static inline int atomic_xchg(atomic_t *v, int i) { return __atomic_exchange_n(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_cmpxchg(atomic_t *v, int old, int i) { return cmpxchg(&v->counter, old, i); }

/* Bits of an unsigned long, each set and cleared atomically. */
#define BITS_PER_LONG (8 * (int)sizeof(long))
static inline void set_bit(int nr, volatile unsigned long *addr) {
    __atomic_or_fetch(addr + nr / BITS_PER_LONG, 1UL << (nr % BITS_PER_LONG), __ATOMIC_SEQ_CST);
}
static inline void clear_bit(int nr, volatile unsigned long *addr) {
    __atomic_and_fetch(addr + nr / BITS_PER_LONG, ~(1UL << (nr % BITS_PER_LONG)), __ATOMIC_SEQ_CST);
}
static inline int test_bit(int nr, const volatile unsigned long *addr) {
    return (int)((__atomic_load_n(addr + nr / BITS_PER_LONG, __ATOMIC_RELAXED) >> (nr % BITS_PER_LONG)) & 1UL);
}
static inline int test_and_clear_bit(int nr, volatile unsigned long *addr) {
    const unsigned long bit = 1UL << (nr % BITS_PER_LONG);
    return (__atomic_fetch_and(addr + nr / BITS_PER_LONG, ~bit, __ATOMIC_SEQ_CST) & bit) != 0;
}

/* ---- wait queues ----------------------------------------------------------- */
struct vk_waiter;
typedef struct {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    unsigned long seq;          /* raised by every wake-up */
    struct vk_waiter *pollers;  /* poll() waiters of device files */
} wait_queue_head_t;
#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, NULL}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
void init_waitqueue_head(wait_queue_head_t *q);
void __wake_up(wait_queue_head_t *q);
#define wake_up(q) __wake_up(q)
#define wake_up_all(q) __wake_up(q)
#define wake_up_interruptible(q) __wake_up(q)
#define wake_up_interruptible_all(q) __wake_up(q)
unsigned long vk_wq_seq(wait_queue_head_t *q);
/* Sleeps until a wake-up after `seq`, the timeout (jiffies) or, when
 * interruptible, a signal; returns the jiffies left (at least 1 when woken),
 * 0 on timeout, -ERESTARTSYS on a signal. */
long vk_wq_sleep(wait_queue_head_t *q, unsigned long seq, long timeout, int interruptible);

#define __vk_wait_event(wq, condition, timeout, intr)                                  \
    ({                                                                                \
        long __ret = (timeout);                                                       \
        for (;;) {                                                                    \
            unsigned long __seq = vk_wq_seq(&(wq));                                   \
            if (condition) {                                                          \
                if (__ret == 0) __ret = 1;                                            \
                break;                                                                \
            }                                                                         \
            __ret = vk_wq_sleep(&(wq), __seq, __ret, intr);                           \
            if (__ret < 0) break;                                                     \
            if (__ret == 0) {                                                         \
                if (condition) __ret = 1;                                             \
                break;                                                                \
            }                                                                         \
        }                                                                             \
        __ret;                                                                        \
    })
#define wait_event(wq, condition) ((void)__vk_wait_event(wq, condition, MAX_SCHEDULE_TIMEOUT, 0))
#define wait_event_timeout(wq, condition, timeout) __vk_wait_event(wq, condition, (long)(timeout), 0)
#define wait_event_interruptible(wq, condition)                                  \
    ({                                                                           \
        long __r = __vk_wait_event(wq, condition, MAX_SCHEDULE_TIMEOUT, 1);      \
        __r < 0 ? (int)__r : 0;                                                  \
    })
#define wait_event_interruptible_timeout(wq, condition, timeout) \
    __vk_wait_event(wq, condition, (long)(timeout), 1)

/* ---- completions ------------------------------------------------------------- */
/* One thread waits for another to say "done": each complete() lets one
 * waiter through, complete_all() every waiter from then on. */
struct completion {
    unsigned int done;
    wait_queue_head_t wait;
};
#define COMPLETION_INITIALIZER(work) {0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait)}
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
#define VK_COMPLETE_ALL (~0U)
static inline void init_completion(struct completion *x) {
    x->done = 0;
    init_waitqueue_head(&x->wait);
}
static inline void reinit_completion(struct completion *x) { __atomic_store_n(&x->done, 0U, __ATOMIC_SEQ_CST); }
#define INIT_COMPLETION(x) reinit_completion(&(x))
/* Takes one "done" when there is one. */
static inline int try_wait_for_completion(struct completion *x) {
    unsigned int d = __atomic_load_n(&x->done, __ATOMIC_SEQ_CST);
    while (d != 0) {
        const unsigned int left = d == VK_COMPLETE_ALL ? d : d - 1;
        if (__atomic_compare_exchange_n(&x->done, &d, left, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return 1;
    }
    return 0;
}
static inline int completion_done(struct completion *x) { return __atomic_load_n(&x->done, __ATOMIC_SEQ_CST) != 0; }
static inline void complete(struct completion *x) {
    unsigned int d = __atomic_load_n(&x->done, __ATOMIC_SEQ_CST);
    while (d != VK_COMPLETE_ALL &&
           !__atomic_compare_exchange_n(&x->done, &d, d + 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    __wake_up(&x->wait);
}
static inline void complete_all(struct completion *x) {
    __atomic_store_n(&x->done, VK_COMPLETE_ALL, __ATOMIC_SEQ_CST);
    __wake_up(&x->wait);
}
static inline void wait_for_completion(struct completion *x) { wait_event(x->wait, try_wait_for_completion(x)); }
/* The jiffies left (at least 1) when completed, 0 on timeout. */
static inline unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout) {
    long r = wait_event_timeout(x->wait, try_wait_for_completion(x), timeout);
    return r > 0 ? (unsigned long)r : 0;
}

/* ---- read-copy update --------------------------------------------------------- */
/* A pointer that readers follow without a lock (a hook another module
 * calls): readers hold rcu_read_lock() from loading it until they are done
 * with what it names; after storing a new value the writer's
 * synchronize_rcu() returns once every reader that may still hold the old
 * one has left. Read sections nest and must not sleep for long. */
void rcu_read_lock(void);
void rcu_read_unlock(void);
void synchronize_rcu(void);
#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_ACQUIRE)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELAXED)

/* ---- timers ----------------------------------------------------------------- */
struct timer_list {
    unsigned long expires;
    void (*function)(unsigned long);
    unsigned long data;
    int vk_pending; /* owned by the timer thread */
};
void init_timer(struct timer_list *timer);
static inline void setup_timer(struct timer_list *timer, void (*function)(unsigned long), unsigned long data) {
    init_timer(timer);
    timer->function = function;
    timer->data = data;
}
void add_timer(struct timer_list *timer);
int mod_timer(struct timer_list *timer, unsigned long expires);
int del_timer(struct timer_list *timer);
/* Also waits for a running handler of this timer to return. */
int del_timer_sync(struct timer_list *timer);
int timer_pending(const struct timer_list *timer);

/* ---- files and devices ------------------------------------------------------ */
typedef u32 dev_t_k;
#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) (((ma) << MINORBITS) | (mi))

struct module;
#define THIS_MODULE ((struct module *)0)

struct inode {
    u32 i_rdev;
};
static inline unsigned iminor(const struct inode *inode) { return MINOR(inode->i_rdev); }
static inline unsigned imajor(const struct inode *inode) { return MAJOR(inode->i_rdev); }

struct file_operations;
struct file {
    const struct file_operations *f_op;
    unsigned int f_flags;
    long long f_pos;
    void *private_data;
    struct inode *f_inode;
};

typedef struct {
    unsigned long prot;
} pgprot_t;
static inline pgprot_t pgprot_noncached(pgprot_t p) { return p; }
#define VM_IO 0x4000UL
#define VM_RESERVED 0x80000UL
#define VM_DONTEXPAND 0x40000UL

struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end;
    unsigned long vm_pgoff;
    unsigned long vm_flags;
    pgprot_t vm_page_prot;
    /* filled by remap_pfn_range: the physical range mapped */
    unsigned long vk_pfn;
    unsigned long vk_size;
};
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    pgprot_t prot);

struct poll_table_struct;
typedef struct poll_table_struct poll_table;
void poll_wait(struct file *filp, wait_queue_head_t *q, poll_table *p);

struct file_operations {
    struct module *owner;
    ssize_t (*read)(struct file *, char __user *, size_t, long long *);
    ssize_t (*write)(struct file *, const char __user *, size_t, long long *);
    unsigned int (*poll)(struct file *, struct poll_table_struct *);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    int (*mmap)(struct file *, struct vm_area_struct *);
    int (*open)(struct inode *, struct file *);
    int (*release)(struct inode *, struct file *);
};

int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops);
void unregister_chrdev(unsigned int major, const char *name);

/* `class` is a word of C++, which implements these. */
#ifdef __cplusplus
#define VK_CLASS vk_class
#else
#define VK_CLASS class
#endif
struct VK_CLASS;
struct device;
struct VK_CLASS *class_create(struct module *owner, const char *name);
void class_destroy(struct VK_CLASS *cls);
struct device *device_create(struct VK_CLASS *cls, struct device *parent, u32 devt, void *drvdata, const char *fmt,
                             ...) __attribute__((format(printf, 5, 6)));
void device_destroy(struct VK_CLASS *cls, u32 devt);

#define MISC_MAJOR 10
#define MISC_DYNAMIC_MINOR 255
struct miscdevice {
    int minor;
    const char *name;
    const struct file_operations *fops;
};
int misc_register(struct miscdevice *misc);
int misc_deregister(struct miscdevice *misc);

/* Not in Linux: on the virtual board a program's request carries the bytes
 * it reads at its argument (in) and the reply those it writes back (out);
 * the rest travels in copy steps. The board knows the sizes of the
 * system's own devices. A module of the stand-in's own tests names those
 * of its node here; the first table named for a node is kept. */
struct vk_request_size {
    u32 request;
    u32 in;
    u32 out;
};
void vk_request_sizes(const char *node, const struct vk_request_size *sizes, unsigned int count);

/* ---- /proc ---------------------------------------------------------------- */
typedef int(read_proc_t)(char *page, char **start, off_t off, int count, int *eof, void *data);
typedef int(write_proc_t)(struct file *file, const char __user *buffer, unsigned long count, void *data);
struct proc_dir_entry {
    const char *name;
    unsigned short mode;
    read_proc_t *read_proc;
    write_proc_t *write_proc;
    void *data;
};
struct proc_dir_entry *create_proc_entry(const char *name, unsigned short mode, struct proc_dir_entry *parent);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);

/* ---- modules ---------------------------------------------------------------- */
enum vk_param_type { VK_PARAM_INT, VK_PARAM_UINT, VK_PARAM_LONG, VK_PARAM_ULONG, VK_PARAM_SHORT,
                     VK_PARAM_USHORT, VK_PARAM_BOOL, VK_PARAM_CHARP };
void vk_module_param(const char *name, enum vk_param_type type, void *var, unsigned int perm);
void vk_module_param_desc(const char *name, const char *desc);
#define VK_PARAM_TYPE_int VK_PARAM_INT
#define VK_PARAM_TYPE_uint VK_PARAM_UINT
#define VK_PARAM_TYPE_long VK_PARAM_LONG
#define VK_PARAM_TYPE_ulong VK_PARAM_ULONG
#define VK_PARAM_TYPE_short VK_PARAM_SHORT
#define VK_PARAM_TYPE_ushort VK_PARAM_USHORT
#define VK_PARAM_TYPE_bool VK_PARAM_BOOL
#define VK_PARAM_TYPE_charp VK_PARAM_CHARP
/* Parameters are announced when the loader opens the module, before init. */
/* (constructor priorities: every parameter before any description) */
#define module_param(name, type, perm)                                             \
    __attribute__((constructor(201))) static void __vk_param_##name(void) {       \
        vk_module_param(#name, VK_PARAM_TYPE_##type, &name, perm);                 \
    }
#define MODULE_PARM_DESC(name, desc)                                               \
    __attribute__((constructor(202))) static void __vk_param_desc_##name(void) {   \
        vk_module_param_desc(#name, desc);                                         \
    }
#define module_init(fn) VK_EXPORT int (*vk_module_init_fn)(void) = fn;
#define module_exit(fn) VK_EXPORT void (*vk_module_exit_fn)(void) = fn;
#define MODULE_LICENSE(x) VK_EXPORT const char vk_module_license[] = x;
#define MODULE_AUTHOR(x)
#define MODULE_DESCRIPTION(x) VK_EXPORT const char vk_module_description[] = x;
/* Modules of the virtual board are separate objects; a symbol for other
 * modules is found by the loader through the symbol table. */
#define EXPORT_SYMBOL(sym)
#define EXPORT_SYMBOL_GPL(sym)

#ifdef __cplusplus
}
#endif

#endif
