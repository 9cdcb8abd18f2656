"""Whether the tests run against the sanitized build (make test-asan preloads its runtime)."""
import os

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
