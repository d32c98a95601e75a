// A small persistent pool of worker threads that help the calling thread with shared work.
//
// run(task) calls task(0) on the calling thread and task(t) on every worker t that wakes up
// while the call is still open, then returns once those have finished. The task therefore
// claims its work from shared state (e.g. an atomic counter over blocks) and must be complete
// whatever number of threads take part: a worker that is slow to wake, or that the system does
// not schedule, simply misses the call instead of holding it up. Workers wait for the next call
// by spinning briefly (so back-to-back calls, such as the phases of one batch step, do not pay a
// wake-up) and then sleep on the generation counter, so an idle pool costs no CPU.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <stop_token>
#include <thread>
#include <vector>

namespace ryn {

class WorkerPool {
public:
    /// Called before worker t is started (tests use it to make a start fail).
    using StartHook = void (*)(int t);

    /// A pool of `num_threads` participants (the caller plus num_threads - 1 workers);
    /// num_threads < 1 counts as 1, which starts no thread at all. When a worker cannot be
    /// started (the system refuses a thread, or `before_start` throws), the workers already
    /// started are stopped and joined and std::runtime_error names the failed start.
    explicit WorkerPool(int num_threads, StartHook before_start = nullptr);
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    WorkerPool(WorkerPool&&) = delete;
    WorkerPool& operator=(WorkerPool&&) = delete;

    int size() const noexcept { return static_cast<int>(workers.size()) + 1; }

    /// Calls task(0) here and task(t) on each worker t in [1, size()) that joins in time, and
    /// waits for the ones that did. If any call throws, the exception of the lowest t is
    /// rethrown once all have finished. Not reentrant: one run() at a time per pool.
    template <typename Task>
    void run(Task& task) {
        runErased(
            [](void* ctx, int t) { (*static_cast<Task*>(ctx))(t); },
            static_cast<void*>(&task));
    }

private:
    using TaskFn = void (*)(void*, int);

    void runErased(TaskFn fn, void* ctx);
    void workerLoop(const std::stop_token& stop, int index);
    void callTask(int index) noexcept;
    void stopWorkers() noexcept;

    // Written by run() before the call is opened, read by the workers that join it.
    TaskFn task_fn = nullptr;
    void* task_ctx = nullptr;
    std::vector<std::exception_ptr> errors;  // one slot per participant

    alignas(64) std::atomic<std::uint32_t> generation{0};  // bumped by every call: wakes workers
    alignas(64) std::atomic<std::uint32_t> open_call{0};   // generation of the open call, 0: none
    alignas(64) std::atomic<std::uint32_t> active{0};      // workers inside the open call
    std::vector<std::jthread> workers;  // last member: joined first on destruction
};

}  // namespace ryn
