/*
 * Runs one io_context on one thread per worker and hands the contexts out in turn. Work guards
 * keep an idle context's run() from returning; stopping drops them, stops the contexts and joins
 * the workers before the blocking pool.
 */
#include "os/runtime.h"

#include <algorithm>

AsyncRuntime::AsyncRuntime(std::size_t worker_threads, std::size_t blocking_threads)
    : blocking_pool_(blocking_threads) {
    // next_context() takes a remainder by the number of contexts, so a request for zero workers
    // becomes one.
    worker_threads = std::max<std::size_t>(worker_threads, 1);
    for (std::size_t i = 0; i < worker_threads; ++i) {
        contexts_.push_back(std::make_unique<WorkerContext>(1));
        guards_.emplace_back(contexts_.back()->get_executor());
    }
    // The threads hold references to elements of contexts_, so it must be full before the first
    // one starts.
    for (auto& context : contexts_) {
        threads_.emplace_back([&context] { context->run(); });
    }
}

AsyncRuntime::~AsyncRuntime() {
    stop();
    // Every worker gives up its waiting operations while all of them still exist.
    for (auto& context : contexts_) context->shutdown();
}

boost::asio::io_context& AsyncRuntime::next_context() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void AsyncRuntime::stop() {
    if (stopped_) return;
    stopped_ = true;
    guards_.clear();
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
    blocking_pool_.stop();
    blocking_pool_.join();
}

std::size_t AsyncRuntime::default_worker_threads() {
    // hardware_concurrency() may return 0 when the count is unknown, which gives 2 here; 16 gives
    // 8.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}
