// Desktop notifications through libnotify, on a thread of their own.

#include <libnotify/notify.h>

#include "shell/gtk_internal.h"

namespace gtk_shell {

Notifier::Notifier(const std::string& app_name) {
    notify_init(app_name.c_str());
    thread_ = std::thread([this] { loop(); });
}

Notifier::~Notifier() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Notifier::show(std::string title, std::string body) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::move(title), std::move(body));
    }
    wake_.notify_one();
}

void Notifier::loop() {
    // libnotify's D-Bus proxy delivers its signals to the context that was current when it was
    // made: give it this thread's own, so nothing of it runs on the GTK thread.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    while (true) {
        std::pair<std::string, std::string> next;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) break;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        NotifyNotification* notification =
            notify_notification_new(next.first.c_str(), next.second.c_str(), nullptr);
        GError* error = nullptr;
        if (!notify_notification_show(notification, &error)) g_clear_error(&error);
        g_object_unref(notification);
        while (g_main_context_iteration(context, FALSE)) {
        }
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

}  // namespace gtk_shell
