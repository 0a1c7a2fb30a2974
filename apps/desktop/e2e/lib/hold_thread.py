# Holds one thread of another process still, as a read stuck on a stalled disk would, while
# the rest of that process runs on: ptrace(2) seizes and interrupts just that thread. Prints
# "held" once it is stopped, and lets it go when a line (or end of input) arrives on stdin,
# or when this helper ends (the kernel detaches a dead tracer's threads).
import ctypes
import os
import sys

PTRACE_DETACH = 17
PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207
WALL = 0x40000000

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def ptrace(request, tid):
    if libc.ptrace(request, tid, None, None) != 0:
        error = ctypes.get_errno()
        sys.exit(f"ptrace {request} on {tid}: {os.strerror(error)}")


tid = int(sys.argv[1])
ptrace(PTRACE_SEIZE, tid)
ptrace(PTRACE_INTERRUPT, tid)
os.waitpid(tid, WALL)
print("held", flush=True)
sys.stdin.readline()
ptrace(PTRACE_DETACH, tid)
