"""What zelvanto does when the process exits with threads still inside its calls.

The exit hook is installed on the first call of any of zelvanto's modules. It asks the calls in
flight to stop, as Ctrl-C does, and waits for them; a call started after that never starts.
"""

# Seconds the exit hook waits for calls in flight before the interpreter finalises anyway; a
# thread whose call ends after that never runs Python again. Read when the hook runs, so it may be
# set at any time before the exit (a number >= 0).
WAIT = 10.0
