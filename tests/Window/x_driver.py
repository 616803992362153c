#!/usr/bin/python3
"""Plays the user and the window manager on a private X display for the
window tests: the display has neither, so nothing else ever closes, focuses,
resizes or types into a test's window.

The window tests of one run share the display and may run side by side: a
test that types or clicks moves its window to a place of its own first, and
the pointer rests at the bottom-left corner, where no test puts a window.

Usage: x_driver.py (--window XID | --pid PID) STEP...

--pid waits (bounded) for the mapped top-level window of that process.
Steps run in order; each is on the server (XSync) before the next:
  close              the window manager's close request (WM_DELETE_WINDOW)
  focus, unfocus     the input focus to the window, then to nothing
  keys A+B+...       presses the keys in order, releases them in reverse
                     (XTest, as a keyboard would): "a", "shift+a", "Caps_Lock"
  resize W H         the window's size, as a window manager sets it
  move X Y           the window's place, raised above the others; a negative
                     value counts from the screen's right or bottom edge
  click3 X Y         the right button at X, Y inside the window (XTest)
  away               the pointer to the screen's bottom-left corner
  state              prints "viewable" or "unmapped"
  wait-file PATH T   waits (bounded) until the file at PATH holds the text T
Exit 0 when every step was done, 1 with a line on stderr otherwise.
"""
import ctypes
import os
import select
import sys
import time

from Xlib import X, XK, display, protocol
from Xlib.ext import xtest

BOUND_S = 60  # a generous bound for the waits; they end on the event


def fail(text):
    sys.stderr.write("x_driver: %s\n" % text)
    sys.exit(1)


def wait_readable(fd, end):
    """Blocks until fd can be read or the bound passes; False at the bound."""
    left = end - time.monotonic()
    return left > 0 and bool(select.select([fd], [], [], left)[0])


def window_of_pid(d, pid):
    pid_atom = d.intern_atom("_NET_WM_PID")
    root = d.screen().root
    # Every map of a top-level window wakes the wait; the tree is read again
    # only then.
    root.change_attributes(event_mask=X.SubstructureNotifyMask)
    d.sync()
    end = time.monotonic() + BOUND_S
    while True:
        for w in root.query_tree().children:
            try:
                prop = w.get_full_property(pid_atom, X.AnyPropertyType)
                if prop and prop.value[0] == pid and w.get_attributes().map_state == X.IsViewable:
                    return w
            except Exception:  # a window that went away meanwhile
                continue
        mapped = False
        while not mapped:
            while d.pending_events() and not mapped:
                mapped = d.next_event().type == X.MapNotify
            if not mapped and not wait_readable(d.fileno(), end):
                fail("no mapped window of process %d" % pid)


IN_MODIFY, IN_CLOSE_WRITE, IN_MOVED_TO, IN_CREATE = 0x2, 0x8, 0x80, 0x100


def wait_file_holds(path, text):
    """Waits until the file holds text, woken by the kernel's notice of each
    change in its folder (inotify), at most BOUND_S."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0:
        fail("inotify_init1 failed: errno %d" % ctypes.get_errno())
    folder = os.path.dirname(os.path.abspath(path)).encode()
    if libc.inotify_add_watch(fd, folder, IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0:
        fail("cannot watch %s: errno %d" % (folder.decode(), ctypes.get_errno()))
    end = time.monotonic() + BOUND_S
    try:
        while True:
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    if text in f.read():
                        return
            except OSError:
                pass
            if not wait_readable(fd, end):
                fail("%s never held %r" % (path, text))
            os.read(fd, 65536)  # the notices themselves say nothing more
    finally:
        os.close(fd)


def keycode(d, name):
    sym = XK.string_to_keysym(name)
    code = d.keysym_to_keycode(sym) if sym else 0
    if not code:
        fail("no key for %r" % name)
    return code


def main(argv):
    d = display.Display()
    if len(argv) < 2:
        fail("usage: (--window XID | --pid PID) STEP...")
    if argv[0] == "--window":
        w = d.create_resource_object("window", int(argv[1], 0))
    elif argv[0] == "--pid":
        w = window_of_pid(d, int(argv[1]))
    else:
        fail("first argument must be --window or --pid")
    steps = argv[2:]
    i = 0
    while i < len(steps):
        step = steps[i]
        i += 1
        if step == "close":
            protocols = d.intern_atom("WM_PROTOCOLS")
            ev = protocol.event.ClientMessage(window=w, client_type=protocols,
                                              data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
            w.send_event(ev, event_mask=X.NoEventMask)
        elif step == "focus":
            w.set_input_focus(X.RevertToNone, X.CurrentTime)
        elif step == "unfocus":
            d.set_input_focus(X.NONE, X.RevertToNone, X.CurrentTime)
        elif step == "keys":
            codes = [keycode(d, k) for k in steps[i].split("+")]
            i += 1
            for c in codes:
                xtest.fake_input(d, X.KeyPress, c)
            for c in reversed(codes):
                xtest.fake_input(d, X.KeyRelease, c)
        elif step == "resize":
            w.configure(width=int(steps[i]), height=int(steps[i + 1]))
            i += 2
        elif step == "move":
            s = d.screen()
            x, y = int(steps[i]), int(steps[i + 1])
            x += s.width_in_pixels if x < 0 else 0
            y += s.height_in_pixels if y < 0 else 0
            w.configure(x=x, y=y, stack_mode=X.Above)
            i += 2
        elif step == "click3":
            pos = d.screen().root.translate_coords(w, int(steps[i]), int(steps[i + 1]))
            i += 2
            xtest.fake_input(d, X.MotionNotify, x=pos.x, y=pos.y)
            xtest.fake_input(d, X.ButtonPress, 3)
            xtest.fake_input(d, X.ButtonRelease, 3)
        elif step == "away":
            s = d.screen()
            xtest.fake_input(d, X.MotionNotify, x=0, y=s.height_in_pixels - 1)
        elif step == "state":
            viewable = w.get_attributes().map_state == X.IsViewable
            print("viewable" if viewable else "unmapped")
        elif step == "wait-file":
            path, text = steps[i], steps[i + 1]
            i += 2
            wait_file_holds(path, text)
        else:
            fail("unknown step %r" % step)
        d.sync()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
