# longline.py SIZE_MIB [OFFSET NEEDLE]: points this process's command line
# (prctl PR_SET_MM_MAP, unprivileged) at SIZE_MIB MiB of its own memory:
# its words, NULs, and NEEDLE at byte OFFSET when given; then sleeps.
import ctypes, mmap, os, sys, time
size = int(sys.argv[1]) << 20
m = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
head = b"/usr/bin/python3\0longline.py\0"
m[0:len(head)] = head
if len(sys.argv) > 3:
    off = int(sys.argv[2]); n = sys.argv[3].encode()
    m[off:off + len(n)] = n
m[size - 1:size] = b"\0"
addr = ctypes.addressof(ctypes.c_char.from_buffer(m))
f = open("/proc/self/stat").read().rsplit(")", 1)[1].split()
# fields after ")" start at field 3
g = lambda k: int(f[k - 3])
libc = ctypes.CDLL(None, use_errno=True)
libc.sbrk.restype = ctypes.c_void_p
class MM(ctypes.Structure):
    _fields_ = [(n, ctypes.c_uint64) for n in ("start_code", "end_code", "start_data", "end_data", "start_brk", "brk",
                 "start_stack", "arg_start", "arg_end", "env_start", "env_end")] + [("auxv", ctypes.c_uint64), ("auxv_size", ctypes.c_uint32), ("exe_fd", ctypes.c_uint32)]
mm = MM(g(26), g(27), g(45), g(46), g(47), libc.sbrk(0), g(28), addr, addr + size, g(50), g(51), 0, 0, 0xffffffff)
PR_SET_MM, PR_SET_MM_MAP = 35, 14
if libc.prctl(PR_SET_MM, PR_SET_MM_MAP, ctypes.byref(mm), ctypes.sizeof(mm), 0) != 0:
    print("prctl failed", ctypes.get_errno(), file=sys.stderr); sys.exit(1)
print("ready", flush=True)
time.sleep(3600)
