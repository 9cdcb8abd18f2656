// The process-wide worker pool (see pool.hpp).
#include "runtime/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zv::runtime {
namespace {

thread_local bool t_in_task = false;

// Requests to end work early (see stop in pool.hpp).
std::atomic<bool> g_interrupt{false};
std::atomic<bool> g_cut{false};  // an interrupt hook asked the interrupted work to end
std::atomic<bool> g_exit{false};
thread_local stop::Scope t_scope = stop::Scope::None;
thread_local stop::Hook t_hook;

bool stop_due(stop::Scope scope) {
    switch (scope) {
        case stop::Scope::None: return false;
        case stop::Scope::Exit: return g_exit.load(std::memory_order_relaxed);
        case stop::Scope::ExitOrInterrupt:
            if (g_exit.load(std::memory_order_relaxed) || g_cut.load(std::memory_order_relaxed)) return true;
            // the interrupted thread decides, once per signal, at its own block boundary; the
            // others go on meanwhile, so nothing is dropped when its hook lets the work go on.
            // It also puts our handler back when something replaced it during the call (see
            // watch_interrupts): a signal the replacement alone saw would wait for the call's end.
            if (t_hook.fn && stop::watch_due()) stop::watch_interrupts();
            if (t_hook.fn && g_interrupt.load(std::memory_order_acquire) &&
                g_interrupt.exchange(false, std::memory_order_acquire) && t_hook.fn(t_hook.ctx))
                g_cut.store(true, std::memory_order_relaxed);
            return g_exit.load(std::memory_order_relaxed) || g_cut.load(std::memory_order_relaxed);
    }
    return false;
}

// One parallel call: its tasks are claimed one at a time by the caller and by free workers.
struct Job {
    void (*fn)(void*, std::size_t);
    void* ctx;
    std::size_t ntasks;
    stop::Scope scope = stop::Scope::None;  // the starting thread's
    std::size_t next = 0;                // next unclaimed task, under the pool's lock
    std::atomic<std::size_t> done{0};    // finished tasks; the last one is announced under `m`
    std::atomic<bool> dropped{false};    // a task was skipped on a stop request
    std::mutex m;
    std::condition_variable finished;
};

std::size_t online_cores() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0) return static_cast<std::size_t>(n);
    const unsigned hw = std::thread::hardware_concurrency();
    return hw ? hw : 1;
}

long omp_num_threads() {
    if (const char* env = std::getenv("OMP_NUM_THREADS")) {
        // "4" or a nested list "4,2": the first level is ours.
        char* end = nullptr;
        const long n = std::strtol(env, &end, 10);
        if (end != env && n > 0) return n;
    }
    return 0;
}

// The Linux-only calls, all behind this one guard; every other system takes the portable
// fallbacks below it (ZV_NO_LINUX_CALLS builds those on Linux too, for make check-portable).
#if defined(__linux__) && !defined(ZV_NO_LINUX_CALLS)
// The cores this process may run on (its affinity mask); 0 when unknown.
std::size_t allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}
// A monotonic clock in milliseconds, coarse: a read of the kernel's shared page, no system call.
std::int64_t coarse_now_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}
#else
std::size_t allowed_cores() { return std::thread::hardware_concurrency(); }  // the hardware threads
std::int64_t coarse_now_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}
#endif

