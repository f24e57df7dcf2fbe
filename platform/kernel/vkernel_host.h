// The board side of the kernel stand-in: what the board daemon, the board
// services and tests use to drive it (module loading, device files, /proc
// entries, the kernel log, physical memory, fault knobs). Modules see only
// <linux/...>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct file;
struct vm_area_struct;
struct poll_table_struct;
struct vk_waiter;

namespace vk {

// ---- kernel log -------------------------------------------------------------
struct LogLine {
    uint64_t seq;
    int level;  // 0..7, 4 when the line names none
    std::string text;
};
// Lines after `after_seq` (0: all kept), oldest first.
std::vector<LogLine> log_since(uint64_t after_seq);
// Every finished line also goes to this sink (the daemon's kernel.log).
void set_log_sink(std::function<void(const LogLine &)> sink);

// ---- the calling program ------------------------------------------------------
// copy_from_user / copy_to_user and signal_pending() of the thread that
// serves a program's request go through its UserAccess.
class UserAccess {
public:
    virtual ~UserAccess() = default;
    // Bytes NOT copied, like copy_from_user.
    virtual unsigned long copy_in(void *to, unsigned long from_user, unsigned long n) = 0;
    virtual unsigned long copy_out(unsigned long to_user, const void *from, unsigned long n) = 0;
    virtual bool signal_pending() = 0;
};
// User pointers are plain pointers of this process (proc writes, tests).
class LocalUserAccess : public UserAccess {
public:
    unsigned long copy_in(void *to, unsigned long from_user, unsigned long n) override;
    unsigned long copy_out(unsigned long to_user, const void *from, unsigned long n) override;
    bool signal_pending() override { return false; }
};
// Sets the calling thread's user context (nullptr: none); returns the old one.
UserAccess *set_user_access(UserAccess *ua);
class ScopedUser {
public:
    explicit ScopedUser(UserAccess *ua) : old_(set_user_access(ua)) {}
    ~ScopedUser() { set_user_access(old_); }
    ScopedUser(const ScopedUser &) = delete;
    ScopedUser &operator=(const ScopedUser &) = delete;

private:
    UserAccess *old_;
};
// The next `n` user copies fail (tests of the -14 / "IOCTL ERROR" paths).
void fault_copy_fail(int n);

// ---- physical memory ------------------------------------------------------------
struct PhysRange {
    int memfd = -1;
    uint64_t offset = 0;  // of the address within memfd
    void *ptr = nullptr;  // the address in this process
    uint64_t avail = 0;   // bytes from the address to the end of its range
};
void phys_register(uint64_t phys, uint64_t size, int memfd, void *ptr);
void phys_unregister(uint64_t phys);
bool phys_lookup(uint64_t phys, PhysRange *out);

// ---- device nodes --------------------------------------------------------------
struct NodeHooks {
    std::function<void(const std::string &name)> created;
    std::function<void(const std::string &name)> removed;
};
void set_node_hooks(NodeHooks hooks);
std::vector<std::string> device_nodes();
// Device nodes a module made while it was loaded.
std::vector<std::string> nodes_of_module(const std::string &module);
// The request sizes a module named for `node` (vk_request_sizes); empty
// when none did.
struct RequestSize {
    uint32_t request, in, out;
};
std::vector<RequestSize> request_sizes(const std::string &node);

// An open device file, as a program holds it.
class OpenFile {
public:
    // 0 or -errno; the file is released when its owner goes
    static int open(const std::string &node, unsigned flags, std::unique_ptr<OpenFile> *out);
    ~OpenFile();  // release
    long ioctl(unsigned cmd, unsigned long arg);
    // fills vma->vk_pfn / vk_size through the driver's remap_pfn_range
    int mmap(vm_area_struct *vma);
    long read(unsigned long user_buf, size_t n);
    long write(unsigned long user_buf, size_t n);
    // Driver poll with `waiter` registered on every queue the driver names
    // (nullptr: only the mask). Returns the mask.
    unsigned poll(vk_waiter *waiter);
    // Takes a poll waiter off every queue it was put on.
    static void poll_done(vk_waiter *waiter);
    const std::string &node() const { return node_; }

private:
    OpenFile() = default;
    struct file *file_ = nullptr;
    std::string node_;
};

// ---- /proc ---------------------------------------------------------------------
struct ProcHooks {
    std::function<void(const std::string &name)> created;
    std::function<void(const std::string &name)> removed;
};
void set_proc_hooks(ProcHooks hooks);
std::vector<std::string> proc_entries();
// The entry's text through its read handler; false when it has none.
bool proc_read(const std::string &name, std::string *text);
// Hands the bytes to the entry's write handler; its result, or -errno.
int proc_write(const std::string &name, const std::string &data);

// ---- modules ---------------------------------------------------------------------
struct BuiltinModule {
    std::string name;
    unsigned long size = 16384;
    std::function<int(const std::vector<std::string> &args)> load;  // 0 or -errno
    std::function<void()> unload;
};
void register_builtin_module(BuiltinModule m);
// Loads the module file (dlopen) or enables the board's module of that name.
// 0 or -errno; `why` gets the loader's message.
int module_load(const std::string &path, const std::vector<std::string> &args, std::string *why);
int module_unload(const std::string &name, std::string *why);
// Asked before an unload: true when one of the module's nodes is open.
void set_module_busy_check(std::function<bool(const std::vector<std::string> &nodes)> check);
bool module_loaded(const std::string &name);
// "parm:" lines of a loaded module (name, description, type), as modinfo prints them.
std::string module_info(const std::string &name);
std::string proc_modules_text();
// Unloads every module, newest first (board shutdown).
void module_unload_all();

// ---- waiters ---------------------------------------------------------------------
// A poll waiter calls `fn(ctx)` on every wake-up of a queue it is on.
vk_waiter *waiter_new(void (*fn)(void *), void *ctx);
void waiter_free(vk_waiter *w);

}  // namespace vk
