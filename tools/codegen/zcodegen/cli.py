"""What every generator entry point shares: the common options and loading the resolved model."""

import argparse

from . import exceptions, parse


def parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser()
    ap.add_argument("--descriptor-set", required=True)
    ap.add_argument("--exceptions", required=True, help="the codec's table (names of functions)")
    ap.add_argument("--out", required=True)
    ap.add_argument("--namespace", default="zorvi::meshtastic")
    return ap


def load_model(args):
    return parse.build(parse.read_descriptor_set(args.descriptor_set), exceptions.load(args.exceptions),
                       args.namespace)
