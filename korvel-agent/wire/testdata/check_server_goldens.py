#!/usr/bin/python3
"""Checks the server-message goldens against an independent MessagePack implementation.

Each entry of server_messages.golden holds a message as a Python value (the form the client app decodes) and
the hex bytes that the agent must write for it. This script packs every value with python3-msgpack and fails
unless the result is exactly the recorded hex, and unpacks every hex back to the value. With --write it
records the packed hex in place of the old one instead (for new entries).
"""
import ast
import pathlib
import sys

import msgpack

GOLDEN = pathlib.Path(__file__).with_name("server_messages.golden")


def parse(text):
    entries, current = [], {}
    for line in text.splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        key, _, rest = line.partition(": ")
        if key == "name":
            current = {"name": rest}
            entries.append(current)
        elif key in ("value", "hex"):
            current[key] = rest
        else:
            raise SystemExit(f"unexpected line: {line!r}")
    return entries


def main():
    write = "--write" in sys.argv
    text = GOLDEN.read_text(encoding="utf-8")
    failures = 0
    out_lines = []
    for e in parse(text):
        value = ast.literal_eval(e["value"])
        packed = msgpack.packb(value, use_bin_type=True).hex()
        if write:
            e["hex"] = packed
        elif e.get("hex") != packed:
            print(f"{e['name']}: recorded {e.get('hex')}\n{' ' * len(e['name'])}  packed   {packed}")
            failures += 1
            continue
        back = msgpack.unpackb(bytes.fromhex(e["hex"]), raw=False, strict_map_key=False)
        if back != value:
            print(f"{e['name']}: unpacks to {back!r}")
            failures += 1
        out_lines += [f"name: {e['name']}", f"value: {e['value']}", f"hex: {e['hex']}", ""]
    if write:
        header = [l for l in text.splitlines() if l.startswith("#")]
        GOLDEN.write_text("\n".join(header + [""] + out_lines), encoding="utf-8")
    if failures:
        print(f"{failures} golden(s) differ from python3-msgpack")
        return 1
    print(f"{len(parse(text))} goldens agree with python3-msgpack {msgpack.version}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
