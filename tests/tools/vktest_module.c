/*
 * vktest: a small module of the kernel stand-in's own tests. A character
 * device with requests that copy in and out (also through pointers inside
 * a record), blocking waits, read, write, poll and mmap of a reserved
 * region; a /proc entry; a timer and a kernel thread; two parameters.
 */
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/timer.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include <board/pmap.h>

/* Keeps one queue of up to 4096 bytes for the whole device: writes append to it, reads take from
   its front, and read, poll and request 4 all wait on the same wait queue. The ioctl requests
   exercise user copies and expose the counters kept by the timer and the worker thread. vk_init
   registers the devices and the /proc entry, maps the region and starts the timer and worker last;
   vk_exit stops those two first and then takes the registrations back. All state is global, so
   every open file sees the same data. */
#define VKTEST_MAJOR 240

static int answer = 42;
/* 0444 lets the value be read after loading but not changed, so it is set on the load command. */
module_param(answer, int, 0444);
MODULE_PARM_DESC(answer, "value that request 2 hands out");
static char *greeting = "hello";
module_param(greeting, charp, 0444);
MODULE_PARM_DESC(greeting, "text of the /proc entry");

/* Shared with user programs as raw bytes; the test client declares the same three fields in the
   same order. */
struct vktest_rec {
    u64 ptr;
    u32 len;
    u32 sum;
};

static struct class *vk_class;
static u32 stored;
/* The unread bytes are data[0] to data[data_len - 1], oldest first. data_len changes only under
   data_lock. */
static char data[4096];
static int data_len;
static DEFINE_SPINLOCK(data_lock);
static DECLARE_WAIT_QUEUE_HEAD(data_wait);
static int proc_writes;
/* 0 means nothing has been written yet, which the /proc text shows as '-'. */
static char proc_last;
static struct timer_list tick_timer;
static volatile int ticks, timer_alive;
static struct task_struct *worker;
static volatile int loops;
static pmap_t region;
static unsigned char *region_virt;

/* A kernel timer fires once per arming, so the handler arms it again itself, until vk_exit clears
   timer_alive. */
static void tick(unsigned long arg) {
    (void)arg;
    ticks++;
    if (timer_alive) mod_timer(&tick_timer, jiffies + 10);
}

/* The return value is what kthread_stop() hands to vk_exit, which logs it. The short sleep bounds
   how long that stop has to wait. */
static int work(void *arg) {
    (void)arg;
    while (!kthread_should_stop()) {
        loops++;
        msleep(10);
    }
    return 7;
}

/* Evaluated again at each wakeup of a waiter. It takes data_lock itself, so a caller must not
   already hold it. */
static int has_data(void) {
    int n;
    spin_lock(&data_lock);
    n = data_len;
    spin_unlock(&data_lock);
    return n > 0;
}

/* A negative errno returned here reaches the program as -1 with errno set. Number 5 has no case
   and ends in -ENOTTY like other unknown requests. */
