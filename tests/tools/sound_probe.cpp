// sound_probe: camui's sound player on the board, driven line by line from
// standard input; each line's result goes to standard output:
//   play PATH    -> "play PATH 1|0"   (playFile: dropped while one waits)
//   queue PATH   -> "queue PATH 1|0"  (queueFile)
//   level N      -> "level N"         (the user's level: mixer and player)
//   mute         -> "mute"
//   idle         -> "idle"            (no player has run for 300 ms)
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "core/AudioPlayCtrl.h"
#include "core/SysFunc.h"

namespace {

// A child of this process is running (an aplay the worker waits for).
bool childRunning() {
    DIR *d = opendir("/proc");
    if (!d) return false;
    bool found = false;
    const std::string me = std::to_string(getpid());
    while (dirent *e = readdir(d)) {
        std::string stat = std::string("/proc/") + e->d_name + "/stat";
        FILE *f = fopen(stat.c_str(), "r");
        if (!f) continue;
        char buf[512];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        // pid (comm) state ppid: the comm may hold blanks, so from the last ')'.
        const char *p = strrchr(buf, ')');
        int ppid = 0;
        char state;
        if (p && sscanf(p + 1, " %c %d", &state, &ppid) == 2 && std::to_string(ppid) == me) found = true;
    }
    closedir(d);
    return found;
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    AudioPlayCtrl *player = AudioPlayCtrl::getInstance();
    player->start();
    while (!player->isRunning()) usleep(1000);
    for (std::string line; std::getline(std::cin, line);) {
        std::string word = line.substr(0, line.find(' '));
        std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
        if (word == "play") {
            printf("play %s %d\n", rest.c_str(), player->playFile(rest.c_str()) ? 1 : 0);
        } else if (word == "queue") {
            printf("queue %s %d\n", rest.c_str(), player->queueFile(rest.c_str()) ? 1 : 0);
        } else if (word == "level") {
            int level = atoi(rest.c_str());
            setSpeakerVolume(level);
            player->setVolumeLevel(level);
            printf("level %d\n", level);
        } else if (word == "mute") {
            player->mute();
            printf("mute\n");
        } else if (word == "idle") {
            auto quietSince = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(300)) {
                if (childRunning()) quietSince = std::chrono::steady_clock::now();
                usleep(10000);
            }
            printf("idle\n");
        } else {
            printf("unknown %s\n", line.c_str());
        }
    }
    return 0;
}
