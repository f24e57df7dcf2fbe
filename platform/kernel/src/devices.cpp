// Character and misc devices, device classes and nodes, open files, /proc.
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>

#include "internal.h"

// Keeps the tables that connect a node name to driver handlers, and lets the host side open, use
// and list those nodes. Drivers fill the tables through the C functions; OpenFile::open then turns
// a name into a device number, the number into a file_operations table, and keeps that table for
// its later calls. Proc entries follow a separate path, from name straight to handler. The tables
// share one lock, and the node and proc hooks are called after the function's own lock scope has
// ended.
struct vk_class {
    std::string name;
};
// A null cls marks a node made by misc_register; device_create stores the class it was given. The
// owner is copied from g_initializing at creation, so nodes_of_module can find it later.
struct device {
    u32 devt;
    std::string name;
    struct vk_class *cls;
    std::string owner;
};

namespace {

// The device and proc entries are owned here and deleted on removal, while file_operations and
// miscdevice pointers stay the driver's and must outlive their registration. The mutex is
// recursive because proc handlers run with it held and may call back into these functions on the
// same thread.
struct Registry {
    std::recursive_mutex m;
    std::map<unsigned, std::pair<std::string, const file_operations *>> chrdevs;  // major
    std::map<unsigned, miscdevice *> misc;                                         // minor
    std::map<std::string, device *> nodes;                                         // node name
    std::map<std::string, proc_dir_entry *> proc;
    // Filled once per name and not cleared when the node goes away, so a node registered again
    // keeps its first table.
    std::map<std::string, std::vector<vk::RequestSize>> request_sizes;  // node name
    vk::NodeHooks node_hooks;
    vk::ProcHooks proc_hooks;
};
Registry &reg() {
    static auto *r = new Registry;
    return *r;
}

// Callers must have closed their lock scope first, so that a slow hook does not hold up other
// threads that need the registry.
void node_added(const std::string &name) {
    auto hook = reg().node_hooks.created;
    if (hook) hook(name);
}
void node_removed(const std::string &name) {
    auto hook = reg().node_hooks.removed;
    if (hook) hook(name);
}

}  // namespace

extern "C" {

int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops) {
    Registry &r = reg();
    std::lock_guard<std::recursive_mutex> g(r.m);
    if (major == 0) {
        // Major 0 asks for a free number, searched downwards: with an empty table the first caller
        // gets 254 and the next 253. The number is the return value here, whereas a fixed major
        // returns 0.
        for (unsigned m = 254; m > 0; --m)
            if (!r.chrdevs.count(m)) {
                r.chrdevs[m] = {name, fops};
                return static_cast<int>(m);
            }
        return -EBUSY;
    }
    if (major > 511) return -EINVAL;
    if (r.chrdevs.count(major)) return -EBUSY;
    r.chrdevs[major] = {name, fops};
    return 0;
}

// Files already open are not affected, because each took its own copy of the fops pointer in
// OpenFile::open; that table must stay valid until they close.
void unregister_chrdev(unsigned int major, const char *) {
    Registry &r = reg();
    std::lock_guard<std::recursive_mutex> g(r.m);
    r.chrdevs.erase(major);
}

struct vk_class *class_create(struct module *, const char *name) {
    auto *c = new vk_class;
    c->name = name;
    return c;
}

void class_destroy(struct vk_class *cls) { delete cls; }

// The formatted name is cut to 63 characters and is the key of the node, so two long names that
// differ only after that point collide. Failure comes back as an encoded error pointer, not null,
// and must be tested as such.
struct device *device_create(struct vk_class *cls, struct device *, u32 devt, void *, const char *fmt, ...) {
    char name[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof name, fmt, ap);
    va_end(ap);
    Registry &r = reg();
    device *d;
    {
        std::lock_guard<std::recursive_mutex> g(r.m);
        if (r.nodes.count(name)) return static_cast<struct device *>(ERR_PTR(-EEXIST));
        d = new device{devt, name, cls, vkint::g_initializing};
        r.nodes[name] = d;
    }
    node_added(name);
    return d;
}

// Both number and class must match, and the search ends at the first hit because erasing
// invalidates the iterator. The name is copied out before that, since the hook needs it after the
// node is deleted.
void device_destroy(struct vk_class *cls, u32 devt) {
    Registry &r = reg();
    std::string gone;
    {
        std::lock_guard<std::recursive_mutex> g(r.m);
        for (auto it = r.nodes.begin(); it != r.nodes.end(); ++it)
            if (it->second->devt == devt && it->second->cls == cls) {
                gone = it->first;
                delete it->second;
                r.nodes.erase(it);
                break;
            }
    }
    if (!gone.empty()) node_removed(gone);
}

