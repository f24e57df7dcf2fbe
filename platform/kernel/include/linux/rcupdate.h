/* Part of the virtual board's kernel services. */
#include <linux/vkernel.h>
