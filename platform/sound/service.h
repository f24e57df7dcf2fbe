// The sound card's side of the board daemon and of `vboard create`.
#pragma once

#include <memory>
#include <string>

#include "board_services.h"
#include "card.h"

namespace sound {

// The board's /etc/asound.conf: PCM "tcc" (so "plug:tcc" works) and the
// default control device on the card's plugins in `plugin_dir`; `paths`
// moves the card's files (tests on the host).
std::string asound_conf(const std::string &plugin_dir, const Paths *paths = nullptr);

// The daemon's service: `sound`, `sound fault ...`, `mixer`, `mic ...`. Its
// start is the card's boot (mixer cleared, microphone off, no faults).
std::unique_ptr<board::Service> make_service(const Paths &paths = Paths{});

// Checks and stores a microphone file (16-bit PCM mono 22050 Hz WAV read
// from `fd`) as the board's source; false with the reason.
bool set_mic_file(Card *card, int fd, const std::string &name, std::string *why);

}  // namespace sound
