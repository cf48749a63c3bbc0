"""Checks that every line of a session capture is the canonical compact JSON text of its value:
members sorted at every depth, no spaces, non-ASCII written as itself. Prints the first line
that differs and exits 1; exits 0 when all lines re-serialise byte for byte."""
import json
import sys


def main(path):
    with open(path, "rb") as f:
        data = f.read().decode("utf-8")
    if data and not data.endswith("\n"):
        print("the text does not end with a line feed")
        return 1
    for number, line in enumerate(data.split("\n")[:-1], 1):
        again = json.dumps(json.loads(line), sort_keys=True, separators=(",", ":"),
                           ensure_ascii=False)
        if again != line:
            print(f"line {number} differs:\n{line}\n{again}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
