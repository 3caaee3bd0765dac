// Presses keys together and lets them go through KWin's fake-input protocol, as the desktop
// check's keyboard: fake_input KEYCODE... (Linux input key codes, as 29 for the left Ctrl).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

// Binds the compositor's fake-input global through the registry, authenticates, then sends a press
// for each argument in order and a release for each in reverse: 29 42 goes down as 29, 42 and
// comes up as 42, 29. The listener fills the shared pointer during main's first roundtrip, and
// main stops with an error if it is still null after that.
static struct org_kde_kwin_fake_input *fake;

static void global(void *data, struct wl_registry *registry, uint32_t name, const char *interface,
                   uint32_t version) {
    (void)data;
    // A client may not bind a higher version than the compositor advertises, so an older global is
    // passed over and the pointer stays null.
    if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
        fake = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
    }
}

static void global_remove(void *data, struct wl_registry *registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener listener = {global, global_remove};

int main(int argc, char **argv) {
    struct wl_display *display = wl_display_connect(NULL);
    if (display == NULL) {
        fprintf(stderr, "fake_input: no Wayland display\n");
        return 1;
    }
    struct wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, NULL);
    wl_display_roundtrip(display);
    if (fake == NULL) {
        fprintf(stderr, "fake_input: the compositor offers no fake input (version 4)\n");
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(fake, "nuvelta-check", "press the helper's shortcut");
    for (int i = 1; i < argc; ++i) {
        org_kde_kwin_fake_input_keyboard_key(fake, (uint32_t)atoi(argv[i]), 1);
        // The roundtrip sends the request and waits until the compositor has taken it, so the
        // pause runs between keys that have really arrived.
        wl_display_roundtrip(display);
        usleep(50000);
    }
    for (int i = argc - 1; i >= 1; --i) {
        org_kde_kwin_fake_input_keyboard_key(fake, (uint32_t)atoi(argv[i]), 0);
        wl_display_roundtrip(display);
        usleep(50000);
    }
    wl_display_disconnect(display);
    return 0;
}