static long vk_ioctl(struct file *f, unsigned int cmd, unsigned long arg) {
    struct vktest_rec rec;
    unsigned char *buf;
    u32 v, i;
    (void)f;
    switch (cmd) {
    case 1:
        /* copy_from_user() and copy_to_user() return the number of bytes left uncopied, so
           anything but 0 is a failure. */
        if (copy_from_user(&stored, (void __user *)arg, 4)) return -EFAULT;
        return 0;
    case 2:
        /* With answer=5 and a stored 7 this hands out 12. */
        v = (u32)answer + stored;
        return copy_to_user((void __user *)arg, &v, 4) ? -EFAULT : 0;
    case 3: /* sum the bytes the record points at, and turn them round */
        if (copy_from_user(&rec, (void __user *)arg, sizeof rec)) return -EFAULT;
        /* Checked before the allocation, since the length comes from the caller; up to 1048576
           bytes pass. */
        if (rec.len > 1 << 20) return -EINVAL;
        buf = kmalloc(rec.len, GFP_KERNEL);
        if (copy_from_user(buf, (void __user *)(unsigned long)rec.ptr, rec.len)) {
            kfree(buf);
            return -EFAULT;
        }
        rec.sum = 0;
        for (i = 0; i < rec.len; ++i) rec.sum += buf[i];
        /* Swaps from both ends towards the middle; with 5 bytes, 0 and 4 then 1 and 3 change
           places and byte 2 stays. */
        for (i = 0; i < rec.len / 2; ++i) {
            unsigned char t = buf[i];
            buf[i] = buf[rec.len - 1 - i];
            buf[rec.len - 1 - i] = t;
        }
        /* v serves as a failure flag here. If the bytes cannot be copied back the record is not
           written either, and the buffer is freed in both cases. */
        v = copy_to_user((void __user *)(unsigned long)rec.ptr, buf, rec.len) ||
            copy_to_user((void __user *)arg, &rec, sizeof rec);
        kfree(buf);
        return v ? -EFAULT : 0;
    case 4: /* wait, as long as it takes, for data */
        /* Gives 0 once there is data, which stays in the queue, or a negative code when a signal
           arrives. */
        return wait_event_interruptible(data_wait, has_data());
    case 6:
        v = (u32)ticks;
        return copy_to_user((void __user *)arg, &v, 4) ? -EFAULT : 0;
    case 7:
        v = (u32)loops;
        return copy_to_user((void __user *)arg, &v, 4) ? -EFAULT : 0;
    case 8:
        /* No single byte can read as 0xFFFFFFFF, so that value marks a region that was not mapped. */
        v = region_virt ? region_virt[0] : 0xFFFFFFFFu;
        return copy_to_user((void __user *)arg, &v, 4) ? -EFAULT : 0;
    default:
        return -ENOTTY;
    }
}

static ssize_t vk_read(struct file *f, char __user *ubuf, size_t n, long long *pos) {
    int len;
    (void)pos;
    /* A non-blocking read skips the wait and gets -EAGAIN below when the queue is empty. */
    if (!(f->f_flags & 04000 /* O_NONBLOCK */)) {
        int r = wait_event_interruptible(data_wait, has_data());
        if (r) return r;
    }
    spin_lock(&data_lock);
    len = data_len < (int)n ? data_len : (int)n;
    spin_unlock(&data_lock);
    if (len == 0) return -EAGAIN;
    if (copy_to_user(ubuf, data, (unsigned long)len)) return -EFAULT;
    spin_lock(&data_lock);
    /* Moves the unread rest to the front: after 2 bytes of "abc" are read, "c" is at data[0]. */
    memmove(data, data + len, (size_t)(data_len - len));
    data_len -= len;
    spin_unlock(&data_lock);
    return len;
}

static ssize_t vk_write(struct file *f, const char __user *ubuf, size_t n, long long *pos) {
    /* The user's bytes go through this buffer because copy_from_user() may sleep, which is not
       allowed while a spinlock is held. */
    char tmp[4096];
    (void)f;
    (void)pos;
    if (n > sizeof tmp) n = sizeof tmp;
    if (copy_from_user(tmp, ubuf, n)) return -EFAULT;
    spin_lock(&data_lock);
    /* Cut to the free space: with 4090 bytes queued, a write of 10 stores 6 and returns 6, and a
       full queue returns 0. */
    if (n > sizeof data - (size_t)data_len) n = sizeof data - (size_t)data_len;
    memcpy(data + data_len, tmp, n);
    data_len += (int)n;
    spin_unlock(&data_lock);
    wake_up_interruptible(&data_wait);
    return (ssize_t)n;
}

static unsigned int vk_poll(struct file *f, struct poll_table_struct *pt) {
    /* Registers on the wait queue before looking at the data, so a write that falls between the
       two still wakes the poller. */
    poll_wait(f, &data_wait, pt);
    return (has_data() ? POLLIN | POLLRDNORM : 0) | POLLOUT | POLLWRNORM;
}

static int vk_mmap(struct file *f, struct vm_area_struct *vma) {
    unsigned long size = vma->vm_end - vma->vm_start;
    (void)f;
    if (size > region.size) return -EINVAL;
    /* Takes a page frame number, hence the shift of the physical base. The offset given to mmap is
       not used: a mapping starts at the beginning of the region. */
    return remap_pfn_range(vma, vma->vm_start, region.base >> PAGE_SHIFT, size, vma->vm_page_prot);
}

