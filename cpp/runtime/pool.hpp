// The process-wide worker pool. It lives in one small shared library that every extension module
// links, so all native kernels share the same threads however many modules are loaded.
#pragma once

#include <cstddef>

namespace zv::runtime {

// Calls fn(ctx, i) for every i in [0, ntasks): the calling thread works through the tasks itself,
// pool threads join in while they are free. Returns once all tasks have finished. A call made
// from inside a task (a kernel nested in a parallel caller) runs its tasks inline, so the process
// never holds more busy threads than the pool plus the callers' own. fn must not throw.
void run_tasks(std::size_t ntasks, void (*fn)(void* ctx, std::size_t i), void* ctx);

// Threads a job may use, the calling thread included: the cores this process may run on
// (its affinity mask), or OMP_NUM_THREADS when that is set to a positive number.
std::size_t pool_threads();

// True while the calling thread runs a task of the pool (nested parallel calls run inline).
bool in_task();

// Parallel work follows within a few milliseconds: the pool's sleeping threads get ready for it
// (they wait spinning, yielding the core to any other thread), so the first job does not wait
// for them to wake. Nothing happens while several callers share the pool.
void expect_work();

// Calls into the extension modules, counted so that the process can exit safely while daemon
// threads are inside them. Once the interpreter starts to finalise, a thread that takes the GIL
// is ended with a forced unwind; through C++ frames that unwind either aborts (a noexcept frame)
// or releases Python objects without an interpreter. The exit hook therefore closes the gate and
// waits, with the GIL released, for the calls in flight to leave; threads arriving after that
// park for good instead of entering.
namespace exit_gate {
// A call starts on the calling thread; false once the gate is closed (the caller must park).
bool enter();
// The call started by the last successful enter() on this thread has left.
void leave();
// Closes the gate; true when every call in flight has left within `timeout_ms`.
bool close_and_drain(long timeout_ms);
// The calls of this thread no longer count as in flight; the thread never runs again.
[[noreturn]] void park();
// Exactly once per process: true for the first caller (who registers the exit hook).
bool claim_hook();
}  // namespace exit_gate

}  // namespace zv::runtime
