#include "env/thread_pool.h"

#include <chrono>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ryn {

namespace {

// How long a waiting thread polls before it goes to sleep. Long enough to bridge the gap
// between the phases of one call and between closely spaced calls, short enough that an idle
// pool is asleep almost at once.
constexpr auto kSpinBudget = std::chrono::microseconds(100);

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

/// Waits until `value` differs from `old` and returns the new value: polls for up to
/// kSpinBudget, then blocks in the kernel (futex) until notified.
std::uint32_t awaitChange(const std::atomic<std::uint32_t>& value, std::uint32_t old) noexcept {
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 1;; ++i) {
        const std::uint32_t v = value.load(std::memory_order_acquire);
        if (v != old) {
            return v;
        }
        cpuRelax();
        if ((i & 63u) == 0 && std::chrono::steady_clock::now() - start > kSpinBudget) {
            break;
        }
    }
    for (;;) {
        value.wait(old, std::memory_order_acquire);
        const std::uint32_t v = value.load(std::memory_order_acquire);
        if (v != old) {
            return v;
        }
    }
}

}  // namespace

WorkerPool::WorkerPool(int num_threads, StartHook before_start) {
    const int n = num_threads < 1 ? 1 : num_threads;
    errors.resize(static_cast<std::size_t>(n));
    workers.reserve(static_cast<std::size_t>(n - 1));
    int t = 1;
    try {
        for (; t < n; ++t) {
            if (before_start != nullptr) {
                before_start(t);
            }
            workers.emplace_back([this, t](const std::stop_token& stop) { workerLoop(stop, t); });
        }
    } catch (const std::exception& e) {
        // The workers already started sleep until told to stop: stop and join them here (the
        // destructor does not run for a constructor that throws).
        stopWorkers();
        throw std::runtime_error("WorkerPool: could not start worker thread " + std::to_string(t) + " of " +
                                 std::to_string(n - 1) + ": " + e.what());
    }
}

WorkerPool::~WorkerPool() { stopWorkers(); }

void WorkerPool::stopWorkers() noexcept {
    for (std::jthread& w : workers) {
        w.request_stop();
    }
    // Wake the sleepers; each sees the stop request once it observes the new generation.
    generation.fetch_add(1);
    generation.notify_all();
    workers.clear();  // joins
}

void WorkerPool::callTask(int index) noexcept {
    try {
        task_fn(task_ctx, index);
    } catch (...) {
        errors[static_cast<std::size_t>(index)] = std::current_exception();
    }
}

void WorkerPool::workerLoop(const std::stop_token& stop, int index) {
    std::uint32_t seen = 0;  // the generation when the pool was built
    for (;;) {
        seen = awaitChange(generation, seen);
        if (stop.stop_requested()) {
            return;
        }
        // Join the call only while it is open: either this thread sees it closed and leaves, or
        // the caller sees this thread active and waits for it (both sides are sequentially
        // consistent, so one of them sees the other's write).
        active.fetch_add(1);
        if (open_call.load() == seen) {
            callTask(index);
        }
        if (active.fetch_sub(1) == 1) {
            active.notify_one();
        }
    }
}

void WorkerPool::runErased(TaskFn fn, void* ctx) {
    if (workers.empty()) {
        fn(ctx, 0);
        return;
    }
    task_fn = fn;
    task_ctx = ctx;
    std::uint32_t g = generation.load(std::memory_order_relaxed) + 1;
    if (g == 0) {
        g = 1;  // 0 means "no open call"
    }
    open_call.store(g);
    generation.store(g);
    generation.notify_all();

    callTask(0);

    open_call.store(0);
    for (std::uint32_t inside = active.load(); inside != 0;) {
        inside = awaitChange(active, inside);
    }

    for (std::exception_ptr& e : errors) {
        if (e) {
            std::exception_ptr first = std::move(e);
            for (std::exception_ptr& rest : errors) {
                rest = nullptr;
            }
            std::rethrow_exception(first);
        }
    }
}

}  // namespace ryn
