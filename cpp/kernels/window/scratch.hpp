// Scratch buffers a thread keeps between calls.
//
// A panel calls a window kernel once per column of a few thousand values: fresh buffers on every
// call cost page faults and zero-filling on the order of the kernel's own work. Each thread keeps
// one scratch of each kind for vectors up to kKeptValues long (its buffers then stay below a few
// megabytes); a longer vector takes its own, freed with the call. The kernels are leaves (none
// calls another kernel of the same kind), so one kept scratch per kind and thread is never in
// use twice at once.
#pragma once

#include <cstddef>
#include <optional>

namespace zv::kernels {

inline constexpr std::size_t kKeptValues = std::size_t(1) << 14;

template <class S>
class ThreadScratch {
  public:
    explicit ThreadScratch(std::size_t values) : s_(values <= kKeptValues ? &kept() : &own_.emplace()) {}
    ThreadScratch(const ThreadScratch&) = delete;
    ThreadScratch& operator=(const ThreadScratch&) = delete;
    S& operator*() { return *s_; }

  private:
    static S& kept() {
        thread_local S s;
        return s;
    }
    std::optional<S> own_;
    S* s_;
};

}  // namespace zv::kernels
