#!/usr/bin/python3
"""Checks the frame pipeline's JPEGs with an independent decoder (djpeg) and an independent reading of the
file layout: SOI, JFIF 1.02 APP0, SOF0, DQT (luminance), DQT (chrominance), the four standard Huffman tables in
their own segments, one interleaved 4:4:4 scan, no restart markers, EOI. The quantisation tables must be the
Annex K tables scaled by the quality; the decoded picture must be close to the source.

Usage: check_jpeg_corpus.py <corpus writer program>
"""
import math
import os
import subprocess
import sys
import tempfile

LUMA = [
    16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56,
    14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
]
CHROMA = [
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99, 99, 99,
    47, 66, 99, 99, 99, 99, 99, 99,
] + [99] * 32
ZIGZAG = [
    0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7,
    14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39,
    46, 53, 60, 61, 54, 47, 55, 62, 63,
]

DC_LUMA = ([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0], list(range(12)))
DC_CHROMA = ([0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0], list(range(12)))
AC_LUMA = ([0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D], bytes.fromhex(
    "01020300041105122131410613516107227114328191a1082342b1c11552d1f0"
    "2433627282090a161718191a25262728292a3435363738393a43444546474849"
    "4a535455565758595a636465666768696a737475767778797a83848586878889"
    "8a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5"
    "c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8"
    "f9fa"))
AC_CHROMA = ([0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77], bytes.fromhex(
    "000102031104052131061241510761711322328108144291a1b1c109233352f0"
    "156272d10a162434e125f11718191a262728292a35363738393a434445464748"
    "494a535455565758595a636465666768696a737475767778797a828384858687"
    "88898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3"
    "c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae2e3e4e5e6e7e8e9eaf2f3f4f5f6f7f8"
    "f9fa"))


for _bits, _vals in (DC_LUMA, DC_CHROMA, AC_LUMA, AC_CHROMA):
    assert sum(_bits) == len(_vals)


def scaled_table(base, quality):
    q = min(max(quality, 1), 100)
    scale = 5000 // q if q < 50 else 200 - 2 * q
    return [min(max((v * scale + 50) // 100, 1), 255) for v in base]


def segments(data):
    """The header segments up to and including SOS: (marker, body)."""
    assert data[:2] == b"\xff\xd8", "no SOI"
    pos, out = 2, []
    while True:
        assert data[pos] == 0xFF, f"no marker at {pos}"
        marker = data[pos + 1]
        length = (data[pos + 2] << 8) | data[pos + 3]
        out.append((marker, data[pos + 4:pos + 2 + length]))
        pos += 2 + length
        if marker == 0xDA:
            return out, pos


def check_layout(data, width, height, quality):
    segs, scan_start = segments(data)
    markers = [m for m, _ in segs]
    assert markers == [0xE0, 0xC0, 0xDB, 0xDB, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA], [hex(m) for m in markers]

    app0 = segs[0][1]
    assert app0 == b"JFIF\x00" + bytes([1, 2, 0, 0, 1, 0, 1, 0, 0]), app0

    sof = segs[1][1]
    assert sof[0] == 8, "sample precision"
    assert (sof[1] << 8 | sof[2], sof[3] << 8 | sof[4]) == (height, width)
    assert sof[5] == 3
    assert sof[6:] == bytes([1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1]), sof[6:].hex()

    for (_, body), table_id, base in ((segs[2], 0, LUMA), (segs[3], 1, CHROMA)):
        assert len(body) == 65 and body[0] == table_id, "DQT header"
        want = scaled_table(base, quality)
        got = [0] * 64
        for k, natural in enumerate(ZIGZAG):
            got[natural] = body[1 + k]
        assert got == want, f"DQT {table_id} at quality {quality}: {got} != {want}"

    for (_, body), tc_th, (bits, vals) in zip(segs[4:8], (0x00, 0x10, 0x01, 0x11),
                                               (DC_LUMA, AC_LUMA, DC_CHROMA, AC_CHROMA)):
        assert body[0] == tc_th, f"DHT class/id {body[0]:#x}"
        assert list(body[1:17]) == bits, f"DHT {tc_th:#x} code counts"
        assert bytes(body[17:]) == bytes(vals), f"DHT {tc_th:#x} values"

    sos = segs[8][1]
    assert sos == bytes([3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0]), sos.hex()

    # Entropy-coded data: every 0xFF is stuffed (no restart or other markers) up to the final EOI.
    assert data[-2:] == b"\xff\xd9", "no EOI at the end"
    scan = data[scan_start:-2]
    i = scan.find(b"\xff")
    while i != -1:
        assert i + 1 < len(scan) and scan[i + 1] == 0, f"marker {scan[i + 1]:#x} inside the scan"
        i = scan.find(b"\xff", i + 2)


def read_ppm(data):
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    return int(fields[1]), int(fields[2]), data[pos + 1:]


def psnr(a, b):
    se = sum((x - y) * (x - y) for x, y in zip(a, b))
    return 99.0 if se == 0 else 10 * math.log10(255 * 255 * len(a) / se)


def main():
    writer = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([writer, folder], check=True)
        with open(os.path.join(folder, "manifest.txt")) as f:
            cases = [line.split() for line in f if line.strip()]
        assert len(cases) >= 12, f"only {len(cases)} cases"
        for name, w, h, q in cases:
            w, h, q = int(w), int(h), int(q)
            path = os.path.join(folder, name + ".jpg")
            with open(path, "rb") as f:
                data = f.read()
            with open(os.path.join(folder, name + ".rgb"), "rb") as f:
                source = f.read()
            try:
                check_layout(data, w, h, q)
                ppm = subprocess.run(["djpeg", "-ppm", path], check=True, capture_output=True).stdout
                dw, dh, pixels = read_ppm(ppm)
                assert (dw, dh) == (w, h), f"djpeg size {dw}x{dh}"
                assert len(pixels) == len(source) == w * h * 3
                p = psnr(pixels, source)
                floor = 21.0 if q < 65 else 26.0
                if q == 1:
                    floor = 15.0
                assert p > floor, f"PSNR {p:.2f} dB below {floor}"
                print(f"ok   {name}: {w}x{h} q{q} {len(data)} bytes, PSNR {p:.2f} dB")
            except AssertionError as e:
                failures += 1
                print(f"FAIL {name}: {e}")
            except subprocess.CalledProcessError as e:
                failures += 1
                print(f"FAIL {name}: djpeg: {e.stderr.decode(errors='replace')}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
