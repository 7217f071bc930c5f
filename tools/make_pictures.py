#!/usr/bin/python3
"""Draws the pictures of the branded forms and the program's icons.

Run with Debian's Python and Pillow (python3-pil); the results are committed:

    /usr/bin/python3 tools/make_pictures.py [resources-folder]

resources/pictures/
    fundo.jpg     background of the splash screen, 710 x 429, 24-bit JPEG
    mascara.bmp   its outline, 710 x 429, 8-bit palette BMP, cut-away pixels pure yellow
    icone.png     green folder-like icon, 48 x 48 RGBA
    logo.jpg      maker's logo for the About box, 341 x 162, 24-bit JPEG
resources/icons/
    tray.ico      wristwatch, one 32 x 32 image in 16 colours with mask (766 bytes)
    main.ico      program icon (16, 32 and 48 pixels, 32-bit)
    main16.png, main.png (32), main48.png   the same lettering as PNG
    main64.png, main128.png, main256.png    the 32-pixel picture enlarged by 2, 4
                  and 8 without smoothing, for the desktop's icon theme (the
                  Linux package installs these and the three above in hicolor)
"""

import os
import struct
import sys

from PIL import Image, ImageDraw, ImageFont

FONT_DIR = "/usr/share/fonts/truetype/dejavu"
YELLOW = (255, 255, 0)

BACKGROUND_SIZE = (710, 429)
# The outline must span exactly these columns and rows (right/bottom exclusive).
OUTLINE_BOX = (0, 1, 705, 429)


def font(name, size):
    return ImageFont.truetype(os.path.join(FONT_DIR, name), size)


# --------------------------------------------------------------------------- logo card


