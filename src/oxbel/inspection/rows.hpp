// Row-parallel loops for the inspection backends' pixel work. Called with
// the GIL released; the workers never touch Python objects.
//
// A few helper threads are started once and kept. The calling thread always
// works through the rows itself and only waits for chunks a helper has
// already taken, so a helper the scheduler does not run in time (a busy
// line PC) costs nothing, and after a fork, where no helper exists, the
// caller simply does all the rows.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace rows {

class Pool {
public:
    explicit Pool(int helpers) : owner_(getpid()) {
        for (int i = 0; i < helpers; ++i) std::thread([this] { serve(); }).detach();
    }

    void run(int n, int chunk, const std::function<void(int, int)>& fn) {
        if (getpid() != owner_) {
            fn(0, n);
            return;
        }
        std::unique_lock<std::mutex> lock(m_);
        // One job at a time; a second caller waits its turn.
        idle_.wait(lock, [this] { return job_ == nullptr; });
        job_ = &fn;
        n_ = n;
        chunk_ = chunk;
        next_.store(0);
        busy_ = 0;
        ++generation_;
        lock.unlock();
        wake_.notify_all();
        work(fn, n, chunk);
        lock.lock();
        done_.wait(lock, [this] { return busy_ == 0; });
        job_ = nullptr;
        lock.unlock();
        idle_.notify_one();
    }

private:
    void work(const std::function<void(int, int)>& fn, int n, int chunk) {
        for (;;) {
            int begin = next_.fetch_add(chunk);
            if (begin >= n) return;
            fn(begin, std::min(n, begin + chunk));
        }
    }

    void serve() {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            wake_.wait(lock, [&] { return generation_ != seen; });
            seen = generation_;
            if (!job_) continue;
            const auto* fn = job_;
            const int n = n_, chunk = chunk_;
            ++busy_;
            lock.unlock();
            work(*fn, n, chunk);
            lock.lock();
            if (--busy_ == 0) done_.notify_all();
        }
    }

    const pid_t owner_;
    std::mutex m_;
    std::condition_variable wake_, done_, idle_;
    const std::function<void(int, int)>* job_ = nullptr;
    int n_ = 0, chunk_ = 1, busy_ = 0;
    uint64_t generation_ = 0;
    std::atomic<int> next_{0};
};

// Threads worth using for `pixels` of work: one below a million pixels, at
// most 8.
inline int workers(long long pixels) {
    if (pixels < 1000000) return 1;
    unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int>(std::max(1u, std::min(hw == 0 ? 1u : hw, 8u)));
}

// fn(begin, end) over [0, n), on this thread and up to threads - 1 helpers.
template <class F>
void parallel(int n, int threads, F fn) {
    if (threads <= 1 || n < 2 * threads) {
        fn(0, n);
        return;
    }
    // Never destroyed: helpers may still sit in a wait when the process ends.
    static Pool* pool = new Pool(std::max(0, static_cast<int>(std::min(std::thread::hardware_concurrency(), 8u)) - 1));
    const int chunk = std::max(1, n / (threads * 4));
    std::function<void(int, int)> job(fn);
    pool->run(n, chunk, job);
}

}  // namespace rows
