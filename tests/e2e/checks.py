"""The named checks of one end-to-end run, shared by the scripts that drive the program."""

passes, failures = [], []


def check(name, ok, detail=""):
    """Prints one check and counts it; returns `ok`."""
    print(f"{'ok  ' if ok else 'FAIL'} {name}: {detail}")
    (passes if ok else failures).append(name)
    return ok


def summary():
    """Prints the tally and the failed names; the run's exit status."""
    print(f"{len(passes)} passed, {len(failures)} failed")
    if failures:
        print("failed: " + ", ".join(failures))
        return 1
    return 0
