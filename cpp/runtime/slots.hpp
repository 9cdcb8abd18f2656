// Process-wide slots: one pointer per key, the same for every extension module. A static in a
// header is one per module (each module is its own shared object), so state that several modules
// must read alike (the deferred names, the package's own objects) is kept here instead.
#pragma once

#include <atomic>

namespace zv::runtime {

// The slot named `key`, null until first set. Callers hold the GIL (slots keep Python objects),
// which also orders their reads and writes; the slot itself lives as long as the process.
void*& process_slot(const char* key);

// The process-wide integer named `key`, `initial` when its first caller creates it. Read and
// written from any thread, without the GIL (the kernels' hot loops read one).
std::atomic<int>& process_int(const char* key, int initial);

}  // namespace zv::runtime
