// The board's control device (the "default" card of the board's
// /etc/asound.conf): an ALSA external control plugin over the card's mixer
// values, so amixer (by numid or simple element) and the simple mixer of
// libasound see the codec's controls at the numids the programs use.
// ALSA numbers a plugin's elements by their place in the list (numid =
// offset + 1), so the list holds a spare control at every numid the codec
// table leaves free.
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "card.h"
#include "plugin_conf.h"

namespace {

// State of one open control handle. The ext struct that libasound works with sits inside it and
// points back through private_data, so the object must stay at one address until ctl_close deletes
// it. The mixer values are not kept here: reads and writes go through card to the shared state.
struct Ctl {
    snd_ctl_ext_t ext{};
    std::unique_ptr<sound::Card> card;
    int poll_fd = -1;
};

Ctl *of(snd_ctl_ext_t *e) { return static_cast<Ctl *>(e->private_data); }

// Pads to two digits, so numid 7 gives "Spare 07". elem_list and find_elem both build the name
// here, which lets a listed spare be found again.
std::string spare_name(int numid) {
    char b[32];
    snprintf(b, sizeof b, "Spare %02d", numid);
    return b;
}

// Spares count too, so this is the highest numid rather than the number of codec controls.
int elem_count(snd_ctl_ext_t *) { return sound::last_numid(); }

// Offset 0 is numid 1. The clear leaves index, device and subdevice at 0, so name and interface
// alone tell the elements apart.
int elem_list(snd_ctl_ext_t *, unsigned int offset, snd_ctl_elem_id_t *id) {
    int numid = int(offset) + 1;
    snd_ctl_elem_id_clear(id);
    if (const sound::Control *c = sound::control(numid)) {
        snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
        snd_ctl_elem_id_set_name(id, c->name);
    } else {
        // Spares stay out of the simple mixer (another interface).
        snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_CARD);
        snd_ctl_elem_id_set_name(id, spare_name(numid).c_str());
    }
    return 0;
}

// Turns an element id into the key that the other callbacks receive, which is the numid itself.
// The search goes by name from numid 1 up, so names must be unique: with a duplicate the lower
// numid wins.
snd_ctl_ext_key_t find_elem(snd_ctl_ext_t *, const snd_ctl_elem_id_t *id) {
    const char *name = snd_ctl_elem_id_get_name(id);
    // elem_list gives out index 0 only, so another index cannot name a listed element.
    if (snd_ctl_elem_id_get_index(id) != 0) return SND_CTL_EXT_KEY_NOT_FOUND;
    for (int numid = 1; numid <= sound::last_numid(); ++numid) {
        const sound::Control *c = sound::control(numid);
        std::string n = c ? c->name : spare_name(numid);
        if (n == name) return snd_ctl_ext_key_t(numid);
    }
    return SND_CTL_EXT_KEY_NOT_FOUND;
}

// Items are tested before the boolean flag, so a control with item names is enumerated whatever
// the flag says. A spare is a read-only integer.
int get_attribute(snd_ctl_ext_t *, snd_ctl_ext_key_t key, int *type, unsigned int *acc, unsigned int *count) {
    const sound::Control *c = sound::control(int(key));
    *type = c && c->items     ? SND_CTL_ELEM_TYPE_ENUMERATED
            : c && c->boolean ? SND_CTL_ELEM_TYPE_BOOLEAN
                              : SND_CTL_ELEM_TYPE_INTEGER;
    *acc = c ? SND_CTL_EXT_ACCESS_READWRITE : SND_CTL_EXT_ACCESS_READ;
    *count = 1;
    return 0;
}

// A spare gets the range 0 to 0.
int get_integer_info(snd_ctl_ext_t *, snd_ctl_ext_key_t key, long *imin, long *imax, long *istep) {
    const sound::Control *c = sound::control(int(key));
    *imin = c ? c->min : 0;
    *imax = c ? c->max : 0;
    *istep = 1;
    return 0;
}

int read_integer(snd_ctl_ext_t *e, snd_ctl_ext_key_t key, long *value) {
    *value = of(e)->card->get(int(key));
    return 0;
}

// Returns 1 when the value changed and 0 when it was already set, as ALSA expects of a write; the
// old value must therefore be read before the set. The range is checked on the long, before the
// cast to int could cut it.
int write_integer(snd_ctl_ext_t *e, snd_ctl_ext_key_t key, long *value) {
    const sound::Control *c = sound::control(int(key));
    if (!c) return -EPERM;
    if (*value < c->min || *value > c->max) return -EINVAL;
    int old = of(e)->card->get(int(key));
    of(e)->card->set(int(key), int(*value));
    return old != *value;
}

