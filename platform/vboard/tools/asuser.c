/* Loaded into the board's tcpdump only: the process's ids read as an
 * ordinary user's, so the program keeps the ids it has. */
#include <sys/types.h>

uid_t getuid(void) { return 65534; }
uid_t geteuid(void) { return 65534; }
