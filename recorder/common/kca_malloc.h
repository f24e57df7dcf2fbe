// The recorder's leak-checking allocator. Every block carries 0xCAFEBABE in
// the word right before the user area and, behind it, a footer holding the
// header's address; every live block has a record in one list so that frees
// of unknown addresses and overwritten footers are reported instead of
// corrupting the heap.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t KCA_MALLOC_MAGIC = 0xCAFEBABEu;

// Returns a zero-filled user area of at least `size` bytes (rounded up to a
// multiple of 4), 16-byte aligned. Never returns null: exhausted memory ends
// the process with an assertion failure.
void *kca_malloc_alloc(size_t size, const char *file, int line);
// Releases a block of kca_malloc_alloc. Unknown addresses (double frees,
// foreign pointers, null) are reported and left alone.
void kca_malloc_free(void *ptr, const char *file, int line);

struct kca_malloc_stats {
    unsigned long alloc_tried, alloc_ok, free_tried, free_ok, errors;
    unsigned long live_blocks;
};
kca_malloc_stats kca_malloc_get_stats();

#define kca_malloc(size) kca_malloc_alloc((size), __FILE__, __LINE__)
#define kca_free(ptr) kca_malloc_free((ptr), __FILE__, __LINE__)
