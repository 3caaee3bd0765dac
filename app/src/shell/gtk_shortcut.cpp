// The global shortcut on X11: a key grab on the root window, read through a GDK event filter.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <cctype>

#include "shell/gtk_internal.h"

namespace gtk_shell {
namespace {

/// The X modifier mask that NumLock sets, looked up in the modifier map (0 when none).
unsigned num_lock_mask(Display* display) {
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    if (num_lock == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    unsigned mask = 0;
    for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) {
                mask = 1u << modifier;
                break;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

std::string key_name(const Shortcut& shortcut) {
    if (shortcut.key.size() == 1) {
        return std::string(
            1, static_cast<char>(std::tolower(static_cast<unsigned char>(shortcut.key[0]))));
    }
    return shortcut.key;  // "F1" .. "F24"
}

unsigned x_modifiers(const Shortcut& shortcut) {
    unsigned mask = 0;
    if (shortcut.modifiers & Shortcut::Control) mask |= ControlMask;
    if (shortcut.modifiers & Shortcut::Shift) mask |= ShiftMask;
    if (shortcut.modifiers & Shortcut::Alt) mask |= Mod1Mask;
    if (shortcut.modifiers & Shortcut::Super) mask |= Mod4Mask;
    return mask;
}

}  // namespace

bool shortcut_keyval(const Shortcut& shortcut, guint& keyval, GdkModifierType& modifiers) {
    keyval = gdk_keyval_from_name(key_name(shortcut).c_str());
    if (keyval == GDK_KEY_VoidSymbol) return false;
    unsigned mask = 0;
    if (shortcut.modifiers & Shortcut::Control) mask |= GDK_CONTROL_MASK;
    if (shortcut.modifiers & Shortcut::Shift) mask |= GDK_SHIFT_MASK;
    if (shortcut.modifiers & Shortcut::Alt) mask |= GDK_MOD1_MASK;
    if (shortcut.modifiers & Shortcut::Super) mask |= GDK_SUPER_MASK;
    modifiers = static_cast<GdkModifierType>(mask);
    return true;
}

ShortcutGrabber::ShortcutGrabber(std::vector<Shortcut> shortcuts, Callback callback)
    : shortcuts_(std::move(shortcuts)), callback_(std::move(callback)) {}

ShortcutGrabber::~ShortcutGrabber() {
    if (filtering_) gdk_window_remove_filter(nullptr, &ShortcutGrabber::filter, this);
}

std::expected<void, ShellError> ShortcutGrabber::grab() {
    GdkDisplay* gdk_display = gdk_display_get_default();
    if (gdk_display == nullptr || !GDK_IS_X11_DISPLAY(gdk_display)) {
        return std::unexpected(ShellError("global shortcuts need an X11 display"));
    }
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
    const Window root = DefaultRootWindow(display);
    const unsigned num_lock = num_lock_mask(display);
    ignored_modifiers_ = LockMask | num_lock;
    const unsigned extras[] = {0, LockMask, num_lock, LockMask | num_lock};

    for (const auto& shortcut : shortcuts_) {
        const KeySym keysym = XStringToKeysym(key_name(shortcut).c_str());
        const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
        if (keycode == 0) {
            return std::unexpected(ShellError("failed to register shortcut " + shortcut.text +
                                              ": the key is not on this keyboard"));
        }
        const unsigned modifiers = x_modifiers(shortcut);
        gdk_x11_display_error_trap_push(gdk_display);
        for (const unsigned extra : extras) {
            if (extra == num_lock && num_lock == 0 && extra != 0) continue;
            XGrabKey(display, keycode, modifiers | extra, root, False, GrabModeAsync,
                     GrabModeAsync);
        }
        const int error = gdk_x11_display_error_trap_pop(gdk_display);
        if (error != 0) {
            return std::unexpected(ShellError(
                "failed to register shortcut " + shortcut.text +
                ": the X server refused the key grab (another program holds it, X error " +
                std::to_string(error) + ")"));
        }
        grabs_.push_back(Grab{shortcut, keycode, modifiers});
    }
    if (!grabs_.empty() && !filtering_) {
        gdk_window_add_filter(nullptr, &ShortcutGrabber::filter, this);
        filtering_ = true;
    }
    return {};
}

GdkFilterReturn ShortcutGrabber::filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<ShortcutGrabber*>(data);
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const unsigned relevant = event->xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask) &
                              ~self->ignored_modifiers_;
    for (const auto& grab : self->grabs_) {
        if (event->xkey.keycode == grab.keycode && relevant == grab.modifiers) {
            self->callback_(grab.shortcut, event->type == KeyPress ? ShortcutState::Pressed
                                                                   : ShortcutState::Released);
            return GDK_FILTER_REMOVE;
        }
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace gtk_shell
