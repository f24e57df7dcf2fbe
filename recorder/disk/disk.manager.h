// The card's areas and the disk manager thread.
// (Not built yet: each call logs that, or only does what other modules need of it.)
#pragma once

#include <cstdint>

void disk_recover_folder(int kind);
int init_disk_manager();
int disk_is_readonly();
int disk_manager_close();
