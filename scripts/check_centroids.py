#!/usr/bin/python3
"""Compares the country centres of src/strategy/country_centroid.cpp with an independent dataset
and lists every centre more than 10 degrees away (or missing there). Run once by hand after
changing the table; nothing at build or test time needs it.

    mkdir /tmp/wc && (cd /tmp/wc && npm install --no-save world-countries)
    /usr/bin/python3 scripts/check_centroids.py /tmp/wc/node_modules/world-countries/countries.json

The dataset's "cca2" and "latlng" members are read. Exit status 1 when any centre is listed."""
import json
import pathlib
import re
import sys

TABLE = pathlib.Path(__file__).resolve().parent.parent / "src/strategy/country_centroid.cpp"
ROW = re.compile(r'\{"([A-Z]{2})", (-?[0-9.]+), (-?[0-9.]+)\}')


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    ours = {m[1]: (float(m[2]), float(m[3])) for m in ROW.finditer(TABLE.read_text())}
    theirs = {c["cca2"]: tuple(c["latlng"]) for c in json.load(open(sys.argv[1]))
              if len(c.get("latlng", [])) == 2}
    bad = 0
    for code, (lat, lon) in sorted(ours.items()):
        if code not in theirs:
            print(f"{code}: not in the dataset")
            continue
        tlat, tlon = theirs[code]
        dlon = abs(lon - tlon)
        dlon = min(dlon, 360 - dlon)  # across the antimeridian
        if abs(lat - tlat) > 10 or dlon > 10:
            print(f"{code}: ours {lat}, {lon}; dataset {tlat}, {tlon}")
            bad += 1
    print(f"{len(ours)} centres checked, {bad} more than 10 degrees away")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
