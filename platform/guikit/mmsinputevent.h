// An input event as the windows' before-input hooks see it. Pointer
// positions are relative to the window the event is handed to (the screen
// for the input manager's own hook).
#pragma once

#include <cstdint>

enum MMSINPUTEVENTTYPE {
    MMSINPUTEVENTTYPE_NONE = 0,
    MMSINPUTEVENTTYPE_KEYPRESS = 1,
    MMSINPUTEVENTTYPE_KEYRELEASE = 2,
    MMSINPUTEVENTTYPE_BUTTONPRESS = 3,    // touch down
    MMSINPUTEVENTTYPE_BUTTONRELEASE = 4,  // touch up
    MMSINPUTEVENTTYPE_AXISMOTION = 5,     // moved while touching
};

struct MMSInputEvent {
    MMSINPUTEVENTTYPE type = MMSINPUTEVENTTYPE_NONE;
    int key = 0;  // key code of the input device (KEY_* of the event ABI)
    int16_t posx = 0;
    int16_t posy = 0;

    bool isPointer() const {
        return type == MMSINPUTEVENTTYPE_BUTTONPRESS || type == MMSINPUTEVENTTYPE_BUTTONRELEASE ||
               type == MMSINPUTEVENTTYPE_AXISMOTION;
    }
};