int misc_register(struct miscdevice *misc) {
    Registry &r = reg();
    {
        std::lock_guard<std::recursive_mutex> g(r.m);
        // A dynamic minor is taken from 63 downwards and written back into the caller's struct,
        // which misc_deregister later relies on to find the entry. The counter is signed so that
        // it can reach -1 when all 64 are taken.
        if (misc->minor == MISC_DYNAMIC_MINOR) {
            int m = 63;
            while (m >= 0 && r.misc.count(static_cast<unsigned>(m))) --m;
            if (m < 0) return -EBUSY;
            misc->minor = m;
        } else if (r.misc.count(static_cast<unsigned>(misc->minor))) {
            return -EBUSY;
        }
        if (r.nodes.count(misc->name)) return -EEXIST;
        r.misc[static_cast<unsigned>(misc->minor)] = misc;
        r.nodes[misc->name] =
            new device{MKDEV(MISC_MAJOR, static_cast<unsigned>(misc->minor)), misc->name, nullptr, vkint::g_initializing};
    }
    node_added(misc->name);
    return 0;
}

// The first table for a node wins and later calls are ignored. The entries are copied, so the
// caller's array need not live on.
void vk_request_sizes(const char *node, const struct vk_request_size *sizes, unsigned int count) {
    Registry &r = reg();
    std::lock_guard<std::recursive_mutex> g(r.m);
    if (r.request_sizes.count(node)) return;
    std::vector<vk::RequestSize> &table = r.request_sizes[node];
    for (unsigned i = 0; i < count; ++i) table.push_back({sizes[i].request, sizes[i].in, sizes[i].out});
}

int misc_deregister(struct miscdevice *misc) {
    Registry &r = reg();
    {
        std::lock_guard<std::recursive_mutex> g(r.m);
        r.misc.erase(static_cast<unsigned>(misc->minor));
        auto it = r.nodes.find(misc->name);
        if (it != r.nodes.end()) {
            delete it->second;
            r.nodes.erase(it);
        }
    }
    node_removed(misc->name);
    return 0;
}

// A duplicate name yields null. The name is duplicated on the heap because the entry holds a bare
// pointer, and remove_proc_entry frees that copy.
struct proc_dir_entry *create_proc_entry(const char *name, unsigned short mode, struct proc_dir_entry *) {
    Registry &r = reg();
    proc_dir_entry *e;
    {
        std::lock_guard<std::recursive_mutex> g(r.m);
        if (r.proc.count(name)) return nullptr;
        e = new proc_dir_entry{};
        e->name = strdup(name);
        e->mode = mode;
        r.proc[name] = e;
    }
    // The handlers are filled in by the caller after this returns; the board
    // reads the entry when a program opens it.
    auto hook = r.proc_hooks.created;
    if (hook) hook(name);
    return e;
}

void remove_proc_entry(const char *name, struct proc_dir_entry *) {
    Registry &r = reg();
    // Copied first because the caller may pass the entry's own name, which is freed below while
    // the hook still needs it.
    std::string n = name;
    {
        std::lock_guard<std::recursive_mutex> g(r.m);
        auto it = r.proc.find(n);
        if (it == r.proc.end()) return;
        free(const_cast<char *>(it->second->name));
        delete it->second;
        r.proc.erase(it);
    }
    auto hook = r.proc_hooks.removed;
    if (hook) hook(n);
}
}

