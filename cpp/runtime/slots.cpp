// Process-wide slots (see slots.hpp).
#include "runtime/slots.hpp"

#include <map>
#include <mutex>
#include <string>

namespace zv::runtime {

void*& process_slot(const char* key) {
    static std::mutex lock;
    static auto* slots = new std::map<std::string, void*>();  // never destroyed: outlives teardown
    std::lock_guard<std::mutex> hold(lock);
    return (*slots)[key];  // a map's elements never move
}

}  // namespace zv::runtime
