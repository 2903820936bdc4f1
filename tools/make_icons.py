#!/usr/bin/env python3
"""Draw the transport-key icons into Resources/Icons/.

Each transport control (stop, play, fast forward, fast rewind, record,
pause) gets two 144 x 144 PNGs: an "inactive" state with a muted glyph on a
dark key, and an "active" state where the glyph is lit and the key gets a
coloured ring and a faint tint. Shapes are drawn at 4x and scaled down with
LANCZOS so the edges stay clean when the host shows them at 72 px.

Usage:  python3 tools/make_icons.py        (needs Pillow: apt-get install python3-pil)
"""

import sys
from pathlib import Path

try:
    from PIL import Image, ImageDraw
except ImportError:  # pragma: no cover - only hit on a machine without Pillow
    sys.exit("make_icons.py needs Pillow (apt-get install python3-pil)")

SIZE = 144
SCALE = 4
S = SIZE * SCALE  # drawing canvas edge
C = S / 2  # canvas centre

REPO_ROOT = Path(__file__).resolve().parent.parent
OUT_DIR = REPO_ROOT / "Resources" / "Icons"

# Key colours.
BASE = (10, 10, 12)  # outside the rounded key face
FACE_INACTIVE = (30, 31, 35)
FACE_ACTIVE = (40, 42, 47)
GLYPH_INACTIVE = (112, 114, 120)

# Lit colours per control; record keeps its own red in both states.
WHITE = (246, 246, 248)
GREEN = (52, 214, 110)
RED_ACTIVE = (255, 48, 48)
RED_INACTIVE = (120, 34, 34)


def mix(a, b, t):
    """Blend colour a towards b by t (0..1)."""
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def px(v):
    """Convert a length given in final-size pixels to canvas pixels."""
    return v * SCALE


# --- glyph shapes -----------------------------------------------------------
# All coordinates are in canvas pixels; glyphs sit inside a box roughly 56 %
# of the key edge so they read well at 72 px.

def right_triangle(draw, left, width, height, colour):
    top = C - height / 2
    draw.polygon([(left, top), (left, top + height), (left + width, C)], fill=colour)


def left_triangle(draw, right, width, height, colour):
    top = C - height / 2
    draw.polygon([(right, top), (right, top + height), (right - width, C)], fill=colour)


def glyph_stop(draw, colour):
    half = px(30)
    draw.rounded_rectangle([C - half, C - half, C + half, C + half], radius=px(4), fill=colour)


def glyph_play(draw, colour):
    width, height = px(66), px(76)
    # Centre the triangle halfway between its bounding box and its centroid,
    # which looks optically centred rather than pushed to the left.
    left = C - width / 2 + width / 12
    right_triangle(draw, left, width, height, colour)


def glyph_fastforward(draw, colour):
    width, height = px(44), px(64)
    left = C - width
    right_triangle(draw, left, width, height, colour)
    right_triangle(draw, left + width, width, height, colour)


def glyph_fastrewind(draw, colour):
    width, height = px(44), px(64)
    right = C + width
    left_triangle(draw, right, width, height, colour)
    left_triangle(draw, right - width, width, height, colour)


def glyph_record(draw, colour):
    r = px(34)
    draw.ellipse([C - r, C - r, C + r, C + r], fill=colour)


def glyph_pause(draw, colour):
    bar_w, bar_h, gap = px(20), px(66), px(16)
    top, bottom = C - bar_h / 2, C + bar_h / 2
    radius = px(3)
    draw.rounded_rectangle([C - gap / 2 - bar_w, top, C - gap / 2, bottom], radius=radius, fill=colour)
    draw.rounded_rectangle([C + gap / 2, top, C + gap / 2 + bar_w, bottom], radius=radius, fill=colour)


# name -> (glyph painter, lit colour, unlit colour)
ICONS = {
    "stop": (glyph_stop, WHITE, GLYPH_INACTIVE),
    "play": (glyph_play, GREEN, GLYPH_INACTIVE),
    "fastforward": (glyph_fastforward, WHITE, GLYPH_INACTIVE),
    "fastrewind": (glyph_fastrewind, WHITE, GLYPH_INACTIVE),
    "record": (glyph_record, RED_ACTIVE, RED_INACTIVE),
    "pause": (glyph_pause, WHITE, GLYPH_INACTIVE),
}


def render(painter, lit, unlit, active):
    img = Image.new("RGB", (S, S), BASE)
    draw = ImageDraw.Draw(img)

    inset, radius = px(4), px(24)
    face = [inset, inset, S - 1 - inset, S - 1 - inset]
    if active:
        draw.rounded_rectangle(face, radius=radius, fill=mix(FACE_ACTIVE, lit, 0.10),
                               outline=lit, width=px(5))
        painter(draw, lit)
    else:
        draw.rounded_rectangle(face, radius=radius, fill=FACE_INACTIVE)
        painter(draw, unlit)

    return img.resize((SIZE, SIZE), Image.LANCZOS)


def main():
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    for name, (painter, lit, unlit) in ICONS.items():
        for state, active in (("active", True), ("inactive", False)):
            path = OUT_DIR / f"{name}_{state}.png"
            render(painter, lit, unlit, active).save(path, optimize=True)
            print(path.relative_to(REPO_ROOT))


if __name__ == "__main__":
    main()
