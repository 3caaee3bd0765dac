/*
 * Keeps a window shell's menu items, tray, windows, plug-ins and notifications in one in-memory
 * model, so tests can drive events and read back the results. Building a shell applies the builder
 * and stores its hooks; the setup hook waits for a separate call. The handles given out for menu
 * items, the tray and windows share ownership of the model with the shell and change it under one
 * mutex. Event methods release that mutex before calling a handler, since handlers may call back
 * into the shell. Text, check mark and tooltip changes count as tray writes, which can be made to
 * fail.
 */
#include "fake_shell.h"

#include <algorithm>
#include <map>

// State shared by the shell and its handles through a shared pointer, so a handle that outlives
// the shell still has a valid model. `mutex` guards every field; it and `notified` are mutable so
// that const readers can lock and wait.
struct FakeShell::Model {
    mutable std::mutex mutex;
    mutable std::condition_variable notified;

    std::vector<Entry> items;  // in creation order
    std::optional<Tray> tray;
    // Only ids are kept, so a later change to an item shows up when the tray is next read.
    std::vector<std::string> tray_menu;  // ids of the tray's entries
    struct WindowState {
        bool visible = false;
        std::size_t hides = 0;
    };
    // The transparent comparator allows lookup by string view without building a string.
    std::map<std::string, WindowState, std::less<>> windows;
    std::vector<Notification> notifications;
    std::vector<Shortcut> shortcuts;
    std::vector<std::string> plugins;
    bool accessory = false;
    std::optional<int> exit_code;
    std::size_t writes = 0;
    // An index on the same scale as `writes`, not a number of writes still to come; empty means
    // that no write fails.
    std::optional<std::size_t> fail_from;
    std::size_t next_generated_id = 0;

    // The caller must hold `mutex`, and must not keep the pointer past the lock, because adding an
    // item can move the vector's storage.
    Entry* find(std::string_view id) {
        auto found = std::ranges::find(items, id, &Entry::id);
        return found == items.end() ? nullptr : &*found;
    }
    /// Counts one tray write; false when it is to fail.
    bool admit_write() {
        // Failed writes are counted too. With `writes` at 3 and `fail_from` at 4, the next write
        // has index 3 and passes; the one after has index 4 and fails, as do those that follow.
        const std::size_t index = writes++;
        return !(fail_from && index >= *fail_from);
    }
};

namespace {

ShellError injected_failure() { return ShellError("tray write failed (injected)"); }

class FakeMenuItem final : public MenuItem {
  public:
    FakeMenuItem(std::shared_ptr<FakeShell::Model> model, std::string id)
        : model_(std::move(model)), id_(std::move(id)) {}
    const std::string& id() const override { return id_; }

    std::expected<void, ShellError> set_text(std::string text) override {
        std::lock_guard lock(model_->mutex);
        if (!model_->admit_write()) return std::unexpected(injected_failure());
        // The lookup cannot come back null: an item is stored before its handle is made, and items
        // are never removed.
        model_->find(id_)->text = std::move(text);
        return {};
    }

    std::expected<void, ShellError> set_checked(bool checked) override {
        std::lock_guard lock(model_->mutex);
        auto* entry = model_->find(id_);
        // The kind is checked before the write is admitted, so a call refused here does not use up
        // a tray write.
        if (entry->kind != MenuItemKind::Check) {
            return std::unexpected(ShellError("menu item " + id_ + " is not a check item"));
        }
        if (!model_->admit_write()) return std::unexpected(injected_failure());
        entry->checked = checked;
        return {};
    }

  private:
    std::shared_ptr<FakeShell::Model> model_;
    std::string id_;
};

class FakeTrayIcon final : public TrayIcon {
  public:
    FakeTrayIcon(std::shared_ptr<FakeShell::Model> model, std::string id)
        : model_(std::move(model)), id_(std::move(id)) {}
    const std::string& id() const override { return id_; }

