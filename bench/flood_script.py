# The flood benchmark's fast launch script: writes about FLOOD_BYTES bytes of
# lines as fast as Python can, in batches of 1 to 64 KiB sent at random to
# standard output or standard error. Lines are 20 to 200 bytes; one in 250 is
# 60,000 to 65,500 bytes (within the gateway's longest line). Each ends with LF
# and holds no CR, so the gateway's log is exactly the standard-output bytes
# followed by the standard-error bytes. The same FLOOD_SEED gives the same bytes.
import os
import random

rng = random.Random(int(os.environ.get("FLOOD_SEED", "1")))
total = int(os.environ["FLOOD_BYTES"])
alphabet = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,:;-_=+/()[]{}<>!?#%&*@"
pool = bytes(rng.choice(alphabet) for _ in range(70000))
written = 0
while written < total:
    want = rng.randint(1024, 64 * 1024)
    lines = []
    size = 0
    while size < want:
        if rng.randrange(250) == 0:
            start = rng.randrange(1000)
            line = pool[start:start + rng.randint(59999, 65499)]
        else:
            start = rng.randrange(69000)
            line = pool[start:start + rng.randint(19, 199)]
        lines.append(line)
        lines.append(b"\n")
        size += len(line) + 1
    batch = b"".join(lines)
    fd = 1 if rng.randrange(2) else 2
    view = memoryview(batch)
    while view:
        view = view[os.write(fd, view):]
    written += len(batch)
