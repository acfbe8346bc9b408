"""The window as a screen reader or a station script reads it, through AT-SPI.

    atspi.py tree PROFILE DRAWER_CMD   the tree; "Send Signal" pressed through its action;
                                       the verdict and the button's greying seen as events
    atspi.py alarm                     a start-up alarm read and answered through the bus
    atspi.py keys                      three boxes answered: OK's action, Return, Space
    atspi.py registered                waits until the program is on the bus
    atspi.py absent SECONDS            the program stays off the bus that long
    atspi.py listen-keys               a screen reader's key listener, until ended

Run with Debian's python3 (the one with the gi module). Every wait is bounded; a failed
check exits 1 with the reason.
"""
import sys
import time

import pyatspi
from gi.repository import GLib

APP = "Tillkick"
events = []


def fail(why):
    print("FAIL: " + why, file=sys.stderr)
    sys.exit(1)


def pump(seconds):
    """Lets events arrive for that long."""
    end = time.monotonic() + seconds
    ctx = GLib.MainContext.default()
    while time.monotonic() < end:
        while ctx.iteration(False):
            pass
        time.sleep(0.01)


def wait_for(what, check, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        found = check()
        if found:
            return found
        pump(0.02)
    fail("no " + what)


def app():
    for a in pyatspi.Registry.getDesktop(0):
        if a is not None and a.name == APP:
            return a
    return None


def states(o):
    return {pyatspi.stateToString(s) for s in o.getState().getStates()}


def child(parent, role, name=None):
    for c in parent:
        if c is not None and c.getRoleName() == role and (name is None or c.name == name):
            return c
    return None


def text_of(o):
    t = o.queryText()
    return t.getText(0, t.characterCount)


def listen():
    def on_event(e):
        try:
            source = (e.source.getRoleName(), e.source.name)
        except Exception:  # gone by now
            source = (None, None)
        events.append((str(e.type), e.detail1, e.any_data, source))

    on_event.keep = True
    pyatspi.Registry.registerEventListener(
        on_event, "object:text-changed:insert", "object:state-changed:sensitive",
        "object:state-changed:focused", "object:property-change:accessible-name",
        "window:create", "window:activate", "window:destroy")
    return on_event


def fresh():
    """Forgets the events so far, those still on their way included."""
    pump(0.3)
    events.clear()


def seen(kind, **want):
    def check():
        for e in events:
            t, detail1, data, source = e
            if not t.startswith(kind):
                continue
            if "detail1" in want and detail1 != want["detail1"]:
                continue
            if "data" in want and data != want["data"]:
                continue
            if "source" in want and source != want["source"]:
                continue
            return e
        return None
    return check


def tree(profile, drawer_cmd):
    model, version = {"kr50": ("PTV-KR50", "V1.2.1_WIO"), "kr40": ("PTV-KR40", "V1.2.2_WIO")}[profile]
    listen()
    a = wait_for("application " + APP, app)
    frame = wait_for("frame", lambda: child(a, "frame", "  "))
    if not {"showing", "visible", "enabled"} <= states(frame):
        fail("frame states %s" % states(frame))
    button = wait_for("enabled Send Signal",
                      lambda: (lambda b: b if b and "sensitive" in states(b) else None)(
                          child(frame, "push button", "Send Signal")))
    # The controls a person sees, in the layout's order; the hidden ones are not there.
    shown = [(c.getRoleName(), c.name) for c in frame]
    want = [("label", ""), ("label", "Draw Close"), ("label", version),
            ("image", "TILLKICK logo"), ("label", model), ("push button", "Send Signal")]
    if shown != want:
        fail("children %s, want %s" % (shown, want))
    for c in frame:
        if not {"showing", "visible"} <= states(c):
            fail("%s %r not showing: %s" % (c.getRoleName(), c.name, states(c)))
    action = button.queryAction()
    if action.nActions != 1 or action.getName(0) != "click":
        fail("button actions: %s" % [action.getName(i) for i in range(action.nActions)])
    if "focusable" not in states(button):
        fail("button not focusable")
    image = child(frame, "image")
    if image.queryImage().imageDescription != "TILLKICK logo":
        fail("image description %r" % image.queryImage().imageDescription)
    if text_of(child(frame, "label", model)) != model:
        fail("model label text")

    fresh()
    if not action.doAction(0):
        fail("click refused")
    wait_for("PASS inserted", seen("object:text-changed:insert", data="PASS"))
    wait_for("status Draw Open", seen("object:text-changed:insert", data="Draw Open"))
    wait_for("button greyed", seen("object:state-changed:sensitive", detail1=0,
                                   source=("push button", "Send Signal")))
    status = child(frame, "label", "PASS")
    if status is None or text_of(status) != "PASS":
        fail("no status line reading PASS: %s" % [(c.getRoleName(), c.name) for c in frame])
    if "sensitive" in states(button) or "enabled" in states(button):
        fail("button not greyed while the drawer is open: %s" % states(button))
    if action.doAction(0):  # the board's log tells that nothing happened either
        fail("the greyed button's click accepted")
    pump(0.5)
    fresh()
    with open(drawer_cmd, "w") as f:
        f.write("shut\n")
    wait_for("button enabled again", seen("object:state-changed:sensitive", detail1=1,
                                          source=("push button", "Send Signal")))
    wait_for("status Draw Close", seen("object:text-changed:insert", data="Draw Close"))
    print("tree ok: %s" % shown)


def alert_box(name):
    def check():
        a = app()
        if a is None:
            return None
        for c in a:
            if c is not None and c.getRoleName() == "alert" and c.name == name:
                return c
        return None
    return check


def alarm():
    listen()
    box = wait_for("alert Alarm", alert_box("Alarm"))
    label = child(box, "label")
    text = "Unable to get GPIO address, please check the chipset Settings!"
    if label is None or label.name != text or text_of(label) != text:
        fail("alarm text %r" % (label.name if label else None))
    ok = child(box, "push button", "OK")
    if ok is None or ok.queryAction().getName(0) != "click":
        fail("no OK button with a click")
    if not {"modal", "showing"} <= states(box):
        fail("alert states %s" % states(box))
    # The main window is not shown while the start-up sequence runs.
    if child(app(), "frame") is not None:
        fail("main window shown with the alarm open")
    if not ok.queryAction().doAction(0):
        fail("OK refused")
    wait_for("alarm closed", lambda: alert_box("Alarm")() is None)
    frame = wait_for("frame", lambda: child(app(), "frame", "  "))
    button = wait_for("Send Signal", lambda: child(frame, "push button", "Send Signal"))
    pump(0.5)
    if "sensitive" in states(button):
        fail("Send Signal enabled after the alarm")
    print("alarm ok")


def keys():
    """The foreign chipset's three boxes: OK's action, then Return, then Space."""
    listen()
    gen = pyatspi.Registry.generateKeyboardEvent
    first = wait_for("box Tillkick", alert_box("Tillkick"))
    if child(first, "label").name != "12341022":
        fail("first box text %r" % child(first, "label").name)
    child(first, "push button", "OK").queryAction().doAction(0)
    for keysym in (0xFF0D, 0x20):  # Return, space
        box = wait_for("box Alarm", alert_box("Alarm"))
        for kind in ("window:create", "window:activate"):
            wait_for(kind + " of the box", seen(kind, source=("alert", "Alarm")))
        ok = child(box, "push button", "OK")
        wait_for("OK focused", lambda: "focused" in states(ok))
        wait_for("focus event", seen("object:state-changed:focused", detail1=1,
                                     source=("push button", "OK")))
        c = box.queryComponent()
        x, y, w, h = c.getExtents(pyatspi.DESKTOP_COORDS)
        pyatspi.Registry.generateMouseEvent(x + w // 2, y + 5, "abs")
        fresh()
        gen(keysym, None, pyatspi.KEY_SYM)
        wait_for("box answered by key %#x" % keysym, seen("window:destroy"))
    print("keys ok")


def main():
    mode = sys.argv[1]
    if mode == "tree":
        tree(sys.argv[2], sys.argv[3])
    elif mode == "alarm":
        alarm()
    elif mode == "keys":
        keys()
    elif mode == "registered":
        a = wait_for("application " + APP, app)
        wait_for("frame", lambda: child(a, "frame"))
        print("registered")
    elif mode == "listen-keys":
        def on_key(event):
            return False  # takes no key
        pyatspi.Registry.registerKeystrokeListener(
            on_key, mask=pyatspi.allModifiers(), synchronous=True, preemptive=True)
        while True:
            pump(1)
    elif mode == "absent":
        end = time.monotonic() + float(sys.argv[2])
        while time.monotonic() < end:
            if app() is not None:
                fail("the program is on the bus")
            pump(0.1)
        print("absent ok")
    else:
        fail("unknown mode " + mode)


main()
