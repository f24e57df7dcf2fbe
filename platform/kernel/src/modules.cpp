// Module loading: our modules are shared objects opened with dlopen; the
// board's own modules are simulated inside the board and enabled by name.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "internal.h"

namespace {

struct Param {
    std::string name;
    vk_param_type type;
    void *var;
    std::string desc;
};

struct Module {
    std::string name;
    unsigned long size = 0;
    void *handle = nullptr;
    void (*exit_fn)() = nullptr;
    std::function<void()> builtin_unload;
    std::vector<Param> params;
    unsigned long address = 0;
};

// Recursive because public functions call each other with the lock held: module_load asks
// module_loaded, and module_unload_all runs module_unload.
std::recursive_mutex g_mod_m;
// The vector is allocated on first use and never freed, so no destructor runs at process exit and
// late callers still find the list alive.
std::vector<Module> &loaded() {  // load order
    static auto *v = new std::vector<Module>;
    return *v;
}
std::map<std::string, vk::BuiltinModule> &builtins() {
    static auto *m = new std::map<std::string, vk::BuiltinModule>;
    return *m;
}
Module *g_loading = nullptr;  // the module whose constructors run now
std::function<bool(const std::vector<std::string> &)> g_busy_check;
unsigned long g_next_address = 0xbf000000;

// Turns a path into the name modules are listed under: "/lib/my-led.ko" gives "my_led". Without a
// slash, find_last_of returns npos, and npos + 1 wraps to 0, so the whole string is kept. Board
// modules are looked up under this form too, so they must be registered with underscores.
std::string module_name_of(const std::string &path) {
    std::string base = path.substr(path.find_last_of('/') + 1);
    if (base.size() > 3 && base.compare(base.size() - 3, 3, ".ko") == 0) base.resize(base.size() - 3);
    for (char &c : base)
        if (c == '-') c = '_';
    return base;
}

// Writes the value straight into the module's own variable, with `type` choosing the cast. Strings
// and booleans return from the first switch; the integer types share one parse below. False means
// the text does not fit the type, and module_load then gives up the load.
bool set_param(Param &p, const std::string &value) {
    char *end = nullptr;
    switch (p.type) {
    // Copied because the caller's string dies at the end of its loop step, while the module keeps
    // the pointer.
    case VK_PARAM_CHARP:
        *static_cast<char **>(p.var) = strdup(value.c_str());
        return true;
    case VK_PARAM_BOOL:
        // An argument without a value, such as a bare "debug", arrives as an empty string and
        // switches the flag on.
        if (value.empty() || value == "1" || value == "y" || value == "Y") {
            *static_cast<bool *>(p.var) = true;
            return true;
        }
        if (value == "0" || value == "n" || value == "N") {
            *static_cast<bool *>(p.var) = false;
            return true;
        }
        return false;
    default:
        break;
    }
    // Base 0 accepts "16", "0x10" and "020" alike, all giving 16. The check after it rejects an
    // empty value and trailing characters, as in "12k".
    long long v = strtoll(value.c_str(), &end, 0);
    if (value.empty() || *end) return false;
    switch (p.type) {
    case VK_PARAM_INT: *static_cast<int *>(p.var) = static_cast<int>(v); break;
    case VK_PARAM_UINT: *static_cast<unsigned *>(p.var) = static_cast<unsigned>(v); break;
    case VK_PARAM_LONG: *static_cast<long *>(p.var) = static_cast<long>(v); break;
    case VK_PARAM_ULONG: *static_cast<unsigned long *>(p.var) = static_cast<unsigned long>(v); break;
    case VK_PARAM_SHORT: *static_cast<short *>(p.var) = static_cast<short>(v); break;
    case VK_PARAM_USHORT: *static_cast<unsigned short *>(p.var) = static_cast<unsigned short>(v); break;
    default: return false;
    }
    return true;
}

}  // namespace

namespace vkint {
std::string g_initializing;
}

