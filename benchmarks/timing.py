"""Shared timing helper for the benchmark scripts."""
import time


def best(func, repeat=3):
    """The fastest of `repeat` runs of `func()`, in seconds: the least disturbed by a shared machine."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        func()
        times.append(time.perf_counter() - start)
    return min(times)
