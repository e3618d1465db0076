#!/usr/bin/env python3
"""Finds the launcher's progress window in a screenshot and checks its painted pixels.

The window's client area starts with the 6-pixel orange strip; from its top-left corner the
background, the icon, the progress track and the bar (full, in the failure colour) sit at fixed
offsets. ImageMagick converts the screenshot to a plain PPM, read here without other libraries.
    check_window_pixels.py SCREENSHOT.png
"""
import subprocess
import sys

STRIP = (241, 90, 42)
BACKGROUND = (248, 246, 241)
TRACK = (221, 217, 209)
FAILED = (183, 56, 56)


def load(path):
    data = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], check=True, capture_output=True).stdout
    fields = []
    position = 0
    while len(fields) < 4:  # magic, width, height, maximum
        while data[position:position + 1].isspace():
            position += 1
        end = position
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[position:end])
        position = end
    position += 1
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[position:]


def main():
    width, height, pixels = load(sys.argv[1])

    def at(x, y):
        i = (y * width + x) * 3
        return tuple(pixels[i:i + 3])

    # The strip's top-left corner: an orange run at least 300 pixels wide with orange 5 rows below.
    corner = None
    for y in range(height - 180):
        row_start = None
        for x in range(width):
            if at(x, y) == STRIP:
                if row_start is None:
                    row_start = x
                if x - row_start >= 300 and at(row_start, y + 5) == STRIP and at(row_start, y + 6) != STRIP:
                    corner = (row_start, y)
                    break
            else:
                row_start = None
        if corner:
            break
    if corner is None:
        print("no progress window strip found")
        return 1
    left, top = corner
    right = left
    while right + 1 < width and at(right + 1, top) == STRIP:
        right += 1
    client_width = right - left + 1
    print(f"client area at ({left}, {top}), {client_width} pixels wide")

    checks = [
        ("strip row 0", (left + 200, top), STRIP),
        ("strip row 5", (left + 200, top + 5), STRIP),
        ("background under the strip", (left + 200, top + 8), BACKGROUND),
        ("background left of the bar", (left + 27, top + 126), BACKGROUND),
        ("bar start (failed colour)", (left + 28, top + 123), FAILED),
        ("bar middle (failed colour)", (left + client_width // 2, top + 126), FAILED),
        # A full bar ends exactly at W - 28, the track's own end.
        ("bar end (failed colour)", (left + client_width - 29, top + 128), FAILED),
        ("background right of the bar", (left + client_width - 28, top + 125), BACKGROUND),
        ("background above the bar", (left + client_width // 2, top + 122), BACKGROUND),
        ("background under the bar", (left + client_width // 2, top + 129), BACKGROUND),
        ("icon tile (orange)", (left + 26 + 5, top + 22 + 27), STRIP),
        ("icon letter (white)", (left + 26 + 27, top + 22 + 15), (255, 255, 255)),
    ]
    failed = False
    for name, (x, y), expected in checks:
        seen = at(x, y)
        ok = all(abs(a - b) <= 6 for a, b in zip(seen, expected))
        print(f"{'ok ' if ok else 'BAD'} {name} at ({x}, {y}): {seen}, expected {expected}")
        failed |= not ok
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
