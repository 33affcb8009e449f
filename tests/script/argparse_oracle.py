"""Resolves option words with Python's argparse over a given option table.

Reads {"options": [{"key", "names"}], "words": [...]} as JSON on standard input and writes, for
each word, {"key": KEY}, {"ambiguous": [NAMES]} or {"unrecognized": true} as one JSON object keyed
by the word. Every option is made a flag so that only name resolution is compared.
"""

import argparse
import json
import sys


class Refused(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Refused(message)


def main():
    request = json.load(sys.stdin)
    parser = Parser(add_help=False, allow_abbrev=True)
    for option in request["options"]:
        parser.add_argument(*option["names"], dest=option["key"], action="store_true")
    marker = "could match "
    answers = {}
    for word in request["words"]:
        try:
            namespace = parser.parse_args([word])
        except Refused as refused:
            text = str(refused)
            if text.startswith("ambiguous option:"):
                answers[word] = {"ambiguous": text[text.index(marker) + len(marker):].split(", ")}
            else:
                answers[word] = {"unrecognized": True}
            continue
        chosen = [key for key, on in vars(namespace).items() if on]
        answers[word] = {"key": chosen[0]} if len(chosen) == 1 else {"unrecognized": True}
    json.dump(answers, sys.stdout)


if __name__ == "__main__":
    main()
