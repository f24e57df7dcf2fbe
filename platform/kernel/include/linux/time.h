/* Part of the virtual board's kernel services. C++ code of the host that
 * reaches this name through a system header gets the system's own. */
#ifdef __cplusplus
#include_next <linux/time.h>
#else
#include <linux/vkernel.h>
#endif