    std::expected<void, ShellError> set_tooltip(std::string tooltip) override {
        std::lock_guard lock(model_->mutex);
        if (!model_->admit_write()) return std::unexpected(injected_failure());
        // The tray is present whenever this handle exists, because it is set before the handle is
        // made and never cleared.
        model_->tray->tooltip = std::move(tooltip);
        return {};
    }

  private:
    std::shared_ptr<FakeShell::Model> model_;
    std::string id_;
};

class FakeWindow final : public ShellWindow {
  public:
    FakeWindow(std::shared_ptr<FakeShell::Model> model, std::string label)
        : model_(std::move(model)), label_(std::move(label)) {}
    const std::string& label() const override { return label_; }
    std::expected<void, ShellError> hide() override {
        std::lock_guard lock(model_->mutex);
        auto& window = model_->windows.find(label_)->second;
        window.visible = false;
        // Counts calls, so hiding a window that is already hidden still adds one.
        ++window.hides;
        return {};
    }

  private:
    std::shared_ptr<FakeShell::Model> model_;
    std::string label_;
};

}  // namespace

FakeShell::FakeShell(ShellConfig config, std::shared_ptr<AsyncRuntime> runtime,
                     FakeShellOptions options)
    : WindowShell(std::move(config), std::move(runtime)),
      options_(std::move(options)),
      model_(std::make_shared<Model>()) {}

// The runtime is stopped here, not left to the base class, because the handlers and the model
// pointer are destroyed before the base destructor runs.
FakeShell::~FakeShell() { stop_runtime(); }

std::expected<std::unique_ptr<FakeShell>, ShellError> FakeShell::build(
    ShellConfig config, ShellBuilder builder, std::shared_ptr<AsyncRuntime> runtime,
    FakeShellOptions options) {
    // The constructor is private, so `std::make_unique` could not call it.
    std::unique_ptr<FakeShell> shell(
        new FakeShell(std::move(config), std::move(runtime), std::move(options)));
    // On failure the half-built shell is destroyed on return and the caller gets only the error.
    if (auto applied = shell->apply(builder); !applied) return std::unexpected(applied.error());
    shell->setup_ = std::move(builder.setup);
    shell->on_menu_event_ = std::move(builder.on_menu_event);
    shell->on_window_event_ = std::move(builder.on_window_event);
    for (const auto& window : shell->config().windows) {
        // Windows start with their configured visibility and no hides. If two windows share a
        // label, the later one replaces the earlier.
        shell->model_->windows[window.label] = Model::WindowState{window.visible, 0};
    }
    return shell;
}

std::expected<void, ShellError> FakeShell::register_platform_plugin(ShellPlugin& plugin) {
    std::lock_guard lock(model_->mutex);
    if (std::holds_alternative<NotificationPlugin>(plugin)) {
        model_->plugins.push_back("notification");
    } else if (std::holds_alternative<ChildProcessShellPlugin>(plugin)) {
        model_->plugins.push_back("child-process-shell");
    } else if (auto* shortcuts = std::get_if<GlobalShortcutPlugin>(&plugin)) {
        // The refusal comes before anything is recorded, so a refused plug-in appears neither
        // among the registered plug-ins nor among the grabbed shortcuts, and its handler is not
        // kept.
        if (options_.refuse_shortcut) {
            return std::unexpected(ShellError("the shortcut is held by another program"));
        }
        model_->plugins.push_back("global-shortcut");
        model_->shortcuts = shortcuts->shortcuts;
        on_shortcut_ = shortcuts->handler;
    }
    return {};
}

std::expected<XdgAutostart, ShellError> FakeShell::make_autostart(const AutostartPlugin& plugin) {
    std::lock_guard lock(model_->mutex);
    model_->plugins.push_back("autostart");
    return XdgAutostart(options_.autostart_entry, config().product_name, options_.executable,
                        plugin.arguments);
}