namespace vk {

// Nodes that exist already are not reported to the new hooks; device_nodes gives those.
void set_node_hooks(NodeHooks hooks) {
    std::lock_guard<std::recursive_mutex> g(reg().m);
    reg().node_hooks = std::move(hooks);
}

std::vector<std::string> nodes_of_module(const std::string &module) {
    std::lock_guard<std::recursive_mutex> g(reg().m);
    std::vector<std::string> out;
    for (auto &kv : reg().nodes)
        if (kv.second->owner == module) out.push_back(kv.first);
    return out;
}

std::vector<RequestSize> request_sizes(const std::string &node) {
    Registry &r = reg();
    std::lock_guard<std::recursive_mutex> g(r.m);
    auto it = r.request_sizes.find(node);
    return it == r.request_sizes.end() ? std::vector<RequestSize>{} : it->second;
}

std::vector<std::string> device_nodes() {
    std::lock_guard<std::recursive_mutex> g(reg().m);
    std::vector<std::string> out;
    for (auto &kv : reg().nodes) out.push_back(kv.first);
    return out;
}

// For example, a node with major 254 and minor 3 is served by whatever is registered for major
// 254, and the handler tells minors apart through the inode. An unknown name gives -ENODEV, a
// known node without a driver -ENXIO, and *out is set only on success.
int OpenFile::open(const std::string &node, unsigned flags, std::unique_ptr<OpenFile> *out) {
    Registry &r = reg();
    const file_operations *fops = nullptr;
    u32 devt = 0;
    {
        std::lock_guard<std::recursive_mutex> g(r.m);
        auto it = r.nodes.find(node);
        if (it == r.nodes.end()) return -ENODEV;
        devt = it->second->devt;
        // Misc devices share one major, so the minor picks the handlers; other majors have one
        // table for all their minors.
        if (MAJOR(devt) == MISC_MAJOR && r.misc.count(MINOR(devt))) {
            fops = r.misc[MINOR(devt)]->fops;
        } else {
            auto c = r.chrdevs.find(MAJOR(devt));
            if (c == r.chrdevs.end()) return -ENXIO;
            fops = c->second.second;
        }
    }
    std::unique_ptr<OpenFile> f(new OpenFile);
    f->node_ = node;
    f->file_ = new ::file{};
    f->file_->f_op = fops;
    f->file_->f_flags = flags;
    f->file_->f_inode = new ::inode{devt};
    if (fops && fops->open) {
        int rc = fops->open(f->file_->f_inode, f->file_);
        if (rc < 0) {
            // The driver refused the open, so its release must not run: clearing file_ makes the
            // destructor return early.
            delete f->file_->f_inode;
            delete f->file_;
            f->file_ = nullptr;
            return rc;
        }
    }
    *out = std::move(f);
    return 0;
}

OpenFile::~OpenFile() {
    if (!file_) return;
    if (file_->f_op && file_->f_op->release) file_->f_op->release(file_->f_inode, file_);
    delete file_->f_inode;
    delete file_;
}

// Valid only on an object that open handed out, since file_ is not tested. The same holds for the
// calls below, each with its own error when the handler is absent.
long OpenFile::ioctl(unsigned cmd, unsigned long arg) {
    if (!file_->f_op || !file_->f_op->unlocked_ioctl) return -ENOTTY;
    return file_->f_op->unlocked_ioctl(file_, cmd, arg);
}

int OpenFile::mmap(vm_area_struct *vma) {
    if (!file_->f_op || !file_->f_op->mmap) return -ENODEV;
    return file_->f_op->mmap(file_, vma);
}

// The address is passed on untouched, so a handler that uses copy_to_user needs a UserAccess set
// on the calling thread. Reads and writes share one f_pos.
long OpenFile::read(unsigned long user_buf, size_t n) {
    if (!file_->f_op || !file_->f_op->read) return -EINVAL;
    return file_->f_op->read(file_, reinterpret_cast<char *>(user_buf), n, &file_->f_pos);
}

long OpenFile::write(unsigned long user_buf, size_t n) {
    if (!file_->f_op || !file_->f_op->write) return -EINVAL;
    return file_->f_op->write(file_, reinterpret_cast<const char *>(user_buf), n, &file_->f_pos);
}

unsigned OpenFile::poll(vk_waiter *waiter) {
    // A device without poll is always ready, as on Linux.
    if (!file_->f_op || !file_->f_op->poll) return POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
    // The waiter travels disguised as a poll_table and poll_wait casts it back. A null waiter asks
    // for the state without queueing anything.
    return file_->f_op->poll(file_, reinterpret_cast<poll_table *>(waiter));
}

void set_proc_hooks(ProcHooks hooks) {
    std::lock_guard<std::recursive_mutex> g(reg().m);
    reg().proc_hooks = std::move(hooks);
}

std::vector<std::string> proc_entries() {
    std::lock_guard<std::recursive_mutex> g(reg().m);
    std::vector<std::string> out;
    for (auto &kv : reg().proc) out.push_back(kv.first);
    return out;
}

// Asks for a single page from offset 0 and ignores eof, so a handler that returns 5000 yields 4096
// bytes. The lock stays held during the call, which keeps another thread from removing the entry
// meanwhile. On false, *text is unchanged.
bool proc_read(const std::string &name, std::string *text) {
    Registry &r = reg();
    std::lock_guard<std::recursive_mutex> g(r.m);
    auto it = r.proc.find(name);
    if (it == r.proc.end() || !it->second->read_proc) return false;
    std::string page(4096, '\0');
    char *start = nullptr;
    int eof = 0;
    int n = it->second->read_proc(page.data(), &start, 0, static_cast<int>(page.size()), &eof, it->second->data);
    if (n < 0) return false;
    // A handler may leave start null, meaning its text begins at the page, or point it at the
    // text.
    const char *from = start ? start : page.data();
    text->assign(from, static_cast<size_t>(std::min<int>(n, 4096)));
    return true;
}

int proc_write(const std::string &name, const std::string &data) {
    Registry &r = reg();
    std::lock_guard<std::recursive_mutex> g(r.m);
    auto it = r.proc.find(name);
    if (it == r.proc.end()) return -ENOENT;
    if (!it->second->write_proc) return -EIO;
    // The data is in this process, but handlers fetch it with copy_from_user, which fails without
    // a UserAccess; the local one turns that into a memcpy.
    LocalUserAccess local;
    ScopedUser su(&local);
    ::file f{};
    return it->second->write_proc(&f, data.data(), data.size(), it->second->data);
}

}  // namespace vk
