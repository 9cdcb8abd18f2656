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

std::atomic<int>& process_int(const char* key, int initial) {
    static std::mutex lock;
    static auto* ints = new std::map<std::string, std::atomic<int>>();  // never destroyed, like the slots
    std::lock_guard<std::mutex> hold(lock);
    return ints->try_emplace(key, initial).first->second;
}

}  // namespace zv::runtime
