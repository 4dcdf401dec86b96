#!/usr/bin/python3
"""Independent reference for the panel's text geometry.

Usage: font_metrics.py FONT SIZE TEXT...
For each text prints one line: width ink_left ink_right
  width      sum of hmtx advances plus 'kern' pairs, scaled by SIZE/(hhea.ascent - hhea.descent)
  ink_left   first glyph's xMin (glyf) scaled, relative to the pen start
  ink_right  pen position of the last inked glyph plus its xMax, scaled
"""
import sys
from fontTools.ttLib import TTFont


def main():
    font = TTFont(sys.argv[1])
    size = float(sys.argv[2])
    hhea = font["hhea"]
    s = size / (hhea.ascent - hhea.descent)
    cmap = font.getBestCmap()
    hmtx = font["hmtx"].metrics
    glyf = font["glyf"]
    pairs = {}
    if "kern" in font:
        for table in font["kern"].kernTables:
            if getattr(table, "format", None) == 0:
                pairs.update(table.kernTable)
    order = font.getGlyphOrder()
    for text in sys.argv[3:]:
        pen = 0.0
        prev = None
        left = None
        right = None
        for ch in text:
            name = cmap.get(ord(ch), order[0])
            if prev is not None:
                pen += pairs.get((prev, name), 0) * s
            g = glyf[name]
            if g.numberOfContours != 0 and hasattr(g, "xMin"):
                if left is None:
                    left = pen + g.xMin * s
                right = pen + g.xMax * s
            pen += hmtx[name][0] * s
            prev = name
        print(f"{pen:.9f} {left if left is not None else 0:.9f} {right if right is not None else 0:.9f}")


main()
