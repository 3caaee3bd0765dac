// The global shortcut on X11: a key grab on the root window, read through a GDK event filter.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <algorithm>

#include "shell/gtk_internal.h"
#include "text.h"

namespace gtk_shell {
namespace {

/// The X modifier mask that NumLock sets, looked up in the modifier map (0 when none).
unsigned num_lock_mask(Display* display) {
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    // Zero also fills the unused slots of the modifier map, so searching for it would match an
    // empty slot and name the wrong modifier.
    if (num_lock == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    unsigned mask = 0;
    // The map is one flat array of eight rows, max_keypermod keycodes each, and the row number is
    // the modifier's bit: a match in row 4 gives 1 << 4 = 16, which is Mod2Mask.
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

// A letter goes in lower case because "K" and "k" name different keysyms; Shift is carried by the
// modifiers alone.
std::string key_name(const Shortcut& shortcut) {
    if (shortcut.key.size() == 1) {
        return std::string(1, ascii_to_lower(shortcut.key[0]));
    }
    return shortcut.key;  // "F1" .. "F24"
}

// The filter compares against these same four bits, so a modifier added here must be added to its
// mask too. Control with Shift gives 4 | 1 = 5.
unsigned x_modifiers(const Shortcut& shortcut) {
    unsigned mask = 0;
    if (shortcut.modifiers & Shortcut::Control) mask |= ControlMask;
    if (shortcut.modifiers & Shortcut::Shift) mask |= ShiftMask;
    if (shortcut.modifiers & Shortcut::Alt) mask |= Mod1Mask;
    if (shortcut.modifiers & Shortcut::Super) mask |= Mod4Mask;
    return mask;
}

/// Whether a release is the first half of an auto-repeat: without detectable auto-repeat the
/// server sends a release and then at once a press of the same key with the same time.
bool is_repeat_release(Display* display, const XKeyEvent& release) {
    // XPeekEvent blocks on an empty queue, hence the count first. Peeking leaves the press queued,
    // and the filter then meets it as a repeat of a held key.
    if (XEventsQueued(display, QueuedAfterReading) == 0) return false;
    XEvent next;
    XPeekEvent(display, &next);
    return next.type == KeyPress && next.xkey.keycode == release.keycode &&
           next.xkey.time == release.time;
}

}  // namespace

// A key grab matches the modifier state exactly, so each combination of the locks needs a grab of
// its own. With NumLock on 16 the result is 0, 2, 16, 18; with no NumLock it is 0, 2.
std::vector<unsigned> lock_mask_variants(unsigned num_lock) {
    std::vector<unsigned> variants{0, LockMask};
    if (num_lock != 0 && num_lock != LockMask) {
        variants.push_back(num_lock);
        variants.push_back(LockMask | num_lock);
    }
    return variants;
}

// Control and Shift with K give "CTRL+SHIFT+k".
std::string xdg_trigger(const Shortcut& shortcut) {
    std::string trigger;
    if (shortcut.modifiers & Shortcut::Control) trigger += "CTRL+";
    if (shortcut.modifiers & Shortcut::Shift) trigger += "SHIFT+";
    if (shortcut.modifiers & Shortcut::Alt) trigger += "ALT+";
    if (shortcut.modifiers & Shortcut::Super) trigger += "LOGO+";
    return trigger + key_name(shortcut);
}

// On false, keyval holds GDK_KEY_VoidSymbol and modifiers is untouched; the menu item is then made
// without an accelerator.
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
    // The filter holds a bare pointer to this object, so it must not outlive it.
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
    const std::vector<unsigned> extras = lock_mask_variants(num_lock);
    // A held key then repeats as presses alone, each of which the filter knows for a repeat.
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(display, True, &detectable);
    detectable_repeat_ = detectable == True;
    // All or nothing: the variants the server granted before a refusal are let go again.
    const auto fail = [&](std::string cause) {
        // Ungrabbing covers every variant, granted or not; the trap keeps any X error from it away
        // from GDK's fatal handler.
        gdk_x11_display_error_trap_push(gdk_display);
        for (const Grab& grab : grabs_) {
            for (const unsigned extra : extras) {
                XUngrabKey(display, grab.keycode, grab.modifiers | extra, root);
            }
        }
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        grabs_.clear();
        return std::unexpected(ShellError(std::move(cause)));
    };

    for (const auto& shortcut : shortcuts_) {
        const KeySym keysym = XStringToKeysym(key_name(shortcut).c_str());
        const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
        // Keycode 0 is AnyKey to XGrabKey: let through, it would grab the whole keyboard.
        if (keycode == 0) return fail("the key is not on this keyboard");
        const unsigned modifiers = x_modifiers(shortcut);
        // Recorded before the grab is tried, so that fail also releases the variants of this
        // shortcut that were granted.
        grabs_.push_back(Grab{shortcut, keycode, modifiers});
        gdk_x11_display_error_trap_push(gdk_display);
        for (const unsigned extra : extras) {
            XGrabKey(display, keycode, modifiers | extra, root, False, GrabModeAsync,
                     GrabModeAsync);
        }
        // XGrabKey has no reply; popping the trap syncs with the server, so a refusal of any
        // variant shows up here.
        if (const int error = gdk_x11_display_error_trap_pop(gdk_display); error != 0) {
            return fail("the X server refused the key grab (another program holds it, X error " +
                        std::to_string(error) + ")");
        }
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
    const XKeyEvent& key = event->xkey;
    // One press and one release per physical press, whatever the auto-repeat sends between.
    auto held = std::ranges::find(self->held_, key.keycode, &HeldKey::keycode);
    if (event->type == KeyRelease) {
        if (held == self->held_.end()) return GDK_FILTER_CONTINUE;
        // The key stays in held_, so the press that follows is swallowed as a repeat and no
        // Released is reported.
        if (!self->detectable_repeat_ && is_repeat_release(key.display, key)) {
            return GDK_FILTER_REMOVE;
        }
        // Matched by key alone: the modifiers may already be up.
        const Shortcut shortcut = self->grabs_[held->grab].shortcut;
        // The entry goes before the callback runs, and erasing invalidates held, which is why the
        // shortcut was copied first.
        self->held_.erase(held);
        self->callback_(shortcut, ShortcutState::Released);
        return GDK_FILTER_REMOVE;
    }
    // With Control and NumLock down the state is 4 | 16 = 20; the mask leaves 4, which equals a
    // grab on Control alone.
    const unsigned relevant =
        key.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask) & ~self->ignored_modifiers_;
    for (std::size_t index = 0; index < self->grabs_.size(); ++index) {
        const Grab& grab = self->grabs_[index];
        // Equality, not a subset: Control+Shift+K does not fire a shortcut on Control+K.
        if (key.keycode != grab.keycode || relevant != grab.modifiers) continue;
        if (held != self->held_.end()) return GDK_FILTER_REMOVE;  // the key repeats
        // The index lets the release find its shortcut again, so grabs_ must keep its order while
        // a key is held.
        self->held_.push_back(HeldKey{key.keycode, index});
        self->callback_(grab.shortcut, ShortcutState::Pressed);
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace gtk_shell