def logo_card(width, height, lettering_size, tagline_size):
    """The maker's card, upright, as RGBA: translucent blue with the lettering
    (and the tagline below it when tagline_size is not 0)."""
    card = Image.new("RGBA", (width, height), (0, 0, 0, 0))
    d = ImageDraw.Draw(card)
    d.rounded_rectangle((0, 0, width - 1, height - 1), radius=10, fill=(20, 60, 130, 175),
                        outline=(255, 255, 255, 200), width=2)
    # a lighter sheen across the upper half; drawn on its own layer because
    # ImageDraw replaces pixels instead of blending them
    sheen = Image.new("RGBA", (width, height), (0, 0, 0, 0))
    ImageDraw.Draw(sheen).rounded_rectangle((4, 4, width - 5, height // 2), radius=8,
                                            fill=(255, 255, 255, 40))
    card = Image.alpha_composite(card, sheen)
    d = ImageDraw.Draw(card)
    lettering = font("DejaVuSerif-BoldItalic.ttf", lettering_size)
    tagline = font("DejaVuSans.ttf", tagline_size or 10)
    text = "Quorvane"
    box = d.textbbox((0, 0), text, font=lettering)
    tw, th = box[2] - box[0], box[3] - box[1]
    tx = (width - tw) // 2 - box[0]
    ty = (height * 2 // 5 if tagline_size else height // 2) - th // 2 - box[1]
    shadow = Image.new("RGBA", (width, height), (0, 0, 0, 0))
    ImageDraw.Draw(shadow).text((tx + 2, ty + 2), text, font=lettering, fill=(0, 10, 40, 140))
    card = Image.alpha_composite(card, shadow)
    d = ImageDraw.Draw(card)
    d.text((tx, ty), text, font=lettering, fill=(255, 255, 255, 255))
    if not tagline_size:
        return card
    sub = "Buscando o futuro"
    sbox = d.textbbox((0, 0), sub, font=tagline)
    d.text(((width - (sbox[2] - sbox[0])) // 2 - sbox[0], ty + th + tagline_size // 2 + box[1]),
           sub, font=tagline, fill=(230, 240, 255, 235))
    return card


def card_shape(width, height):
    """The card's outline as a hard-edged 1-bit picture (same rounding as the card)."""
    shape = Image.new("L", (width, height), 0)
    ImageDraw.Draw(shape).rounded_rectangle((0, 0, width - 1, height - 1), radius=10, fill=255)
    return shape


# --------------------------------------------------------------------------- splash


def splash_pictures():
    w, h = BACKGROUND_SIZE
    # Panel: light grey, rounded corners, over the lower part of the picture.
    panel_box = (0, 72, 701, h - 1)
    panel_shape = Image.new("L", BACKGROUND_SIZE, 0)
    ImageDraw.Draw(panel_shape).rounded_rectangle(panel_box, radius=18, fill=255)

    # Card: tilted so that it rises towards the upper right, its tip on row 1 and
    # its right-most corner on column 704.
    cw, ch, angle = 262, 84, 11
    card = logo_card(cw, ch, 38, 0).rotate(angle, resample=Image.BICUBIC, expand=True)
    shape = card_shape(cw, ch).rotate(angle, resample=Image.NEAREST, expand=True)
    sx0, sy0, sx1, _ = shape.getbbox()
    ox = OUTLINE_BOX[2] - sx1
    oy = OUTLINE_BOX[1] - sy0
    card_layer = Image.new("RGBA", BACKGROUND_SIZE, (0, 0, 0, 0))
    card_layer.paste(card, (ox, oy))
    card_shape_full = Image.new("L", BACKGROUND_SIZE, 0)
    card_shape_full.paste(shape, (ox, oy))

    # Background picture: what is cut away later is plain white.
    picture = Image.new("RGBA", BACKGROUND_SIZE, (255, 255, 255, 255))
    panel = Image.new("RGBA", BACKGROUND_SIZE, (0, 0, 0, 0))
    pd = ImageDraw.Draw(panel)
    pd.rounded_rectangle(panel_box, radius=18, fill=(222, 222, 222, 255),
                         outline=(150, 150, 150, 255), width=2)
    # a soft band of shade along the panel's top
    for i in range(24):
        g = 200 + i
        pd.line((18, panel_box[1] + 2 + i, panel_box[2] - 18, panel_box[1] + 2 + i),
                fill=(g, g, g, 255))
    picture = Image.alpha_composite(picture, panel)
    picture = Image.alpha_composite(picture, card_layer)
    background = picture.convert("RGB")

    # Mask: everything outside the panel and the card is pure yellow.
    keep = Image.new("L", BACKGROUND_SIZE, 0)
    keep.paste(255, (0, 0), panel_shape)
    keep.paste(255, (0, 0), card_shape_full)
    mask = Image.new("P", BACKGROUND_SIZE, 0)
    palette = [255, 255, 0, 0, 0, 0] + [0, 0, 0] * 254
    mask.putpalette(palette)
    mask.paste(1, (0, 0), keep)
    box = keep.point(lambda v: 255 if v else 0).getbbox()
    if box != OUTLINE_BOX:
        raise SystemExit(f"outline spans {box}, expected {OUTLINE_BOX}")
    # Areas the mask keeps must also be drawn in the background (no white holes).
    return background, mask


def folder_icon():
    scale = 8
    size = 48 * scale
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    s = scale
    # back of the folder with its tab
    d.rounded_rectangle((3 * s, 8 * s, 20 * s, 16 * s), radius=2 * s, fill=(34, 110, 40, 255))
    d.rounded_rectangle((3 * s, 12 * s, 45 * s, 42 * s), radius=3 * s, fill=(34, 110, 40, 255))
    # a sheet of paper peeking out
    d.rectangle((7 * s, 15 * s, 41 * s, 30 * s), fill=(246, 246, 240, 255))
    # front flap, lighter green with a light edge
    d.rounded_rectangle((2 * s, 19 * s, 46 * s, 44 * s), radius=3 * s, fill=(76, 175, 80, 255),
                        outline=(30, 96, 36, 255), width=s)
    d.line((4 * s, 21 * s, 44 * s, 21 * s), fill=(160, 222, 150, 255), width=s)
    return img.resize((48, 48), Image.LANCZOS)


# --------------------------------------------------------------------------- tray icon

# Standard 16-colour palette of Windows icons.
VGA16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
    (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
    (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, DARK_GREY, SILVER, WHITE = 0, 8, 7, 15


def wristwatch():
    """32 x 32 rows of palette indices, None for transparent."""
    n = 32
    px = [[None] * n for _ in range(n)]
    cx = cy = 15.5

    # metal strap above and below: silver with darker link lines
    for y in list(range(0, 8)) + list(range(24, 32)):
        for x in range(11, 21):
            edge = x in (11, 20)
            px[y][x] = DARK_GREY if edge or y % 3 == 0 else SILVER
    # case and dial
    for y in range(n):
        for x in range(n):
            r2 = (x - cx) ** 2 + (y - cy) ** 2
            if r2 <= 10.6 ** 2:
                px[y][x] = DARK_GREY if r2 > 9.6 ** 2 else SILVER
            if r2 <= 8.4 ** 2:
                px[y][x] = WHITE
    # crown on the right
    for y in (15, 16):
        px[y][27] = DARK_GREY
        px[y][28] = DARK_GREY
    # hour marks
    for x, y in ((15, 8), (16, 8), (23, 15), (23, 16), (15, 23), (16, 23), (8, 15), (8, 16)):
        px[y][x] = BLACK
    # hands: minute hand up, hour hand to the right and slightly down (about 3 o'clock)
    for y in range(9, 17):
        px[y][15] = BLACK
        px[y][16] = BLACK
    for x in range(15, 21):
        px[16][x] = BLACK
        px[15][x] = BLACK
    return px


def ico_4bpp(pixels):
    n = 32
    header = struct.pack("<HHH", 0, 1, 1)
    xor_size = n * 16
    and_size = n * 4
    image_size = 40 + 16 * 4 + xor_size + and_size
    entry = struct.pack("<BBBBHHII", n, n, 16, 0, 1, 4, image_size, 6 + 16)
    info = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 4, 0, xor_size + and_size, 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in VGA16)
    xor = bytearray()
    andmask = bytearray()
    for y in reversed(range(n)):
        row = pixels[y]
        for x in range(0, n, 2):
            hi = row[x] if row[x] is not None else 0
            lo = row[x + 1] if row[x + 1] is not None else 0
            xor.append((hi << 4) | lo)
        bits = 0
        for x in range(n):
            bits = (bits << 1) | (1 if row[x] is None else 0)
        andmask += struct.pack(">I", bits)
    data = header + entry + info + palette + bytes(xor) + bytes(andmask)
    assert len(data) == 766, len(data)
    return data


# --------------------------------------------------------------------------- main icon

GLYPHS = {
    "0": ["###", "#.#", "#.#", "#.#", "###"],
    "1": ["#", "#", "#", "#", "#"],
    "9": ["###", "#.#", "###", "..#", "###"],
    ":": [".", "#", ".", "#", "."],
    "/": [".#", ".#", "##", "#.", "#."],
    "S": ["###", "#..", "###", "..#", "###"],
    "E": ["###", "#..", "##.", "#..", "###"],
    "T": ["###", ".#.", ".#.", ".#.", ".#."],
}
# A wider "1" where there is room for it.
GLYPH_ONE_WIDE = [".#", "##", ".#", ".#", ".#"]


def text_width(text, scale, wide_one):
    widths = [len((GLYPH_ONE_WIDE if c == "1" and wide_one else GLYPHS[c])[0]) for c in text]
    return (sum(widths) + len(text) - 1) * scale


def draw_text(img, text, top, scale=1, wide_one=True):
    x = (img.width - text_width(text, scale, wide_one)) // 2
    for c in text:
        glyph = GLYPH_ONE_WIDE if c == "1" and wide_one else GLYPHS[c]
        for gy, row in enumerate(glyph):
            for gx, cell in enumerate(row):
                if cell == "#":
                    for dy in range(scale):
                        for dx in range(scale):
                            img.putpixel((x + gx * scale + dx, top + gy * scale + dy),
                                         (0, 0, 0, 255))
        x += (len(glyph[0]) + 1) * scale


def main_icon(size):
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    if size == 16:
        draw_text(img, "0:00", 2)
        draw_text(img, "SET", 9)
    elif size == 32:
        draw_text(img, "00:00:00", 2)
        draw_text(img, "01/01/1900", 9, wide_one=False)
        draw_text(img, "SET", 17, scale=2)
    else:
        draw_text(img, "00:00:00", 4)
        draw_text(img, "01/01/1900", 13)
        draw_text(img, "SET", 25, scale=3)
    return img


def ico_32bpp(images):
    """An icon file with one 32-bit DIB (with an AND mask) per picture."""
    header = struct.pack("<HHH", 0, 1, len(images))
    entries = b""
    blobs = b""
    offset = 6 + 16 * len(images)
    for img in images:
        n = img.width
        and_stride = ((n + 31) // 32) * 4
        info = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
        xor = bytearray()
        andmask = bytearray()
        for y in reversed(range(n)):
            bits = bytearray(and_stride)
            for x in range(n):
                r, g, b, a = img.getpixel((x, y))
                xor += bytes((b, g, r, a))
                if a == 0:
                    bits[x // 8] |= 0x80 >> (x % 8)
            andmask += bits
        blob = info + bytes(xor) + bytes(andmask)
        entries += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(blob), offset)
        blobs += blob
        offset += len(blob)
    return header + entries + blobs


# --------------------------------------------------------------------------- main


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    pictures = os.path.join(root, "pictures")
    icons = os.path.join(root, "icons")
    os.makedirs(pictures, exist_ok=True)
    os.makedirs(icons, exist_ok=True)

    background, mask = splash_pictures()
    background.save(os.path.join(pictures, "fundo.jpg"), quality=92)
    mask.save(os.path.join(pictures, "mascara.bmp"))
    folder_icon().save(os.path.join(pictures, "icone.png"))

    logo = Image.new("RGBA", (341, 162), (255, 255, 255, 255))
    card = logo_card(250, 96, 38, 13).rotate(8, resample=Image.BICUBIC, expand=True)
    logo.alpha_composite(card, ((341 - card.width) // 2, (162 - card.height) // 2))
    logo.convert("RGB").save(os.path.join(pictures, "logo.jpg"), quality=92)

    with open(os.path.join(icons, "tray.ico"), "wb") as f:
        f.write(ico_4bpp(wristwatch()))
    sizes = {16: "main16.png", 32: "main.png", 48: "main48.png"}
    images = []
    for size, name in sizes.items():
        img = main_icon(size)
        img.save(os.path.join(icons, name))
        images.append(img)
    with open(os.path.join(icons, "main.ico"), "wb") as f:
        f.write(ico_32bpp(images))
    # Larger sizes for the desktop: every pixel of the 32-pixel picture
    # becomes a square, so the lettering stays sharp.
    for factor in (2, 4, 8):
        size = 32 * factor
        main_icon(32).resize((size, size), Image.NEAREST).save(
            os.path.join(icons, "main%d.png" % size))


if __name__ == "__main__":
    main()
