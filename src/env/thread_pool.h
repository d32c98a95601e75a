// A small persistent pool of worker threads for fork-join work on the caller's behalf.
//
// run(task) calls task(t) once for every t in [0, size()): t = 0 on the calling thread, the
// others on the pool's workers, and returns when all of them have finished. Workers wait for
// the next call by spinning briefly (so back-to-back calls, such as the phases of one batch
// step, do not pay a wake-up) and then sleep on the generation counter, so an idle pool costs
// no CPU.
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
    /// A pool of `num_threads` participants (the caller plus num_threads - 1 workers);
    /// num_threads < 1 counts as 1, which starts no thread at all.
    explicit WorkerPool(int num_threads);
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    WorkerPool(WorkerPool&&) = delete;
    WorkerPool& operator=(WorkerPool&&) = delete;

    int size() const noexcept { return static_cast<int>(workers.size()) + 1; }

    /// Calls task(t) for t = 0 .. size() - 1 and waits for all of them. If any call throws,
    /// the others still run to completion and the exception of the lowest t is rethrown.
    /// Not reentrant: one run() at a time per pool.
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

    // Written by run() before the generation is published, read by the workers after.
    TaskFn task_fn = nullptr;
    void* task_ctx = nullptr;
    std::vector<std::exception_ptr> errors;  // one slot per participant

    alignas(64) std::atomic<std::uint32_t> generation{0};
    alignas(64) std::atomic<std::uint32_t> remaining{0};
    std::vector<std::jthread> workers;  // last member: joined first on destruction
};

}  // namespace ryn
