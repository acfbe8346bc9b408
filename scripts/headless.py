"""Drives the window on a virtual X server as a person would, and says what it shows.

    headless.py PROFILE SCREENSHOT PID

Waits for the program on the accessibility bus, clicks "Send Signal" with the mouse,
prints each new text of the window's labels as it comes ("Draw Open", then the verdict),
and saves the window as a PNG. Exits 0 on PASS, 1 on FAIL or when something does not
come in time, or when the program (PID) ends first. Run with Debian's python3 (the one
with the gi module).
"""
import ctypes
import os
import struct
import sys
import time
import zlib

import pyatspi
from gi.repository import GLib

APP = "Tillkick"
program = 0


def fail(why):
    print("run.sh: " + why, file=sys.stderr)
    try:  # a box the program shows instead
        for box in app() or []:
            if box is not None and box.getRoleName() == "alert":
                texts = [c.name for c in box if c.getRoleName() == "label"]
                print('run.sh: the program shows a box "%s": %s' % (box.name, " ".join(texts)),
                      file=sys.stderr)
    except Exception:  # the bus or the program is gone
        pass
    sys.exit(1)


def pump(seconds):
    end = time.monotonic() + seconds
    ctx = GLib.MainContext.default()
    while time.monotonic() < end:
        while ctx.iteration(False):
            pass
        time.sleep(0.01)


def running():
    try:
        with open("/proc/%d/stat" % program) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_for(what, check, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        found = check()
        if found:
            return found
        if not running():
            fail("the program ended before showing its %s" % what)
        pump(0.02)
    fail("no %s within %d s" % (what, seconds))


def child(parent, role, name=None):
    if parent is None:
        return None
    for c in parent:
        if c is not None and c.getRoleName() == role and (name is None or c.name == name):
            return c
    return None


def app():
    return child(pyatspi.Registry.getDesktop(0), "application", APP)


def sensitive(o):
    return o is not None and o.getState().contains(pyatspi.STATE_SENSITIVE)


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


def screenshot(path, x, y, w, h):
    """The screen's rectangle as an RGB PNG, read with XGetImage (a 24-bit TrueColor screen)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XDestroyImage = None  # a macro; the process ends soon after
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        fail("cannot open the virtual display for the screenshot")
    img = x11.XGetImage(dpy, x11.XDefaultRootWindow(dpy), x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
    if not img or img.contents.bits_per_pixel != 32:
        fail("cannot read the screen for the screenshot")
    im = img.contents
    raw = ctypes.string_at(im.data, im.bytes_per_line * h)
    rows = bytearray()
    for r in range(h):
        line = raw[r * im.bytes_per_line:r * im.bytes_per_line + 4 * w]
        rows.append(0)  # filter: none
        if im.byte_order == 0:  # LSBFirst: B G R X
            rows += bytes(b for px in zip(line[2::4], line[1::4], line[0::4]) for b in px)
        else:
            rows += bytes(b for px in zip(line[1::4], line[2::4], line[3::4]) for b in px)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b""))


def main():
    global program
    profile, shot, program = sys.argv[1], sys.argv[2], int(sys.argv[3])
    said = []

    def on_text(e):
        try:
            if e.source.getRoleName() == "label" and e.any_data:
                said.append(e.any_data)
        except Exception:  # the label is gone by now
            pass

    pyatspi.Registry.registerEventListener(on_text, "object:text-changed:insert")
    frame = wait_for("window on the accessibility bus", lambda: child(app(), "frame"), 20)
    button = wait_for('enabled "Send Signal"',
                      lambda: (lambda b: b if sensitive(b) else None)(
                          child(frame, "push button", "Send Signal")), 10)
    labels = [c.name for c in frame if c.getRoleName() == "label" and c.name]
    print("The %s window shows: %s" % (profile.upper(), ", ".join('"%s"' % t for t in labels)))
    pump(0.3)
    said.clear()

    bx, by, bw, bh = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    print('Clicking "Send Signal"')
    sys.stdout.flush()
    pyatspi.Registry.generateMouseEvent(bx + bw // 2, by + bh // 2, "b1c")
    verdict = None
    end = time.monotonic() + 5  # the pulse, then the poll's ticks, 200 ms apart
    while verdict is None and time.monotonic() < end:
        pump(0.02)
        while said:
            text = said.pop(0)
            print(text)
            sys.stdout.flush()
            if text in ("PASS", "FAIL"):
                verdict = text
    if verdict is None:
        fail("no verdict within 5 s of the click")
    pump(0.2)  # the window repaints with the last text
    fx, fy, fw, fh = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    screenshot(shot, fx, fy, fw, fh)
    print("Screenshot of the window: %s" % shot)
    sys.exit(0 if verdict == "PASS" else 1)


main()