std::size_t configured_threads() {
    const std::size_t cap = online_cores();
    if (const long n = omp_num_threads()) return std::min(static_cast<std::size_t>(n), cap);
    if (const std::size_t n = allowed_cores()) return std::min(n, cap);
    return cap;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// The process never runs more busy threads than the pool's size: every caller working on its
// own job takes one place, and workers fill the places left. Callers from many threads at once
// thus each keep a core, and the free workers go round the queued jobs in turn, a task at a time.
class Pool {
public:
    explicit Pool(std::size_t threads) : threads_(threads) {}

    std::size_t threads() const { return threads_; }

    void run(Job& job) {
        start_workers();
        // Another caller at work at the same time: the process runs threads of its own on the
        // cores, so for a while the pool's threads wait without spinning.
        if (running_.fetch_add(1, std::memory_order_acq_rel) > 0)
            shared_until_.store(now_ns() + kSharedHoldNs, std::memory_order_relaxed);
        struct Leave {
            std::atomic<int>& running;
            ~Leave() { running.fetch_sub(1, std::memory_order_acq_rel); }
        } leave{running_};
        bool sleeping;
        {
            std::lock_guard<std::mutex> g(mu_);
            queue_.push_back(&job);
            ++callers_;
            queued_.store(queue_.size(), std::memory_order_release);
            sleeping = sleepers_ > 0;
        }
        if (sleeping) wake_.notify_all();  // workers still looking for work see the job themselves
        // The caller works on its own job: it finishes even when every worker is busy elsewhere.
        while (true) {
            std::size_t i;
            {
                std::lock_guard<std::mutex> g(mu_);
                if (job.next >= job.ntasks) {
                    --callers_;  // its place goes to a worker while it waits for the last tasks
                    break;
                }
                i = job.next++;
                if (job.next >= job.ntasks) unqueue(&job);
            }
            execute(job, i);
        }
        if (queued_.load(std::memory_order_acquire)) wake_.notify_one();
        // The last tasks are running on workers and end soon: look before going to sleep.
        spin_until([&] { return job.done.load(std::memory_order_acquire) == job.ntasks; });
        std::unique_lock<std::mutex> lk(job.m);
        job.finished.wait(lk, [&] { return job.done.load(std::memory_order_acquire) == job.ntasks; });
    }

    // Sleeping workers wake now and wait for work spinning, for up to `ns`: a caller about to
    // spend a few milliseconds before its first job has them ready when it comes.
    void expect_work(std::int64_t ns) {
        if (threads_ <= 1 || now_ns() < shared_until_.load(std::memory_order_relaxed)) return;
        start_workers();
        warm_until_.store(now_ns() + ns, std::memory_order_relaxed);
        bool sleeping;
        {
            std::lock_guard<std::mutex> g(mu_);
            sleeping = sleepers_ > 0;
            if (sleeping) ++warm_gen_;
        }
        if (sleeping) wake_.notify_all();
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
        queued_.store(queue_.size(), std::memory_order_release);
    }

    bool may_start() const { return !queue_.empty() && busy_ + callers_ < threads_; }  // under mu_

    static void execute(Job& job, std::size_t i) {
        if (stop_due(job.scope)) {
            job.dropped.store(true, std::memory_order_relaxed);
        } else {
            const bool outer = t_in_task;
            const stop::Scope outer_scope = t_scope;
            t_in_task = true;
            t_scope = job.scope;  // nested calls of the task stop as its job does
            job.fn(job.ctx, i);
            t_in_task = outer;
            t_scope = outer_scope;
        }
        std::lock_guard<std::mutex> g(job.m);  // the caller may free the job once it sees the count
        if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.ntasks) job.finished.notify_all();
    }

    static std::int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    // Waits up to a millisecond for `ready()` before the caller sleeps: an expression's parallel
    // calls come in quick succession (a few per node, with well under a millisecond of the
    // caller's own work between them), and a job's last tasks end soon after the caller runs
    // out of its own. A thread woken from sleep starts a good tenth of a millisecond late, on
    // cold caches. Between looks the thread yields, so a thread with work of its own gets the
    // core at once. While several callers share the pool the wait is short: their own threads
    // then want the cores.
    template <typename Ready>
    void spin_until(Ready&& ready) const {
        const std::int64_t now = now_ns();
        const bool shared = now < shared_until_.load(std::memory_order_relaxed);
        const std::int64_t until = shared ? now + 50'000
                                          : std::max(now + 1'000'000, warm_until_.load(std::memory_order_relaxed));
        while (!ready()) {
            for (int k = 0; k < 64; ++k) cpu_relax();
            if (ready()) return;
            std::this_thread::yield();
            if (now_ns() >= until) return;
        }
    }

    void work() {
        std::unique_lock<std::mutex> lk(mu_);
        while (true) {
            if (!may_start()) {
                lk.unlock();
                spin_until([&] { return queued_.load(std::memory_order_acquire) != 0; });
                lk.lock();
                if (!may_start()) {
                    ++sleepers_;
                    const std::uint64_t gen = warm_gen_;
                    wake_.wait(lk, [&] { return may_start() || warm_gen_ != gen; });
                    --sleepers_;
                    if (!may_start()) continue;  // woken ahead of work: wait for it spinning
                }
            }
            // Round the queue: take one task of the first job and put the job last.
            Job* job = queue_.front();
            queue_.pop_front();
            const std::size_t i = job->next++;
            if (job->next < job->ntasks) queue_.push_back(job);
            queued_.store(queue_.size(), std::memory_order_release);
            ++busy_;
            lk.unlock();
            execute(*job, i);
            lk.lock();
            --busy_;
        }
    }

    const std::size_t threads_;
    std::once_flag started_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Job*> queue_;           // jobs with unclaimed tasks
    std::atomic<std::size_t> queued_{0};  // queue_.size(), read without the lock by spinning workers
    std::size_t callers_ = 0;          // callers working on their own jobs, under mu_
    std::size_t busy_ = 0;             // workers running a task, under mu_
    std::size_t sleepers_ = 0;         // workers asleep on wake_, under mu_
    std::atomic<int> running_{0};      // callers inside run()
    static constexpr std::int64_t kSharedHoldNs = 100'000'000;  // 100 ms
    std::atomic<std::int64_t> shared_until_{0};  // until when waits are short (steady clock, ns)
    std::atomic<std::int64_t> warm_until_{0};    // until when waits spin at least (expect_work)
    std::uint64_t warm_gen_ = 0;                 // expect_work calls that woke sleepers, under mu_
};

