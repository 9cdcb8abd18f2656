// The process-wide worker pool (see pool.hpp).
#include "runtime/pool.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::runtime {
namespace {

thread_local bool t_in_task = false;

// One parallel call: its tasks are claimed one at a time by the caller and by free workers.
struct Job {
    void (*fn)(void*, std::size_t);
    void* ctx;
    std::size_t ntasks;
    std::size_t next = 0;  // next unclaimed task, under the pool's lock
    std::size_t done = 0;  // finished tasks, under `m`
    std::mutex m;
    std::condition_variable finished;
};

std::size_t configured_threads() {
    if (const char* env = std::getenv("OMP_NUM_THREADS")) {
        // "4" or a nested list "4,2": the first level is ours.
        char* end = nullptr;
        const long n = std::strtol(env, &end, 10);
        if (end != env && n > 0) return static_cast<std::size_t>(std::min<long>(n, 1024));
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw ? hw : 1;
}

class Pool {
public:
    explicit Pool(std::size_t threads) : threads_(threads) {}

    std::size_t threads() const { return threads_; }

    void run(Job& job) {
        start_workers();
        {
            std::lock_guard<std::mutex> g(mu_);
            queue_.push_back(&job);
        }
        wake_.notify_all();
        // The caller works too: the job finishes even when every worker is busy elsewhere.
        while (true) {
            std::size_t i;
            {
                std::lock_guard<std::mutex> g(mu_);
                if (job.next >= job.ntasks) break;
                i = job.next++;
                if (job.next >= job.ntasks) unqueue(&job);
            }
            execute(job, i);
        }
        std::unique_lock<std::mutex> lk(job.m);
        job.finished.wait(lk, [&] { return job.done == job.ntasks; });
    }

private:
    void start_workers() {
        std::call_once(started_, [this] {
            for (std::size_t t = 1; t < threads_; ++t) {
                try {
                    std::thread(&Pool::work, this).detach();
                } catch (...) {  // no more threads to be had: the callers do the work
                    break;
                }
            }
        });
    }

    void unqueue(Job* job) {  // under mu_
        auto it = std::find(queue_.begin(), queue_.end(), job);
        if (it != queue_.end()) queue_.erase(it);
    }

    static void execute(Job& job, std::size_t i) {
        const bool outer = t_in_task;
        t_in_task = true;
        job.fn(job.ctx, i);
        t_in_task = outer;
        std::lock_guard<std::mutex> g(job.m);  // the caller may free the job once it sees the count
        if (++job.done == job.ntasks) job.finished.notify_all();
    }

    void work() {
        while (true) {
            Job* job;
            std::size_t i;
            {
                std::unique_lock<std::mutex> lk(mu_);
                wake_.wait(lk, [&] { return !queue_.empty(); });
                job = queue_.front();
                i = job->next++;
                if (job->next >= job->ntasks) queue_.pop_front();
            }
            execute(*job, i);
        }
    }

    const std::size_t threads_;
    std::once_flag started_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Job*> queue_;
};

// Never destroyed: workers may still wait on it while the process exits. A forked child has
// none of the parent's threads, so it builds its own pool.
Pool& pool() {
    static Pool* p = nullptr;
    static pid_t owner = 0;
    static std::mutex guard;
    std::lock_guard<std::mutex> g(guard);
    const pid_t me = getpid();
    if (!p || owner != me) {
        p = new Pool(configured_threads());
        owner = me;
    }
    return *p;
}

}  // namespace

std::size_t pool_threads() { return pool().threads(); }

bool in_task() { return t_in_task; }

void run_tasks(std::size_t ntasks, void (*fn)(void*, std::size_t), void* ctx) {
    if (ntasks == 0) return;
    Pool& p = pool();
    if (ntasks == 1 || t_in_task || p.threads() <= 1) {
        for (std::size_t i = 0; i < ntasks; ++i) fn(ctx, i);
        return;
    }
    Job job;
    job.fn = fn;
    job.ctx = ctx;
    job.ntasks = ntasks;
    p.run(job);
}

}  // namespace zv::runtime
