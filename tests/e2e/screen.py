"""What the screen shows: screenshots and pixels of windows, and which status
text the main window's label shows."""

import contextlib
import os
import shutil
import struct
import subprocess
import tempfile

from common import Failure, poll

STATUS_AT = (24, 104)  # lblStatus, client coordinates

PARADO = "O que estou fazendo: Parado"
SEM_INTERNET = "O que estou fazendo: Sem internet"
SEM_PERMISSAO = "O que estou fazendo: Sem permissão"


class Pictures:
    """Pictures of an X session's screen (the session gives run() and
    artifacts)."""

    def screenshot(self, name, window=None):
        path = os.path.join(self.artifacts, name)
        self.run(["import", "-window", str(window) if window else "root", path])
        return path

    def colours(self, window):
        """How many colours the window's picture on the screen has."""
        shot = self.run(["import", "-window", str(window), "png:-"])
        out = subprocess.run(["convert", "png:-", "-format", "%k", "info:"], input=shot,
                             stdout=subprocess.PIPE).stdout
        return int(out or b"0")

    def wait_painted(self, window, min_colours=8, timeout=5):
        """Waits until the window shows a picture, not just its background."""
        return poll(lambda: self.colours(window) >= min_colours, timeout, 0.05,
                    "window %d to be painted" % window)

    def region_rgb(self, window, x, y, w, h):
        """Raw RGB bytes of a client-area rectangle of a window."""
        shot = self.run(["import", "-window", str(window), "png:-"])
        return subprocess.run(
            ["convert", "png:-", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8",
             "rgb:-"], input=shot, stdout=subprocess.PIPE, check=True).stdout


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24])


def ink_rows(rgb, w, h):
    """The rows of an RGB picture with anything but its top-left colour."""
    background = rgb[0:3] * w
    rows = [r for r in range(h) if rgb[r * w * 3:(r + 1) * w * 3] != background]
    if not rows:
        raise Failure("the label renderer drew nothing")
    return range(rows[0], rows[-1] + 1)


def render_label(x, renderer, path, text, font=()):
    """Draws text as a label of the program's windows shows it, into the PNG
    at path, with the label renderer on the session's X server (under Wine
    when the session runs Windows programs: the same fonts as the program)."""
    # Errors to a file, not a pipe: a process Wine starts beside a program
    # may keep a pipe open after the program has ended.
    with tempfile.TemporaryFile() as errors:
        code = subprocess.run(x.command([renderer, x.native_path(path), text, *font]),
                              env=dict(x.env, LC_ALL="pt_BR.UTF-8"), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=errors, timeout=60).returncode
        if code != 0 or not os.path.exists(path):
            errors.seek(0)
            raise Failure("the label renderer failed with %d: %s" %
                          (code, errors.read().decode(errors="replace")[-2000:]))


def find_text(x, window, renderer, text, font):
    """Where in the window's client area the text shows, drawn as a label in
    the font (see render_label); None when it does not show."""
    folder = tempfile.mkdtemp(prefix="selvora-ref-")
    try:
        path = os.path.join(folder, "text.png")
        render_label(x, renderer, path, text, font)
        w, h = png_size(path)
        rgb = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], stdout=subprocess.PIPE,
                             check=True).stdout
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    # The ink's bounding box, searched for row by row in the window's picture.
    rows = ink_rows(rgb, w, h)
    background = rgb[0:3]
    columns = [c for c in range(w) if any(rgb[(r * w + c) * 3:(r * w + c + 1) * 3] != background
                                          for r in rows)]
    left, right = columns[0], columns[-1] + 1
    block = [rgb[(r * w + left) * 3:(r * w + right) * 3] for r in rows]
    shot = x.run(["import", "-window", str(window), "png:-"])
    size = subprocess.run(["convert", "png:-", "-format", "%w %h", "info:"], input=shot,
                          stdout=subprocess.PIPE, check=True).stdout.split()
    sw, sh = int(size[0]), int(size[1])
    pixels = subprocess.run(["convert", "png:-", "-depth", "8", "rgb:-"], input=shot,
                            stdout=subprocess.PIPE, check=True).stdout
    for y in range(sh - len(block) + 1):
        line = pixels[y * sw * 3:(y + 1) * sw * 3]
        start = line.find(block[0])
        while start >= 0:
            if start % 3 == 0 and all(
                    pixels[((y + i) * sw) * 3 + start:((y + i) * sw) * 3 + start + len(row)] == row
                    for i, row in enumerate(block)):
                return (start // 3 - left, y - rows[0])
            start = line.find(block[0], start + 1)
    return None


class LabelReader:
    """Tells which of some texts a label shows, by comparing its pixels with
    reference renderings of the candidate texts made by the label renderer on
    the same X server, with the same font and style as the window. at: the
    label's place in the window's client area; font: the renderer's
    [FAMILY PIXELS [WINDOW-COLOUR]] (default: the main window's)."""

    def __init__(self, x, renderer, texts, at, font=()):
        self.x = x
        self.at = at
        self.refs = {}
        folder = tempfile.mkdtemp(prefix="selvora-ref-")
        try:
            for i, text in enumerate(texts):
                path = os.path.join(folder, "%d.png" % i)
                render_label(x, renderer, path, text, font)
                w, h = png_size(path)
                rgb = subprocess.run(["convert", path, "-depth", "8", "rgb:-"],
                                     stdout=subprocess.PIPE, check=True).stdout
                self.refs[text] = (w, h, rgb, ink_rows(rgb, w, h))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        # A longer text starts with the same pixels as a shorter one: compare
        # over the widest reference, the rest of the row being background.
        self.width = max(ref[0] for ref in self.refs.values())
        self.height = max(ref[1] for ref in self.refs.values())

    def read(self, window):
        shot = self.x.region_rgb(window, self.at[0], self.at[1], self.width, self.height)
        for text, ref in self.refs.items():
            if self._matches(shot, *ref):
                return text
        return None

    def _matches(self, shot, w, h, rgb, rows):
        """The rows where the reference has ink are the same on the screen,
        and the rest of each of them is background. (Above and below, a
        neighbouring label's box may overlap this one's.)"""
        stride = self.width * 3
        if len(shot) != stride * self.height:
            return False
        background = rgb[0:3]  # the reference's top-left pixel: the window colour
        for row in rows:
            line = shot[row * stride:(row + 1) * stride]
            if line[:w * 3] != rgb[row * w * 3:(row + 1) * w * 3]:
                return False
            rest = line[w * 3:]
            if rest != background * (len(rest) // 3):
                return False
        return True

    def wait_for(self, window, timeout=5):
        seen = [None]

        def probe():
            seen[0] = self.read(window)
            return seen[0]

        with contextlib.suppress(Failure):
            poll(probe, timeout, 0.1, "a known status text")
        return seen[0]


class StatusReader(LabelReader):
    """Which status text lblStatus shows."""

    def __init__(self, x, renderer, texts=(PARADO, SEM_INTERNET)):
        super().__init__(x, renderer, texts, STATUS_AT)