// Never destroyed: workers may still wait on it while the process exits.
std::atomic<Pool*> g_pool{nullptr};
std::mutex g_pool_mu;

Pool& pool() {
    if (Pool* p = g_pool.load(std::memory_order_acquire)) return *p;
    std::lock_guard<std::mutex> g(g_pool_mu);
    Pool* p = g_pool.load(std::memory_order_relaxed);
    if (!p) {
        p = new Pool(configured_threads());
        g_pool.store(p, std::memory_order_release);
    }
    return *p;
}

// The calling thread as the interpreter names it (PyThread_get_thread_ident).
unsigned long self_ident() { return (unsigned long)pthread_self(); }  // an integer or a pointer, as the system has it

// The exit gate's state (see pool.hpp).
namespace gate {
std::mutex mu;
std::condition_variable drained;
std::atomic<bool> closed{false};   // written under mu
std::atomic<bool> expired{false};  // the drain's deadline has passed; written under mu
std::size_t inside = 0;      // threads with a call in flight, under mu
std::vector<unsigned long> flying;  // their pthread_self, under mu
std::size_t resuming = 0;    // threads between resume() and resumed(), under mu
thread_local std::size_t depth = 0;  // this thread's nested calls
thread_local bool counted = false;   // this thread's resume() counted it in `resuming`
std::atomic<bool> hook_claimed{false};
}  // namespace gate

// Ctrl-C: the handler that was in place when ours went in, called after ours.
struct sigaction g_next_interrupt_handler;

// The request is raised after the handler in place has run: a signal delivered to another thread
// (a Ctrl-C at the terminal goes to any thread of the process) must not be seen by the
// interrupted thread before that handler has noted it, or the thread's hook would find no
// signal, drop the request, and the work would run on to its end.
void on_interrupt(int sig, siginfo_t* info, void* context) {
    const struct sigaction& next = g_next_interrupt_handler;
    if (next.sa_flags & SA_SIGINFO)
        next.sa_sigaction(sig, info, context);
    else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN)
        next.sa_handler(sig);
    g_interrupt.store(true, std::memory_order_release);
}

// A forked child has only the thread that forked: none of the parent's workers, and any lock a
// parent thread held at that moment stays locked in the child for good. The child starts over
// with a pool of its own (its workers start on first use) and fresh locks; the parent's pool
// is left as it is, since its memory may still be in use by nothing that runs here.
std::atomic<std::uint64_t> g_forks{0};

void after_fork_in_child() {
    g_forks.fetch_add(1, std::memory_order_relaxed);
    g_pool.store(nullptr, std::memory_order_relaxed);
    new (&g_pool_mu) std::mutex();
    new (&gate::mu) std::mutex();
    new (&gate::drained) std::condition_variable();
    gate::inside = gate::depth > 0 ? 1 : 0;
    new (&gate::flying) std::vector<unsigned long>();  // (a parent thread may have been changing it)
    if (gate::depth > 0) gate::flying.push_back(self_ident());
    gate::resuming = 0;
}

[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, after_fork_in_child);

}  // namespace

std::size_t pool_threads() { return pool().threads(); }

std::size_t machine_cores() { return online_cores(); }

std::uint64_t forks() { return g_forks.load(std::memory_order_relaxed); }

long requested_threads() { return omp_num_threads(); }

bool in_task() { return t_in_task; }

void expect_work() {
    if (!t_in_task) pool().expect_work(4'000'000);
}

void run_tasks(std::size_t ntasks, void (*fn)(void*, std::size_t), void* ctx) {
    if (ntasks == 0) return;
    Pool& p = pool();
    if (ntasks == 1 || t_in_task || p.threads() <= 1) {
        for (std::size_t i = 0; i < ntasks; ++i) {
            stop::check();
            fn(ctx, i);
        }
        return;
    }
    Job job;
    job.fn = fn;
    job.ctx = ctx;
    job.ntasks = ntasks;
    job.scope = t_scope;
    p.run(job);
    if (job.dropped.load(std::memory_order_relaxed)) throw stop::Stopped{};
}

