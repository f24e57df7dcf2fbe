#include "kca_malloc.h"

#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Block layout on a 64-bit host: [pad][0xCAFEBABE][user area r][footer]. The
// header area is 16 bytes so the user area keeps malloc's alignment; the
// magic sits in the 4 bytes right before it; the footer is pointer-sized
// and may be unaligned (r is only a multiple of 4), so it is copied.
constexpr size_t kHeaderArea = 16;
constexpr size_t kFooter = sizeof(uintptr_t);

struct Record {
    Record *next, *prev;
    unsigned long seq;
    size_t size;  // rounded size
    unsigned char *user;
    char *file;   // private copy of the caller's file name
    int line;
};

Record g_head = {&g_head, &g_head, 0, 0, nullptr, nullptr, 0};
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// Statistics, updated outside the list lock.
std::atomic<unsigned long> g_alloc_tried, g_alloc_ok, g_free_tried, g_free_ok, g_errors;

uintptr_t header_address(const unsigned char *user) { return reinterpret_cast<uintptr_t>(user) - 4; }

uintptr_t read_footer(const Record *r) {
    uintptr_t v;
    memcpy(&v, r->user + r->size, sizeof v);
    return v;
}

// Ends the process the way a failed assert() does, in every build.
[[noreturn]] void out_of_memory(const char *expr, int line) {
    fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n", program_invocation_short_name, "kca_malloc", line,
            "kca_malloc_alloc", expr);
    abort();
}

}  // namespace

void *kca_malloc_alloc(size_t size, const char *file, int line) {
    // A size that would overflow the rounding or the block is refused as if
    // memory were exhausted.
    size_t r = (size + 3) & ~static_cast<size_t>(3);
    bool overflow = size > SIZE_MAX - 3 - kHeaderArea - kFooter;
    unsigned char *block = overflow ? nullptr : static_cast<unsigned char *>(malloc(kHeaderArea + r + kFooter));
    if (!block) {
        printf("[%s:%d]memory allocation is fail : %zu\n", file, line, overflow ? size : r + 8);
        fflush(stdout);
        out_of_memory("ptr != ((void *)0)", __LINE__);
    }
    auto *item = static_cast<Record *>(malloc(sizeof(Record)));
    if (!item) {
        printf("[%s:%d]memory allocation is fail\n", file, line);
        fflush(stdout);
        out_of_memory("item != ((void *)0)", __LINE__);
    }
    item->file = strdup(file ? file : "");
    if (!item->file) {
        printf("[%s:%d]memory allocation is fail\n", file, line);
        fflush(stdout);
        out_of_memory("item->file != ((void *)0)", __LINE__);
    }
    item->seq = g_alloc_ok++;
    item->size = r;
    item->user = block + kHeaderArea;
    item->line = line;
    g_alloc_tried++;

    uint32_t magic = KCA_MALLOC_MAGIC;
    memcpy(item->user - 4, &magic, 4);
    uintptr_t hdr = header_address(item->user);
    memcpy(item->user + r, &hdr, sizeof hdr);

    pthread_mutex_lock(&g_lock);
    item->next = &g_head;
    item->prev = g_head.prev;
    g_head.prev->next = item;
    g_head.prev = item;
    pthread_mutex_unlock(&g_lock);

    memset(item->user, 0, r);
    return item->user;
}

void kca_malloc_free(void *ptr, const char *file, int line) {
    g_free_tried++;
    auto *user = static_cast<unsigned char *>(ptr);

    pthread_mutex_lock(&g_lock);
    // Find the block by its address first: nothing is read from memory that
    // is not a live block of ours (a double free or a foreign pointer would
    // otherwise read freed or unmapped memory).
    Record *found = nullptr;
    if (user)
        for (Record *r = g_head.next; r != &g_head; r = r->next)
            if (r->user == user) {
                found = r;
                break;
            }
    if (found) {
        uint32_t magic;
        memcpy(&magic, user - 4, 4);
        if (magic != KCA_MALLOC_MAGIC) {
            // Something wrote below the user area: not a block we can trust.
            printf("Error. Invalid malloc header value = %x\n", magic);
            found = nullptr;
        }
    }
    if (!found) {
        pthread_mutex_unlock(&g_lock);
        printf("FREE -> [%s:%d] %p is not valid pointer : (SIGSEG)\n", file, line, ptr);
        g_errors++;
        return;
    }
    found->prev->next = found->next;
    found->next->prev = found->prev;
    pthread_mutex_unlock(&g_lock);

    uintptr_t footer = read_footer(found);
    if (footer != header_address(user)) {
        printf("ERROR. Not equal with allocated pointer and footer pointer value.\n");
        printf("(unsigned int)(ptr-sizeof(header)) =%lx, *(unsigned int *)((unsigned char *)ptr + item->size )=%lx\n",
               static_cast<unsigned long>(header_address(user)), static_cast<unsigned long>(footer));
        printf("FREE -> [%s:%d] %p(%5zu) is overflow.\n", found->file, found->line, ptr, found->size);
        g_errors++;
    }
    free(found->file);
    free(user - kHeaderArea);
    free(found);
    g_free_ok++;
}

kca_malloc_stats kca_malloc_get_stats() {
    kca_malloc_stats s{g_alloc_tried.load(), g_alloc_ok.load(), g_free_tried.load(), g_free_ok.load(), g_errors.load(), 0};
    pthread_mutex_lock(&g_lock);
    for (Record *r = g_head.next; r != &g_head; r = r->next) s.live_blocks++;
    pthread_mutex_unlock(&g_lock);
    return s;
}
