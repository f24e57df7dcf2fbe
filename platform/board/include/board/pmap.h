/* Reserved memory regions of the board, looked up by name. */
#ifndef BOARD_PMAP_H
#define BOARD_PMAP_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pmap {
    char name[16];
    unsigned int base; /* physical address */
    unsigned int size; /* bytes */
} pmap_t;

/* 1 with the region's base and size filled in, 0 when there is none. */
int pmap_get_info(const char *name, pmap_t *mem);
int tccxxx_get_pmap(const char *name, pmap_t *mem);

#ifdef __cplusplus
}
#endif

#endif