extern "C" {
// Takes effect only while module_load is inside dlopen, when the object's constructors run; at
// other times g_loading is null and the call is ignored.
void vk_module_param(const char *name, enum vk_param_type type, void *var, unsigned int) {
    if (g_loading) g_loading->params.push_back(Param{name, type, var, ""});
}
// The parameter must already be registered: a description whose name matches nothing is dropped.
void vk_module_param_desc(const char *name, const char *desc) {
    if (!g_loading) return;
    for (auto &p : g_loading->params)
        if (p.name == name) p.desc = desc;
}

// Maps nothing itself: it checks the request and records frame and size in the vma for whoever
// called the driver's mmap. The size may be smaller than the vma but not larger, and the physical
// range must cover all of it.
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    pgprot_t) {
    // One contiguous range per mapping: what the board's drivers do.
    if (addr != vma->vm_start || size == 0 || size > vma->vm_end - vma->vm_start) return -EINVAL;
    vk::PhysRange r;
    // Widened before the shift so that high address bits survive where unsigned long has 32 bits.
    if (!vk::phys_lookup(uint64_t(pfn) << PAGE_SHIFT, &r) || r.avail < size) return -EAGAIN;
    vma->vk_pfn = pfn;
    vma->vk_size = size;
    return 0;
}
}

namespace vk {

void register_builtin_module(BuiltinModule m) {
    std::lock_guard<std::recursive_mutex> g(g_mod_m);
    // The name is copied out first because the move on the next line may empty m.name. Registering
    // a name again replaces the earlier entry.
    std::string name = m.name;
    builtins()[name] = std::move(m);
}

bool module_loaded(const std::string &name) {
    std::lock_guard<std::recursive_mutex> g(g_mod_m);
    for (auto &m : loaded())
        if (m.name == name) return true;
    return false;
}

// The path must exist even for a board module, since stat comes before the lookup by name. A board
// module gets the raw arguments in its load hook; a shared object has them parsed into its
// registered parameters before its init runs. Only a successful load reaches the list, and `why`
// is written only on failure.
int module_load(const std::string &path, const std::vector<std::string> &args, std::string *why) {
    std::lock_guard<std::recursive_mutex> g(g_mod_m);
    std::string name = module_name_of(path);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *why = "No such file or directory";
        return -ENOENT;
    }
    if (module_loaded(name)) {
        *why = "File exists";
        return -EEXIST;
    }
    Module mod;
    mod.name = name;
    mod.address = g_next_address;
    auto b = builtins().find(name);
    if (b != builtins().end()) {
        // The nodes a board module makes are its own (an open one keeps it loaded).
        vkint::g_initializing = name;
        int rc = b->second.load ? b->second.load(args) : 0;
        vkint::g_initializing.clear();
        if (rc < 0) {
            *why = strerror(-rc);
            return rc;
        }
        mod.size = b->second.size;
        mod.builtin_unload = b->second.unload;
    } else {
        // The old value is kept and put back so that a load nested inside a constructor does not
        // lose the outer module.
        Module *prev = g_loading;
        g_loading = &mod;
        // Local symbols, bound inside the object: two modules never see each
        // other's globals.
        void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        g_loading = prev;
        if (!h) {
            *why = "Invalid module format";
            printk(KERN_ERR "%s: %s\n", name.c_str(), dlerror());
            return -ENOEXEC;
        }
        mod.handle = h;
        for (const auto &arg : args) {
            // Split at the first '=': "name=a=b" gives key "name" and value "a=b". Without one,
            // substr(0, npos) keeps the whole argument as the key.
            auto eq = arg.find('=');
            std::string key = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
            Param *p = nullptr;
            for (auto &q : mod.params)
                if (q.name == key) p = &q;
            if (!p) {
                printk(KERN_WARNING "%s: Unknown parameter `%s'\n", name.c_str(), key.c_str());
                dlclose(h);
                *why = "Invalid parameters";
                return -EINVAL;
            }
            if (!set_param(*p, value)) {
                printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", name.c_str(), value.c_str(), key.c_str());
                dlclose(h);
                *why = "Invalid parameters";
                return -EINVAL;
            }
        }
        // dlsym yields the address of a variable that holds the function pointer, hence the double
        // pointer and the extra dereference. Either symbol may be absent: without init the load
        // succeeds, without exit the module cannot be unloaded later.
        auto init = reinterpret_cast<int (**)()>(dlsym(h, "vk_module_init_fn"));
        auto exit_fn = reinterpret_cast<void (**)()>(dlsym(h, "vk_module_exit_fn"));
        mod.exit_fn = exit_fn ? *exit_fn : nullptr;
        vkint::g_initializing = name;
        int rc = (init && *init) ? (*init)() : 0;
        vkint::g_initializing.clear();
        // Only negative results are failures; zero and positive values both count as loaded.
        if (rc < 0) {
            dlclose(h);
            *why = strerror(-rc);
            return rc;
        }
        mod.size = static_cast<unsigned long>(st.st_size);
    }
    // Rounds the size up to whole 4096-byte steps: 5000 bytes advance the address by 8192.
    // Addresses are not reused after an unload.
    g_next_address += (mod.size + 0xfff) & ~0xfffUL;
    loaded().push_back(std::move(mod));
    return 0;
}