std::expected<void, ShellError> FakeShell::run_setup() {
    if (!setup_) return {};
    auto result = setup_(*this);
    // `setup_done` is reached only when the hook succeeds; a failed hook's error goes straight
    // back to the caller.
    if (result) setup_done();
    return result;
}

void FakeShell::shortcut_failure(ShortcutFailure failure) {
    report_shortcut_failure(std::move(failure));
}

void FakeShell::tray_not_shown() { report_tray_not_shown(); }

bool FakeShell::choose(std::string_view id) {
    {
        // The lock covers only the check. The mutex is not recursive, so a menu handler that
        // changed an item or asked for the tray would deadlock if it were still held.
        std::lock_guard lock(model_->mutex);
        const auto* entry = model_->find(id);
        if (entry == nullptr || !entry->enabled || entry->kind == MenuItemKind::Separator) {
            return false;
        }
    }
    if (on_menu_event_) on_menu_event_(*this, MenuEvent{std::string(id)});
    return true;
}

void FakeShell::shortcut_event(ShortcutState state) {
    Shortcut shortcut;
    {
        std::lock_guard lock(model_->mutex);
        if (model_->shortcuts.empty() || !on_shortcut_) return;
        // Copied under the lock, so the handler can be given the shortcut after the lock is
        // released.
        shortcut = model_->shortcuts.front();
    }
    on_shortcut_(*this, shortcut, state);
}

bool FakeShell::request_close(std::string_view label) {
    auto window = get_window(label);
    if (!window) return false;
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    // The handler gets the event by reference and can set `close_prevented`. The window then stays
    // in the model and the result is false; without a handler the close goes ahead.
    if (on_window_event_) on_window_event_(*window, event);
    if (event.close_prevented) return false;
    std::lock_guard lock(model_->mutex);
    model_->windows.erase(model_->windows.find(label));
    return true;
}

std::optional<FakeShell::Tray> FakeShell::tray() const {
    std::lock_guard lock(model_->mutex);
    if (!model_->tray) return std::nullopt;
    Tray tray = *model_->tray;
    // The stored tray has an empty menu. It is filled in on this copy from the current items, so
    // the result is a snapshot that later writes do not alter.
    for (const auto& id : model_->tray_menu) tray.menu.push_back(*model_->find(id));
    return tray;
}

std::optional<FakeShell::Entry> FakeShell::entry(std::string_view id) const {
    std::lock_guard lock(model_->mutex);
    const auto* entry = model_->find(id);
    if (entry == nullptr) return std::nullopt;
    return *entry;
}

FakeShell::Entry FakeShell::entry_at(std::size_t index) const {
    std::lock_guard lock(model_->mutex);
    // `at` throws `std::out_of_range` for a position past the end of the menu, so a wrong index
    // fails the test clearly.
    return *model_->find(model_->tray_menu.at(index));
}

bool FakeShell::accessory() const {
    std::lock_guard lock(model_->mutex);
    return model_->accessory;
}

bool FakeShell::window_visible(std::string_view label) const {
    std::lock_guard lock(model_->mutex);
    auto found = model_->windows.find(label);
    // An unknown label, or a window already closed, counts as not visible.
    return found != model_->windows.end() && found->second.visible;
}

std::size_t FakeShell::window_hide_count(std::string_view label) const {
    std::lock_guard lock(model_->mutex);
    auto found = model_->windows.find(label);
    return found == model_->windows.end() ? 0 : found->second.hides;
}

std::vector<Shortcut> FakeShell::grabbed_shortcuts() const {
    std::lock_guard lock(model_->mutex);
    return model_->shortcuts;
}

std::vector<std::string> FakeShell::registered_plugins() const {
    std::lock_guard lock(model_->mutex);
    return model_->plugins;
}

std::optional<int> FakeShell::exit_code() const {
    std::lock_guard lock(model_->mutex);
    return model_->exit_code;
}