namespace stop {

_object** pending_error() {
    thread_local _object* slots[3] = {};
    return slots;
}

Scope set_scope(Scope scope) {
    const Scope outer = t_scope;
    t_scope = scope;
    return outer;
}

bool watched() { return t_scope != Scope::None; }

bool requested() { return stop_due(t_scope); }

void check() {
    if (stop_due(t_scope)) throw Stopped{};
}

void watch_interrupts() {
    struct sigaction now;
    if (sigaction(SIGINT, nullptr, &now) != 0) return;
    if (now.sa_flags & SA_SIGINFO) {
        if (now.sa_sigaction == on_interrupt) return;
    } else if (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN) {
        return;  // no handler turns Ctrl-C into an exception to wait for
    }
    g_next_interrupt_handler = now;
    struct sigaction ours = now;
    ours.sa_flags |= SA_SIGINFO;
    ours.sa_sigaction = on_interrupt;
    sigaction(SIGINT, &ours, nullptr);
    // a signal that came while the other handler stood alone set no request: the interrupted
    // thread asks that handler at its next boundary (a hook that finds no signal lets work go on)
    g_interrupt.store(true, std::memory_order_release);
}

void clear_interrupt() {
    g_interrupt.store(false, std::memory_order_relaxed);
    g_cut.store(false, std::memory_order_relaxed);
}

Hook set_interrupt_hook(Hook hook) {
    const Hook outer = t_hook;
    t_hook = hook;
    return outer;
}

bool exiting() { return g_exit.load(std::memory_order_relaxed); }

bool watch_due() {
    const std::int64_t ms = coarse_now_ms();
    static std::atomic<std::int64_t> last{-1'000'000};
    if (ms - last.load(std::memory_order_relaxed) < 100) return false;
    last.store(ms, std::memory_order_relaxed);
    return true;
}

}  // namespace stop

namespace exit_gate {

bool enter() {
    if (gate::depth > 0) {  // nested in a call already counted: it runs on, so the outer call ends
        ++gate::depth;
        return true;
    }
    std::lock_guard<std::mutex> g(gate::mu);
    if (gate::closed) return false;
    gate::flying.push_back(self_ident());
    ++gate::inside;
    gate::depth = 1;
    return true;
}

namespace {
void landed() {  // under gate::mu: this thread's outermost call has ended, or the thread parks
    auto& f = gate::flying;
    const auto it = std::find(f.begin(), f.end(), self_ident());
    if (it != f.end()) f.erase(it);
    if (--gate::inside == 0 && gate::closed) gate::drained.notify_all();
}
}  // namespace

void leave() {
    if (gate::depth == 0 || --gate::depth > 0) return;
    std::lock_guard<std::mutex> g(gate::mu);
    landed();
}

bool close_and_drain(long timeout_ms) {
    std::unique_lock<std::mutex> lk(gate::mu);
    gate::closed = true;
    g_exit.store(true, std::memory_order_relaxed);
    // The exiting thread may itself be inside a call (exit from a callback): not waited for.
    const std::size_t own = gate::depth > 0 ? 1 : 0;
    if (gate::drained.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return gate::inside <= own; }))
        return true;
    gate::expired = true;
    return false;
}

bool settle(long timeout_ms) {
    std::unique_lock<std::mutex> lk(gate::mu);
    const std::size_t own = gate::depth > 0 ? 1 : 0;
    return gate::drained.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                                  [&] { return gate::resuming == 0 && gate::inside <= own; });
}

bool in_flight(unsigned long ident) {
    std::lock_guard<std::mutex> g(gate::mu);
    return std::find(gate::flying.begin(), gate::flying.end(), ident) != gate::flying.end();
}

// Until the gate closes, no count is kept (the common case costs two atomic loads): the
// drain waits for this thread's call anyway, and the GIL is free for it while the drain waits.
bool resume() {
    gate::counted = false;
    if (!gate::closed.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> g(gate::mu);
    if (gate::expired) return false;
    ++gate::resuming;
    gate::counted = true;
    return true;
}

bool resumed() {
    if (!gate::counted) return !gate::expired.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> g(gate::mu);
    gate::counted = false;
    if (--gate::resuming == 0 && gate::expired) gate::drained.notify_all();
    return !gate::expired;
}

void park() {
    {
        std::lock_guard<std::mutex> g(gate::mu);
        if (gate::depth > 0) {
            gate::depth = 0;
            landed();
        }
    }
    while (true) pause();
}

bool claim_hook() {
    return !gate::hook_claimed.load(std::memory_order_relaxed) && !gate::hook_claimed.exchange(true);
}

}  // namespace exit_gate

}  // namespace zv::runtime
