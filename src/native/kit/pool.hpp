// The kit's worker pool for numeric kernels.
//
//   const kit::pool::Api* pool = kit::pool::get();   // GIL held, once per call
//   {
//       kit::GilRelease released;
//       kit::pool::parallel_for(pool, chunks, [&](std::size_t chunk) { ... });
//   }
//
// Pixel work over image rows takes a plan made with the GIL held:
//
//   const kit::pool::Rows plan = kit::pool::rows_for(height * width);
//   {
//       kit::GilRelease released;
//       kit::pool::parallel_rows(plan, height, [&](int r0, int r1) { ... });
//   }
//
// One pool serves the whole process: every extension module compiles this
// header, and the first one to ask installs its pool in the interpreter's
// state dictionary, where the others find it. Concurrent calls share its
// workers instead of each bringing its own, so threads never multiply.
//
// The pool is sized from the CPUs this process may run on (its affinity mask,
// not the machine's core count). The calling thread works on its own job
// beside the workers and only waits for items a worker has already taken, so
// a worker the scheduler does not run in time (a busy line PC) costs
// nothing. A call from inside a task, a job of one item, a cap of one thread
// or a call in a child made by fork() runs entirely on the calling thread.
//
// Tasks run without the GIL and must not touch Python objects, throw, or
// depend for their values on which thread runs them or how many do: give
// every chunk a fixed range and combine per-chunk results in chunk order.
//
// The pool is never destroyed: its workers sleep in the pool when idle and
// end with the process, so an interpreter exiting during a job exits cleanly.
#pragma once

#include "pch.hpp"
#include "processors.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <thread>

#if defined(__linux__)
#include <unistd.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kit::pool {

// What one module's pool offers the others: plain C, so modules built at
// different times can share it as long as the version matches.
struct Api {
    int version;
    // Runs task(ctx, i) for every i in [0, n), in any order, on up to
    // threads() threads including the caller, and on no more than `limit`
    // when it is not 0; returns when all are done.
    void (*run)(void (*task)(void* ctx, std::size_t i), void* ctx, std::size_t n, unsigned limit);
    // The current cap on the threads of one job (at least 1).
    unsigned (*threads)();
    // Sets the cap; 0 restores the default (the CPUs this process may use).
    void (*set_threads)(unsigned cap);
    // The CPUs this process may use.
    unsigned (*cpus)();
};

constexpr int API_VERSION = 2;
constexpr const char* CAPSULE_NAME = "oxbel.kit.pool";
constexpr unsigned MAX_THREADS = 256;
// Pauses a thread spins before it sleeps (some tens of microseconds): kernels
// that hand out one job per step of a loop would otherwise pay a wake-up at
// every step, and a longer spin only steals the CPU from busy threads.
constexpr int SPIN_ROUNDS = 600;

namespace detail {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// One call's items. Shared between the caller and the workers that joined,
// so a worker that comes late, when every item is taken and the caller has
// gone, still finds the job it holds; the task itself is only called for an
// item claimed while the caller waits for it.
struct Job {
    void (*task)(void*, std::size_t);
    void* ctx;
    std::size_t n;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    unsigned helpers_wanted = 0;  // workers that may still join (pool mutex)
};

class Pool {
public:
    Pool() : cpus_(kit::usable_processors()), cap_(cpus_) {
#if defined(__linux__)
        owner_ = getpid();
#endif
    }

    void run(void (*task)(void*, std::size_t), void* ctx, std::size_t n, unsigned limit) {
        unsigned cap = cap_.load(std::memory_order_relaxed);
        if (limit != 0 && limit < cap) cap = limit;
        if (n <= 1 || cap <= 1 || in_task() || forked()) {
            serial(task, ctx, n);
            return;
        }
        auto job = std::make_shared<Job>();
        job->task = task;
        job->ctx = ctx;
        job->n = n;
        job->helpers_wanted = static_cast<unsigned>(std::min<std::size_t>(cap - 1, n - 1));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            grow(job->helpers_wanted);
            queue_.push_back(job);
            queued_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();

        in_task() = true;
        work(*job);
        in_task() = false;

        // Waits for the items, not for the workers: a worker that joined but
        // has not been scheduled yet holds no item and delays nobody.
        std::unique_lock<std::mutex> lock(mutex_);
        withdraw(job.get());
        lock.unlock();
        for (int spin = 0; spin < SPIN_ROUNDS && job->done.load(std::memory_order_acquire) != n; ++spin) cpu_relax();
        lock.lock();
        done_.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == n; });
    }

    unsigned threads() const { return cap_.load(std::memory_order_relaxed); }
    void set_threads(unsigned cap) {
        if (cap == 0) cap = cpus_;
        cap_.store(std::min(cap, MAX_THREADS), std::memory_order_relaxed);
    }
    unsigned cpus() const { return cpus_; }

