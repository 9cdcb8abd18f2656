"""Run a snippet in a fresh interpreter: extension modules load once per process, so load-time
behaviour is only observable in a new one."""
import os
import subprocess
import sys
import textwrap

from time_limits import limit


def run_fresh(code):
    env = dict(os.environ)
    src = os.path.dirname(os.path.dirname(__import__("zelvanto").__file__))
    env["PYTHONPATH"] = os.pathsep.join([src, env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=limit(120))
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()
