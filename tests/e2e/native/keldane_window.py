#!/usr/bin/env python3
"""Runs the real keldane binary against a private X server.

  keldane_window.py stays-up KELDANE ARTIFACT_DIR
      the window opens and draws, the process stays up, SIGTERM ends it cleanly;
      a screenshot is kept in ARTIFACT_DIR
  keldane_window.py no-display KELDANE
      without any display the process exits 101 with "error while running Keldane"

Only the standard library: the screenshot is Xvfb's own framebuffer file (XWD),
converted to PNG here.
"""

import os
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SCREEN_WIDTH, SCREEN_HEIGHT = 1600, 1000
MIN_WIDTH, MIN_HEIGHT = 1040, 680
WINDOW_TIMEOUT = 120  # seconds; a loaded 2-core machine starts WebKit slowly
STAY_UP = 5
# The page's own background and accent colours: drawn, they show the page itself and not a
# blank or error surface.
PAGE_BACKGROUND = bytes.fromhex("0c0f15")
PAGE_ACCENT = bytes.fromhex("e7a84d")


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def fixture_env(root, display):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime")):
        path = os.path.join(root, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    # No accessibility bus and no session bus to autolaunch: nothing outlives the test.
    env["NO_AT_BRIDGE"] = "1"
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(root, "no-session-bus")
    if display is not None:
        env["DISPLAY"] = display
    return env


def start_xvfb(fbdir):
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{SCREEN_WIDTH}x{SCREEN_HEIGHT}x24",
         "-nolisten", "tcp", "-br", "-fbdir", fbdir],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 30
    while not number.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([read_end], [], [], remaining)[0]:
            server.kill()
            fail("Xvfb did not report its display within 30 seconds")
        chunk = os.read(read_end, 16)
        if not chunk:
            fail("Xvfb exited before reporting its display")
        number += chunk
    os.close(read_end)
    return server, ":" + number.decode().strip()


def read_framebuffer(path):
    """(width, height, rows of (r, g, b) bytes) from Xvfb's 24-bit ZPixmap XWD file."""
    with open(path, "rb") as f:
        data = f.read()
    header = struct.unpack(">25I", data[:100])
    header_size, width, height = header[0], header[4], header[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = header[7], header[11], header[12], header[19]
    if bits_per_pixel != 32:
        fail(f"unexpected framebuffer format: {bits_per_pixel} bits per pixel")
    offset = header_size + ncolors * 12
    rows = []
    for y in range(height):
        line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * 4]
        if byte_order == 0:  # LSB first: B G R X
            rgb = bytearray(width * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
        else:  # X R G B
            rgb = bytearray(width * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[1::4], line[2::4], line[3::4]
        rows.append(bytes(rgb))
    return width, height, rows


def drawn_box(width, height, rows):
    """Bounding box of everything that is not the black root window, or None."""
    top = bottom = left = right = None
    for y in range(height):
        row = rows[y]
        stripped = row.strip(b"\0")
        if not stripped:
            continue
        first = (len(row) - len(row.lstrip(b"\0"))) // 3
        last = (len(row.rstrip(b"\0")) - 1) // 3
        top = y if top is None else top
        bottom = y
        left = first if left is None else min(left, first)
        right = last if right is None else max(right, last)
    if top is None:
        return None
    return left, top, right - left + 1, bottom - top + 1


def sampled_colours(box, rows):
    """How often each colour occurs at every 7th pixel of every 7th row inside box."""
    counts = {}
    for row in rows[box[1]:box[1] + box[3]:7]:
        for i in range(box[0] * 3, (box[0] + box[2]) * 3, 21):
            colour = row[i:i + 3]
            counts[colour] = counts.get(colour, 0) + 1
    return counts


def shows_page(box, rows):
    counts = sampled_colours(box, rows)
    return max(counts, key=counts.get) == PAGE_BACKGROUND and PAGE_ACCENT in counts


def write_png(path, width, height, rows):
    raw = b"".join(b"\0" + row for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def stop(process, timeout=30):
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    return process.returncode


def stays_up(keldane, artifact_dir):
    os.makedirs(artifact_dir, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="keldane-window-") as root:
        fbdir = os.path.join(root, "fb")
        os.makedirs(fbdir)
        server, display = start_xvfb(fbdir)
        app = None
        try:
            log = open(os.path.join(root, "keldane.log"), "wb")
            app = subprocess.Popen([keldane], env=fixture_env(root, display), stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            framebuffer = os.path.join(fbdir, "Xvfb_screen0")
            deadline = time.monotonic() + WINDOW_TIMEOUT
            box = None
            while time.monotonic() < deadline:
                if app.poll() is not None:
                    break
                box = drawn_box(*read_framebuffer(framebuffer))
                if box and box[2] >= MIN_WIDTH and box[3] >= MIN_HEIGHT:
                    break
                time.sleep(1)
            if app.poll() is not None:
                log.close()
                fail(f"keldane exited with {app.returncode} before its window showed:\n" +
                     open(os.path.join(root, "keldane.log"), errors="replace").read())
            if not box or box[2] < MIN_WIDTH or box[3] < MIN_HEIGHT:
                fail(f"no window of at least {MIN_WIDTH}x{MIN_HEIGHT} was drawn within "
                     f"{WINDOW_TIMEOUT} seconds (drawn: {box})")
            while time.monotonic() < deadline and app.poll() is None:
                if shows_page(box, read_framebuffer(framebuffer)[2]):
                    break
                time.sleep(1)
            if not shows_page(box, read_framebuffer(framebuffer)[2]):
                fail(f"the window did not show the page's background {PAGE_BACKGROUND.hex()} with its "
                     f"accent {PAGE_ACCENT.hex()} within {WINDOW_TIMEOUT} seconds")
            time.sleep(STAY_UP)  # the page has loaded and painted; it must still be running
            if app.poll() is not None:
                fail(f"keldane exited with {app.returncode} after its window showed")
            width, height, rows = read_framebuffer(framebuffer)
            write_png(os.path.join(artifact_dir, "keldane-window.png"), width, height, rows)
            colours = sampled_colours(box, rows)
            if len(colours) < 3:
                fail("the window shows a blank surface")
            status = stop(app)
            if status != 0:
                fail(f"keldane ended with status {status} on SIGTERM, expected 0")
            print(f"window {box[2]}x{box[3]} at {box[0]},{box[1]}; screenshot in {artifact_dir}")
        finally:
            if app is not None:
                stop(app)
            stop(server)


def no_display(keldane):
    with tempfile.TemporaryDirectory(prefix="keldane-nodisplay-") as root:
        try:
            done = subprocess.run([keldane], env=fixture_env(root, None), stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            fail("keldane without a display did not exit within 60 seconds")
        stderr = done.stderr.decode(errors="replace")
        if done.returncode != 101:
            fail(f"exit status {done.returncode}, expected 101; stderr:\n{stderr}")
        if "error while running Keldane" not in stderr:
            fail(f"stderr lacks 'error while running Keldane':\n{stderr}")
        print(stderr.strip())


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "stays-up":
        stays_up(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "no-display":
        no_display(sys.argv[2])
    else:
        fail(__doc__)