private:
    static bool& in_task() {
        thread_local bool flag = false;
        return flag;
    }

    // A child made by fork() has none of the parent's workers.
    bool forked() const {
#if defined(__linux__)
        return getpid() != owner_;
#else
        return false;
#endif
    }

    static void serial(void (*task)(void*, std::size_t), void* ctx, std::size_t n) {
        bool& flag = in_task();
        bool outer = flag;
        flag = true;
        for (std::size_t i = 0; i < n; ++i) task(ctx, i);
        flag = outer;
    }

    // Runs items until none is left; true when this thread finished the last.
    static bool work(Job& job) {
        bool last = false;
        for (;;) {
            std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= job.n) return last;
            job.task(job.ctx, i);
            last = job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.n;
        }
    }

    // Mutex held.
    void withdraw(Job* job) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->get() == job) {
                queue_.erase(it);
                queued_.fetch_sub(1, std::memory_order_release);
                return;
            }
        }
    }

    // Mutex held.
    void grow(unsigned wanted) {
        while (workers_ < wanted) {
            std::thread(&Pool::worker, this).detach();
            ++workers_;
        }
    }

    void worker() {
        in_task() = true;
        for (;;) {
            for (int spin = 0; spin < SPIN_ROUNDS && queued_.load(std::memory_order_acquire) == 0; ++spin) cpu_relax();
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                job = queue_.front();
                if (--job->helpers_wanted == 0) withdraw(job.get());
            }
            if (work(*job)) {
                // Under the mutex, so the caller cannot check, miss this and
                // sleep between the last item and the notification.
                std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_all();
            }
        }
    }

    const unsigned cpus_;
    std::atomic<unsigned> cap_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::atomic<int> queued_{0};
    unsigned workers_ = 0;
#if defined(__linux__)
    pid_t owner_ = 0;
#endif
};

inline Pool& local_pool() {
    // Leaked on purpose: its workers outlive every static destructor.
    static Pool* pool = new Pool();
    return *pool;
}

inline const Api* local_api() {
    static const Api api = {
        API_VERSION,
        [](void (*task)(void*, std::size_t), void* ctx, std::size_t n, unsigned limit) {
            local_pool().run(task, ctx, n, limit);
        },
        [] { return local_pool().threads(); },
        [](unsigned cap) { local_pool().set_threads(cap); },
        [] { return local_pool().cpus(); },
    };
    return &api;
}

}  // namespace detail

// The process's pool. GIL held.
inline const Api* get() {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) return detail::local_api();
    PyObject* found = PyDict_GetItemString(state, CAPSULE_NAME);  // borrowed
    if (found) {
        auto* api = static_cast<const Api*>(PyCapsule_GetPointer(found, CAPSULE_NAME));
        if (api && api->version == API_VERSION) return api;
        PyErr_Clear();
        return detail::local_api();
    }
    const Api* mine = detail::local_api();
    PyObject* capsule = PyCapsule_New(const_cast<Api*>(mine), CAPSULE_NAME, nullptr);
    if (!capsule || PyDict_SetItemString(state, CAPSULE_NAME, capsule) < 0) PyErr_Clear();
    Py_XDECREF(capsule);
    return mine;
}

// f(i) for every i in [0, n), on at most `limit` threads when it is not 0.
// No GIL needed; f must not throw.
template <class F>
void parallel_for(const Api* api, std::size_t n, F&& f, unsigned limit = 0) {
    using Fn = std::remove_reference_t<F>;
    api->run([](void* ctx, std::size_t i) { (*static_cast<Fn*>(ctx))(i); },
             const_cast<void*>(static_cast<const void*>(&f)), n, limit);
}

// How a pixel job over image rows is shared out: the pool and the threads
// worth using. Made with the GIL held, used without it.
struct Rows {
    const Api* api;
    unsigned threads;
};

// Below a million pixels a job stays on the calling thread (waking workers
// costs more than it saves); above, it uses up to 8 threads, within the
// process's cap: row loops are bound by memory, not arithmetic. GIL held.
inline Rows rows_for(long long pixels) {
    const Api* api = get();
    if (pixels < 1000000) return {api, 1};
    return {api, std::max(1u, std::min(api->threads(), 8u))};
}

// fn(begin, end) over row ranges that cover [0, n) once, in chunks of about
// a quarter of a thread's share, so a slow thread is made up for by the
// others. No GIL needed; fn must not throw.
template <class F>
void parallel_rows(const Rows& plan, int n, F&& fn) {
    const int threads = static_cast<int>(plan.threads);
    if (threads <= 1 || n < 2 * threads) {
        fn(0, n);
        return;
    }
    const int chunk = std::max(1, n / (threads * 4));
    const std::size_t chunks = static_cast<std::size_t>((n + chunk - 1) / chunk);
    parallel_for(
        plan.api, chunks,
        [&](std::size_t i) {
            const int begin = static_cast<int>(i) * chunk;
            fn(begin, std::min(n, begin + chunk));
        },
        plan.threads);
}

// Defines the private `_threads(cap=None)` of a module: reads, or with a cap
// sets, the threads one job may use (0 restores the default). For tests and
// benchmarks; the cap is the process's, shared by every module.
inline void def_threads(py::module_& m) {
    m.def(
        "_threads",
        [](py::object cap) {
            const Api* api = get();
            if (!cap.is_none()) {
                PyObject* index = PyNumber_Index(cap.ptr());
                if (!index) throw py::error_already_set();
                long long n = PyLong_AsLongLong(index);
                Py_DECREF(index);
                if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
                if (n < 0) throw py::value_error("_threads: the cap must be 0 (default) or more, got " + std::to_string(n));
                api->set_threads(static_cast<unsigned>(std::min<long long>(n, MAX_THREADS)));
            }
            return api->threads();
        },
        py::arg("cap") = py::none(),
        "The threads one numeric job may use; with `cap`, sets it for the whole process first (0: the CPUs "
        "this process may use).");
}

}  // namespace kit::pool
