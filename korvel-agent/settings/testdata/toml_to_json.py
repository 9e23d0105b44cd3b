#!/usr/bin/python3
"""Reads a TOML file with Python's own reader (tomllib) and prints it as JSON, for the settings tests."""
import json
import sys
import tomllib

with open(sys.argv[1], "rb") as f:
    data = tomllib.load(f)
json.dump(data, sys.stdout, ensure_ascii=False, sort_keys=True)