// Items are numbered from 0, so a max of 3 means 4 items.
int get_enumerated_info(snd_ctl_ext_t *, snd_ctl_ext_key_t key, unsigned int *items) {
    const sound::Control *c = sound::control(int(key));
    if (!c || !c->items) return -EINVAL;
    *items = unsigned(c->max + 1);
    return 0;
}

int get_enumerated_name(snd_ctl_ext_t *, snd_ctl_ext_key_t key, unsigned int item, char *name, size_t max) {
    const sound::Control *c = sound::control(int(key));
    if (!c || !c->items || item > unsigned(c->max)) return -EINVAL;
    snprintf(name, max, "%s", c->items[item]);
    return 0;
}

int read_enumerated(snd_ctl_ext_t *e, snd_ctl_ext_key_t key, unsigned int *items) {
    *items = unsigned(of(e)->card->get(int(key)));
    return 0;
}

// Shares the range check and the changed result of write_integer. An item past the last one ends
// in -EINVAL there.
int write_enumerated(snd_ctl_ext_t *e, snd_ctl_ext_key_t key, unsigned int *items) {
    long v = long(*items);
    return write_integer(e, key, &v);
}

void subscribe_events(snd_ctl_ext_t *, int) {}
// No event is ever queued. The eventfd starts at 0 and nothing here writes to it, so polling it
// does not report input; a change made by another process shows at the next read.
int read_event(snd_ctl_ext_t *, snd_ctl_elem_id_t *, unsigned int *) { return -EAGAIN; }

// Deleting the Ctl also frees the ext that e points to and releases the card, so e must not be
// used afterwards.
void ctl_close(snd_ctl_ext_t *e) {
    Ctl *c = of(e);
    if (c->poll_fd >= 0) close(c->poll_fd);
    delete c;
}

// Has static storage because each handle's ext keeps a pointer to it. The value-initialised struct
// leaves callbacks not set here null.
const snd_ctl_ext_callback_t kCallbacks = [] {
    snd_ctl_ext_callback_t c{};
    c.close = ctl_close;
    c.elem_count = elem_count;
    c.elem_list = elem_list;
    c.find_elem = find_elem;
    c.get_attribute = get_attribute;
    c.get_integer_info = get_integer_info;
    c.read_integer = read_integer;
    c.write_integer = write_integer;
    c.get_enumerated_info = get_enumerated_info;
    c.get_enumerated_name = get_enumerated_name;
    c.read_enumerated = read_enumerated;
    c.write_enumerated = write_enumerated;
    c.subscribe_events = subscribe_events;
    c.read_event = read_event;
    return c;
}();

}  // namespace

extern "C" {

// Opens the card before allocating the Ctl, so the early returns have nothing to free.
SND_CTL_PLUGIN_DEFINE_FUNC(vboard) {
    (void)root;
    sound::Paths paths;
    if (!sound::read_plugin_conf(conf, &paths)) return -EINVAL;
    auto card = sound::Card::open(paths);
    if (!card) return -ENODEV;
    auto *c = new Ctl;
    c->card = std::move(card);
    c->poll_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    c->ext.version = SND_CTL_EXT_VERSION;
    c->ext.card_idx = 0;
    snprintf(c->ext.id, sizeof c->ext.id, "board");
    snprintf(c->ext.driver, sizeof c->ext.driver, "vboard");
    snprintf(c->ext.name, sizeof c->ext.name, "Board codec");
    snprintf(c->ext.longname, sizeof c->ext.longname, "The board's audio codec");
    snprintf(c->ext.mixername, sizeof c->ext.mixername, "Board codec");
    c->ext.poll_fd = c->poll_fd;
    c->ext.callback = &kCallbacks;
    c->ext.private_data = c;
    // The callbacks and private_data must be in place by now, since libasound reaches the card
    // only through them.
    int err = snd_ctl_ext_create(&c->ext, name, mode);
    if (err < 0) {
        // With no handle created, libasound will not call the close callback, so the descriptor
        // and the Ctl are released here.
        ctl_close(&c->ext);
        return err;
    }
    *handlep = c->ext.handle;
    return 0;
}

SND_CTL_PLUGIN_SYMBOL(vboard);

}  // extern "C"
