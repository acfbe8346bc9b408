"""Key latency of the running window: X key press (Space on "Send Signal") to the pulse's
first write in the simulated board's log. The window must have the keyboard focus.

    keylat.py BOARD_LOG [KEY_BEFORE]

KEY_BEFORE, when given, is typed first, 300 ms before Space. Prints one key=value record.
The board's log has a clock of its own: Space is typed just after a poll read has been seen
in the log, so its time on that clock is the read's plus the wall time since it was seen. Only
a line read while the reader was waiting for it counts as just written: the lines that piled
up while the reader slept are read at once, long after they were written.
The figure includes xdotool's own start, the same on every side.
"""
import subprocess
import sys
import time

log = open(sys.argv[1])
log.seek(0, 2)  # what came before is no clock reading of now


def entries():
    """The log's new lines as (board ms, direction, port, wall time read, fresh): fresh when
    the read that brought the line came after one that found nothing new."""
    buf = ""
    waited = False
    while True:
        chunk = log.read()
        if not chunk:
            waited = True
            time.sleep(0.0005)
            continue
        buf += chunk
        *done, buf = buf.split("\n")
        now = time.monotonic()
        fresh, waited = waited, False
        for line in done:
            f = line.split()
            if len(f) >= 3:
                yield float(f[0]), f[1], f[2], now, fresh


if len(sys.argv) > 2:
    subprocess.run(["xdotool", "key", sys.argv[2]], check=True)
    time.sleep(0.3)
feed = entries()
for ms, d, port, seen, fresh in feed:
    if d == "IN" and port == "048C" and fresh and time.monotonic() - seen < 0.002:
        break
typed = time.monotonic()
key_ms = ms + (typed - seen) * 1000
subprocess.run(["xdotool", "key", "space"], check=True)
for ms, d, port, _, _ in feed:
    if d == "OUT" and port != "0CF8":  # a level register: the pulse
        break
print("what=key latency_ms=%.1f" % (ms - key_ms), flush=True)
