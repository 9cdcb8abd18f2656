// The process-wide worker pool. It lives in one small shared library that every extension module
// links, so all native kernels share the same threads however many modules are loaded.
#pragma once

#include <cstddef>
#include <cstdint>

struct _object;  // the interpreter's PyObject, kept opaque here

namespace zv::runtime {

// Calls fn(ctx, i) for every i in [0, ntasks): the calling thread works through the tasks itself,
// pool threads join in while they are free. Returns once all tasks have finished. A call made
// from inside a task (a kernel nested in a parallel caller) runs its tasks inline, so the process
// never holds more busy threads than the pool plus the callers' own. fn must not throw.
void run_tasks(std::size_t ntasks, void (*fn)(void* ctx, std::size_t i), void* ctx);

// Threads a job may use, the calling thread included: the cores this process may run on
// (its affinity mask on Linux, the hardware threads elsewhere), or OMP_NUM_THREADS when that is set to a positive number; never more
// than the machine's cores (more threads than cores only wait for each other).
std::size_t pool_threads();

// The cap on the pool's size: the machine's online cores.
std::size_t machine_cores();

// Forked children this process descends from, counted in each child as it starts: what a
// caller keeps about its process (the main thread) is stale when the count has changed.
std::uint64_t forks();

// OMP_NUM_THREADS read as the pool reads it: the number asked for, 0 when unset or not a
// positive number (the binding layer warns when it passes machine_cores()).
long requested_threads();

// True while the calling thread runs a task of the pool (nested parallel calls run inline).
bool in_task();

// Parallel work follows within a few milliseconds: the pool's sleeping threads get ready for it
// (they wait spinning, yielding the core to any other thread), so the first job does not wait
// for them to wake. Nothing happens while several callers share the pool.
void expect_work();

// Long native work ends early when asked to: on Ctrl-C (the work of the interpreter's main
// thread, where the signal's exception is raised) and when the process exits (all work). A job
// checks before each task and parallel work is cut into blocks of a few milliseconds, so a
// request is seen within one block. On Ctrl-C the thread that opened the scope runs its
// interrupt hook there (the binding layer's: the interpreter's handler, with the GIL): a hook
// that asks for no stop lets the work go on with the remaining blocks, as a handler that raises
// nothing lets Python code go on. Work cut short never returns a partial result: run_tasks
// throws Stopped once the job's running tasks have ended, and the binding layer, which opened
// the scope, turns it into the interpreter's exception or parks the thread at exit.
namespace stop {
struct Stopped {};

enum class Scope : unsigned char {
    None,            // runs to its end (the default: code that cannot take a Stopped)
    Exit,            // ends early when the process exits
    ExitOrInterrupt  // also on Ctrl-C
};

// What may end this thread's work from now on; returns the scope it replaces. The tasks of a
// job run under the scope of the thread that started the job.
Scope set_scope(Scope scope);
// True when this thread's work may be asked to end (its scope is not None).
bool watched();
// True when this thread's work should end now.
bool requested();
// Throws Stopped when requested().
void check();
// Ctrl-C also sets the interrupt request: a handler of ours wraps the one in place (the
// interpreter's), setting the request once that one has run. Cheap when ours is in place
// already; put back when something replaced it, with a request raised so the interrupted thread
// asks that handler about a signal it saw alone (the interrupted thread's block boundaries also
// put it back, when due); nothing happens while Ctrl-C is ignored or left to the default.
void watch_interrupts();
// True at most every 100 ms: when watch_interrupts() is worth its system call again.
bool watch_due();
// Forgets an interrupt request (the interpreter has seen the signal since), and a stop that
// its hook asked for.
void clear_interrupt();
// This thread's slots for the exception (type, value, traceback) an interrupt hook kept for the
// call to raise once its work has ended: one set per thread for the whole process, so the module
// that reports a stop finds what another module's work kept.
_object** pending_error();
// The calling thread's interrupt hook: hook(ctx) runs at a block boundary after Ctrl-C and
// returns true when the work should end. Returns the hook it replaces (nested scopes put it
// back). Threads without one (the pool's) stop only once the hook of the job's thread asked.
struct Hook {
    bool (*fn)(void*) = nullptr;
    void* ctx = nullptr;
};
Hook set_interrupt_hook(Hook hook);
// True once the process's exit hook has asked all work to end.
bool exiting();
}  // namespace stop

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
// Closes the gate and asks all work to end (stop::exiting()); true when every call in flight
// has left within `timeout_ms`. Otherwise the deadline has passed: from then on a thread whose
// native work ends parks instead of taking the GIL back (a thread that takes the GIL once the
// interpreter finalises is ended by a forced unwind, see above). See settle for the rest.
bool close_and_drain(long timeout_ms);
// After a drain that missed its deadline: waits up to `timeout_ms` for the threads still in
// flight to park, those taking the GIL back included (they wait only for the GIL, which the
// caller must not hold). True when none is left.
bool settle(long timeout_ms);
// Whether the thread `ident` (its pthread_self, as the interpreter's thread ident) has a call in
// flight. A thread running Python code called from one of our calls when the interpreter
// finalises would be unwound through our frames, releasing their Python objects without the
// GIL: past the deadline, the binding layer parks such threads at their next Python event.
bool in_flight(unsigned long ident);
// A thread is about to take the GIL back after native work: false once the drain's deadline
// has passed (the thread must park without it). Each true is followed by resumed().
bool resume();
// The thread holds the GIL again: false when the deadline passed meanwhile (the thread must
// release it and park).
bool resumed();
// The calls of this thread no longer count as in flight; the thread never runs again.
[[noreturn]] void park();
// Exactly once per process: true for the first caller (who registers the exit hook).
bool claim_hook();
}  // namespace exit_gate

}  // namespace zv::runtime