// Refusals come first, so a module that stays has not been touched. After that the exit function
// must run before dlclose, because its code lives in the object being closed.
int module_unload(const std::string &name, std::string *why) {
    std::lock_guard<std::recursive_mutex> g(g_mod_m);
    auto &v = loaded();
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->name != name) continue;
        if (g_busy_check && g_busy_check(nodes_of_module(name))) {
            *why = "Module is in use";
            return -EBUSY;
        }
        // Board modules have no handle and pass this test; they leave through builtin_unload.
        if (it->handle && !it->exit_fn) {
            *why = "Device or resource busy";  // a module without exit cannot go
            return -EBUSY;
        }
        if (it->exit_fn) it->exit_fn();
        if (it->builtin_unload) it->builtin_unload();
        if (it->handle) dlclose(it->handle);
        v.erase(it);
        return 0;
    }
    *why = "No such file or directory";
    return -ENOENT;
}

void set_module_busy_check(std::function<bool(const std::vector<std::string> &)> check) {
    std::lock_guard<std::recursive_mutex> g(g_mod_m);
    g_busy_check = std::move(check);
}

void module_unload_all() {
    std::lock_guard<std::recursive_mutex> g(g_mod_m);
    g_busy_check = nullptr;  // the board goes down: programs are gone
    while (!loaded().empty()) {
        std::string why;
        // A copy, because module_unload erases the entry that owns the string while still using
        // the name.
        std::string name = loaded().back().name;
        // A module that refuses, for instance one without an exit function, is dropped from the
        // list anyway; otherwise the loop would never end.
        if (module_unload(name, &why) != 0) loaded().pop_back();
    }
}

std::string module_info(const std::string &name) {
    // Indexed by the parameter's type, so the order must match enum vk_param_type.
    static const char *const kTypes[] = {"int", "uint", "long", "ulong", "short", "ushort", "bool", "charp"};
    std::lock_guard<std::recursive_mutex> g(g_mod_m);
    std::string out;
    for (auto &m : loaded())
        if (m.name == name)
            for (auto &p : m.params)
                out += "parm:           " + p.name + ":" + p.desc + " (" + kTypes[p.type] + ")\n";
    return out;
}

std::string proc_modules_text() {
    std::lock_guard<std::recursive_mutex> g(g_mod_m);
    std::string out;
    auto &v = loaded();
    // Walks the load order backwards, so the newest module comes first. A first module of 16384
    // bytes named led prints "led 16384 0 - Live 0xbf000000".
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
        char line[160];
        snprintf(line, sizeof line, "%s %lu 0 - Live 0x%08lx\n", it->name.c_str(), it->size, it->address);
        out += line;
    }
    return out;
}

}  // namespace vk