std::vector<FakeShell::Notification> FakeShell::notifications() const {
    std::lock_guard lock(model_->mutex);
    return model_->notifications;
}

std::vector<FakeShell::Notification> FakeShell::wait_for_notifications(
    std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(model_->mutex);
    // The predicate is checked before the first wait, so notifications shown earlier count as
    // well. On a timeout the list returned below may hold fewer than `count`.
    model_->notified.wait_for(lock, timeout, [&] { return model_->notifications.size() >= count; });
    return model_->notifications;
}

void FakeShell::fail_tray_writes_from(std::size_t n) {
    std::lock_guard lock(model_->mutex);
    // Turns the relative count into an absolute index: after 5 writes, `n` = 2 gives 7, so the
    // writes with index 5 and 6 succeed and the one with index 7 fails.
    model_->fail_from = model_->writes + n;
}

void FakeShell::heal_tray_writes() {
    std::lock_guard lock(model_->mutex);
    model_->fail_from.reset();
}

std::size_t FakeShell::tray_writes() const {
    std::lock_guard lock(model_->mutex);
    return model_->writes;
}

void FakeShell::set_accessory_policy() {
    std::lock_guard lock(model_->mutex);
    model_->accessory = true;
}

std::shared_ptr<ShellWindow> FakeShell::get_window(std::string_view label) {
    std::lock_guard lock(model_->mutex);
    auto found = model_->windows.find(label);
    if (found == model_->windows.end()) return nullptr;
    return std::make_shared<FakeWindow>(model_, found->first);
}

std::expected<std::shared_ptr<MenuItem>, ShellError> FakeShell::create_menu_item(
    MenuItemSpec spec) {
    std::lock_guard lock(model_->mutex);
    // The argument of `value_or` is evaluated even when the spec has an id, so each call advances
    // the counter. If the first item brings its own id, a second without one becomes
    // "fake-item-1".
    std::string id = spec.id.value_or("fake-item-" + std::to_string(model_->next_generated_id++));
    if (model_->find(id) != nullptr) {
        return std::unexpected(ShellError("menu item id " + id + " is already used"));
    }
    // The id is copied here because the handle below takes it. A checked flag is kept only for
    // check items, and creating an item does not count as a tray write.
    model_->items.push_back(Entry{id, spec.kind, std::move(spec.text), spec.enabled,
                                  spec.kind == MenuItemKind::Check && spec.checked,
                                  std::move(spec.accelerator)});
    return std::make_shared<FakeMenuItem>(model_, std::move(id));
}

std::expected<std::shared_ptr<TrayIcon>, ShellError> FakeShell::create_tray(TraySpec spec) {
    std::lock_guard lock(model_->mutex);
    if (model_->tray) return std::unexpected(ShellError("tray " + spec.id + " already exists"));
    model_->tray_menu.clear();
    // An item's id is fixed and read without locking, so asking for it while holding the mutex
    // cannot deadlock.
    for (const auto& item : spec.menu) model_->tray_menu.push_back(item->id());
    // `spec.id` is copied, not moved, because the handle still needs it.
    model_->tray = Tray{spec.id,
                        std::move(spec.icon),
                        spec.icon_as_template,
                        std::move(spec.tooltip),
                        spec.menu_on_left_click,
                        {}};
    return std::make_shared<FakeTrayIcon>(model_, std::move(spec.id));
}

void FakeShell::notify(std::string title, std::string body) {
    {
        std::lock_guard lock(model_->mutex);
        model_->notifications.push_back(Notification{std::move(title), std::move(body)});
    }
    // Waiters are woken after the lock is released, so they can take it at once.
    model_->notified.notify_all();
}

void FakeShell::exit(int code) {
    std::lock_guard lock(model_->mutex);
    // The first exit code wins; later calls leave it unchanged.
    if (!model_->exit_code) model_->exit_code = code;
}
