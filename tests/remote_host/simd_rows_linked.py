#!/usr/bin/env python3
"""Fails unless the given Windows program links libyuv's SIMD row functions
that its conversion (ARGBToI420) and whole-desktop scaling (bilinear
ARGBScale) pick on an SSSE3 processor. libyuv compiles them out when the
compiler does not define __SSE__ (the i686 default), leaving only the C rows."""
import re
import subprocess
import sys

ROWS = ["ARGBToYRow_SSSE3", "ARGBToUVRow_SSSE3", "InterpolateRow_SSSE3", "ScaleARGBFilterCols_SSSE3"]


def main():
    nm, exe = sys.argv[1:]
    out = subprocess.run([nm, exe], check=True, capture_output=True, text=True).stdout
    # Text symbols; i686 names carry a leading underscore.
    defined = set(re.findall(r"^\S+ T _?(\w+)$", out, re.M))
    missing = [r for r in ROWS if r not in defined]
    print(f"{exe}: {len(defined)} functions; libyuv rows {'missing: ' + ' '.join(missing) if missing else 'all linked'}")
    sys.exit(1 if missing else 0)


if __name__ == "__main__":
    main()
