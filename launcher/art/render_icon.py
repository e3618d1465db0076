#!/usr/bin/env python3
"""Renders art/zandrel-mark.svg into the launcher's Windows icon file.

The icon holds seven PNG images (16, 24, 32, 48, 64, 128 and 256 pixels square, 32 bits per pixel
with alpha). Only the SVG subset that the mark uses is understood: <rect> with x, y, width,
height, optional rx and fill, and <polygon> with points and fill, all in a 256-unit view box.
Each pixel is sampled 4 x 4 times, so edges are smooth at every size. Standard library only.

    python3 launcher/art/render_icon.py launcher/art/zandrel-mark.svg bridge/static/zandrel-device-bridge.ico
"""
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
SAMPLES = 4
VIEW = 256.0


def parse_colour(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def load_shapes(path):
    shapes = []
    for element in ET.parse(path).getroot().iter():
        tag = element.tag.rsplit("}", 1)[-1]
        if tag == "rect":
            x, y = float(element.get("x", 0)), float(element.get("y", 0))
            w, h = float(element.get("width")), float(element.get("height"))
            r = float(element.get("rx", 0))
            shapes.append(("rect", (x, y, w, h, r), parse_colour(element.get("fill"))))
        elif tag == "polygon":
            numbers = [float(v) for v in element.get("points").replace(",", " ").split()]
            points = list(zip(numbers[0::2], numbers[1::2]))
            shapes.append(("polygon", points, parse_colour(element.get("fill"))))
    return shapes


def inside_rect(px, py, rect):
    x, y, w, h, r = rect
    if px < x or py < y or px > x + w or py > y + h:
        return False
    cx = min(max(px, x + r), x + w - r)
    cy = min(max(py, y + r), y + h - r)
    return (px - cx) ** 2 + (py - cy) ** 2 <= r * r


def inside_polygon(px, py, points):
    inside = False
    j = len(points) - 1
    for i, (xi, yi) in enumerate(points):
        xj, yj = points[j]
        if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def render(shapes, size):
    scale = VIEW / size
    rows = []
    for row in range(size):
        line = bytearray([0])  # PNG filter type 0 for the row
        for column in range(size):
            red = green = blue = alpha = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    px = (column + (sx + 0.5) / SAMPLES) * scale
                    py = (row + (sy + 0.5) / SAMPLES) * scale
                    colour = None
                    for kind, geometry, fill in shapes:  # later shapes paint over earlier ones
                        hit = inside_rect(px, py, geometry) if kind == "rect" else inside_polygon(px, py, geometry)
                        if hit:
                            colour = fill
                    if colour is not None:
                        red += colour[0]
                        green += colour[1]
                        blue += colour[2]
                        alpha += 1
            if alpha:
                line += bytes((round(red / alpha), round(green / alpha), round(blue / alpha),
                               round(255 * alpha / SAMPLES ** 2)))
            else:
                line += bytes(4)
        rows.append(bytes(line))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def icon(images):
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, image in images:
        side = 0 if size == 256 else size  # 0 stands for 256 in the directory
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        data += image
    return directory + data


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: render_icon.py MARK.svg OUTPUT.ico")
    shapes = load_shapes(sys.argv[1])
    images = [(size, render(shapes, size)) for size in SIZES]
    with open(sys.argv[2], "wb") as output:
        output.write(icon(images))


if __name__ == "__main__":
    main()
