#pragma once

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

/// The program's async run time: worker threads that each run their own io_context (a connection
/// or task stays on the thread it was given, so its operations never hop between threads), and a
/// blocking pool for work that waits on files, SQLite or child processes.
class AsyncRuntime {
  public:
    static constexpr std::size_t kDefaultBlockingThreads = 16;

    explicit AsyncRuntime(std::size_t worker_threads = default_worker_threads(),
                          std::size_t blocking_threads = kDefaultBlockingThreads);
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    /// The worker contexts, handed out round-robin.
    boost::asio::io_context& next_context();
    boost::asio::io_context::executor_type executor() { return next_context().get_executor(); }
    boost::asio::thread_pool& blocking_pool() { return blocking_pool_; }
    std::size_t worker_count() const { return contexts_.size(); }

    /// Stops the workers and the blocking pool and joins their threads.
    void stop();

    static std::size_t default_worker_threads();

  private:
    /// A worker's context whose services can be shut down before any context is destroyed: an
    /// operation waiting on one worker may hold an object of another's (an accept that hands its
    /// connection to another worker), and giving it up must find that worker's services alive.
    struct WorkerContext : boost::asio::io_context {
        using boost::asio::execution_context::shutdown;
        using boost::asio::io_context::io_context;
    };
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<WorkerContext>> contexts_;
    std::vector<WorkGuard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
    boost::asio::thread_pool blocking_pool_;
    bool stopped_ = false;
};

/// Runs `work` on the blocking pool and resumes the awaiting coroutine on its own executor with
/// the result; an exception thrown by `work` is rethrown in the awaiting coroutine. `work` and its
/// result live in the awaiting coroutine's frame, so nothing is copied between threads.
///
/// g++ 12 destroys twice a closure with by-value captures (or a braced aggregate) that is created
/// inside a co_await expression. Name such a lambda in a local first, or capture by reference:
///     auto load = [state] { return state.persist_recordings(); };
///     auto result = co_await run_blocking(pool, load);
template <class Work>
auto run_blocking(boost::asio::thread_pool& pool, Work work)
    -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    constexpr bool kVoid = std::is_void_v<Result>;
    std::optional<std::conditional_t<kVoid, std::monostate, Result>> result;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(std::exception_ptr)>(
        [&pool, &work, &result](auto handler) {
            boost::asio::post(pool, [&work, &result, handler = std::move(handler)]() mutable {
                std::exception_ptr error;
                try {
                    if constexpr (kVoid) {
                        work();
                        result.emplace();
                    } else {
                        result.emplace(work());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                auto executor = boost::asio::get_associated_executor(handler);
                boost::asio::dispatch(executor, [handler = std::move(handler), error]() mutable {
                    std::move(handler)(error);
                });
            });
        },
        boost::asio::use_awaitable);
    if constexpr (!kVoid) co_return std::move(*result);
}