static int misc_writes;
static ssize_t misc_write(struct file *f, const char __user *ubuf, size_t n, long long *pos) {
    (void)f;
    (void)ubuf;
    (void)pos;
    /* The bytes are dropped and reported as written; only the count shows up, as misc= in the
       /proc text. */
    misc_writes++;
    return (ssize_t)n;
}
static const struct file_operations misc_fops = {.owner = THIS_MODULE, .write = misc_write};
static struct miscdevice misc = {MISC_DYNAMIC_MINOR, "vktest_misc", &misc_fops};

static const struct file_operations vk_fops = {
    .owner = THIS_MODULE,
    .read = vk_read,
    .write = vk_write,
    .poll = vk_poll,
    .unlocked_ioctl = vk_ioctl,
    .mmap = vk_mmap,
};

static int proc_read(char *page, char **start, off_t off, int count, int *eof, void *d) {
    (void)start;
    (void)off;
    (void)d;
    *eof = 1;
    return snprintf(page, (size_t)count, "answer=%d greeting=%s writes=%d last=%c misc=%d\n", answer, greeting,
                    proc_writes, proc_last ? proc_last : '-', misc_writes);
}

static int proc_write(struct file *file, const char __user *buffer, unsigned long count, void *d) {
    char c;
    (void)file;
    (void)d;
    /* Only the first byte is kept, yet the full count is returned so that the writer does not send
       the rest again: "xy" gives last=x and one more write. */
    if (count < 1 || copy_from_user(&c, buffer, 1)) return -EFAULT;
    proc_last = c;
    proc_writes++;
    return (int)count;
}

/* What requests 1 to 3 carry with them; request 3 names only the head of
 * its record, so the rest and the bytes its pointer names are copy steps. */
static const struct vk_request_size request_sizes[] = {{1, 4, 0}, {2, 0, 4}, {3, 8, 8}};

static int __init vk_init(void) {
    struct proc_dir_entry *e;
    int rc;
    /* Declared before the device is registered, so the sizes are in place when the first request
       can arrive. */
    vk_request_sizes("vktest", request_sizes, ARRAY_SIZE(request_sizes));
    rc = register_chrdev(VKTEST_MAJOR, "vktest", &vk_fops);
    /* Only this failure stops the load. Without the misc device, the /proc entry or the region the
       module carries on. */
    if (rc < 0) return rc;
    vk_class = class_create(THIS_MODULE, "vktest");
    device_create(vk_class, NULL, MKDEV(VKTEST_MAJOR, 0), NULL, "vktest");
    if (misc_register(&misc) < 0) printk(KERN_ERR "vktest: no misc device\n");
    e = create_proc_entry("vktest", 0666, NULL);
    if (e) {
        e->read_proc = proc_read;
        e->write_proc = proc_write;
    }
    if (pmap_get_info("fb_jpeg", &region)) region_virt = ioremap_nocache(region.base, region.size);
    setup_timer(&tick_timer, tick, 0);
    /* Set before the timer is first armed; otherwise tick() would run once and not arm itself
       again. */
    timer_alive = 1;
    mod_timer(&tick_timer, jiffies + 10);
    worker = kthread_run(work, NULL, "vktest_worker");
    printk(KERN_INFO "vktest: loaded, answer %d\n", answer);
    return 0;
}

static void __exit vk_exit(void) {
    /* Cleared first so that a handler still running does not arm the timer again; del_timer_sync()
       then waits for that handler to finish. */
    timer_alive = 0;
    del_timer_sync(&tick_timer);
    printk("vktest: worker ended with %d\n", kthread_stop(worker));
    remove_proc_entry("vktest", NULL);
    misc_deregister(&misc);
    /* The device goes before the class it belongs to. */
    device_destroy(vk_class, MKDEV(VKTEST_MAJOR, 0));
    class_destroy(vk_class);
    unregister_chrdev(VKTEST_MAJOR, "vktest");
}

module_init(vk_init);
module_exit(vk_exit);
MODULE_LICENSE("GPL");
