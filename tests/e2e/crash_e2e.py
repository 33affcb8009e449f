#!/usr/bin/python3
"""The real program killed outright (SIGKILL) while the simulated radio keeps sending: during a
conversation's deletion, a chat wipe and a passphrase change, at moments drawn at random. After each
kill, every stored file opens under the key the storage names and its database passes
integrity_check; after the restart nothing that was shown and not deleted is missing and nothing
deleted comes back. Race rounds send a message while a deletion saves and kill the program within
a second of the deletion's answer: the message must be there after the restart. Receive rounds kill
the program at a random moment while the radio sends on and nothing else runs: every message that
the program had shown must come back from its journal.

A bounded number of rounds by default; ZORVI_STRESS asks for 30 race rounds and 10 of each kind.
Runs on a desktop bus with no Secret Service, so the storage key lies in storage.key (or, in
passphrase mode, wrapped in storage.json) where this script can read it.

Usage: crash_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import base64
import ctypes
import ctypes.util
import glob
import json
import os
import random
import signal
import sqlite3
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, summary  # noqa: E402
from chat_e2e import invoke, program_environment, programs_of, stop_program, wait_for, wait_in_page  # noqa: E402
from simulator import start_simulator, tell  # noqa: E402
from webdriver import Driver, Session, WebDriverError  # noqa: E402

RADIO = 0x0a1b2c3d
FRIEND, STRANGER = 0x10000001, 0x10000002  # the simulator's first two nodes
KEEP, GONE = f"dm:{FRIEND}", f"dm:{STRANGER}"
PASSPHRASES = ["correct horse battery", "staple tram unicorn"]
STRESS = bool(os.environ.get("ZORVI_STRESS"))
RACE_ROUNDS = 30 if STRESS else 3
KIND_ROUNDS = 10 if STRESS else 2
RECEIVE_ROUNDS = 20 if STRESS else 3

sodium = ctypes.CDLL(ctypes.util.find_library("sodium"))
if sodium.sodium_init() < 0:
    raise RuntimeError("libsodium did not start")
ASSOCIATED = b"zorvi storage v1.0"


def unseal(key, blob):
    """The plaintext of one container, or None when it doesn't open under `key`."""
    if key is None or len(blob) < 44 or blob[:4] != b"ZOV1":
        return None
    nonce, sealed = blob[4:28], blob[28:]
    out = ctypes.create_string_buffer(max(1, len(sealed) - 16))
    length = ctypes.c_ulonglong()
    rc = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(
        out, ctypes.byref(length), None, sealed, ctypes.c_ulonglong(len(sealed)), ASSOCIATED,
        ctypes.c_ulonglong(len(ASSOCIATED)), nonce, key)
    return out.raw[:length.value] if rc == 0 else None


def unwrap(meta, passphrase):
    """The storage key wrapped in storage.json, opened with `passphrase` (Argon2id, 64 MiB, 3 passes)."""
    salt, wrapped = base64.b64decode(meta["salt"]), base64.b64decode(meta["wrapped"])
    kek = ctypes.create_string_buffer(32)
    secret = passphrase.encode()
    if sodium.crypto_pwhash(kek, ctypes.c_ulonglong(32), secret, ctypes.c_ulonglong(len(secret)), salt,
                            ctypes.c_ulonglong(3), ctypes.c_size_t(65536 * 1024), ctypes.c_int(2)) != 0:
        return None
    return unseal(kek.raw, wrapped)


class Storage:
    """The storage folder of one data directory, read as the program's next opening would."""

    def __init__(self, home):
        self.home = home

    @property
    def root(self):
        # The data folder is named by the application's identifier.
        found = glob.glob(os.path.join(self.home, "data", "*", "history", "storage.json"))
        return os.path.dirname(found[0]) if found else os.path.join(self.home, "data", "history")

    def meta(self):
        with open(os.path.join(self.root, "storage.json")) as f:
            return json.load(f)

    def key(self, passphrases):
        """The key the storage names now, and the passphrase that opened it (None outside passphrase mode)."""
        meta = self.meta()
        if meta["mode"] == "passphrase":
            for p in passphrases:
                key = unwrap(meta, p)
                if key:
                    return key, p
            return None, None
        with open(os.path.join(self.root, "storage.key"), "rb") as f:
            return base64.b64decode(f.read(), validate=True), None

    def problems(self, passphrases):
        """What stops a file from opening after the recovery of an interrupted re-keying."""
        key, _ = self.key(passphrases)
        if key is None:
            return ["no passphrase opens the wrapped key"]
        found = []
        for path in glob.glob(os.path.join(self.root, "**", "*.vault"), recursive=True):
            sibling = path[:-len(".vault")] + ".rekey"
            # The opening renames a sibling that opens under the stored key over its file.
            source = sibling if os.path.exists(sibling) and unseal(key, open(sibling, "rb").read()) else path
            plain = unseal(key, open(source, "rb").read())
            if plain is None:
                found.append(f"{os.path.relpath(source, self.root)} doesn't open")
                continue
            if os.path.dirname(path).endswith("radios"):
                db = sqlite3.connect(":memory:")
                db.deserialize(plain)
                verdict = db.execute("PRAGMA integrity_check").fetchone()[0]
                db.close()
                if verdict != "ok":
                    found.append(f"{os.path.relpath(source, self.root)}: {verdict}")
        return found


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Program:
    def __init__(self, driver, binary, address, log_path):
        self.driver, self.binary, self.address, self.log_path = driver, binary, address, log_path
        self.session = None
        self.pids = []
        self.log_from = 0

    def start(self, passphrases):
        """Starts the program, unlocks its storage if it is locked, connects it and waits for the history.
        Returns the passphrase in force (None in keyring mode)."""
        self.log_from = os.path.getsize(self.log_path)
        self.session = Session(self.driver, self.binary)
        self.pids = programs_of(self.driver)
        wait_in_page(self.session, "window.__ZORVI__ && document.querySelector('.shell, .lock-area')")
        status = self.status()
        in_force = None
        if status.get("mode") == "passphrase":
            for p in passphrases:
                if invoke(self.session, "storage_unlock", json.dumps({"passphrase": p})) == {"value": None}:
                    in_force = p
                    break
            check("a passphrase unlocks the storage", in_force is not None, status)
        host, port = self.address.rsplit(":", 1)
        target = json.dumps({"target": {"kind": "tcp", "host": host, "port": int(port)}})
        connected = invoke(self.session, "connect", target)
        if connected != {"value": None}:
            print(f"     connect answered {connected}")  # it may be reconnecting on its own already
        opened = wait_for(lambda: self.status().get("open") == RADIO, 120)
        check("the radio's history opened", opened, self.status())
        return in_force

    def status(self):
        return invoke(self.session, "storage_status", "{}").get("value") or {}

    def texts(self, conv):
        got = invoke(self.session, "messages", json.dumps({"conv": conv, "limit": 100000}))
        return {m["text"] for m in got.get("value") or []} if "value" in got else None

    def shown(self, conv, text, limit_s=60):
        return wait_for(lambda: text in (self.texts(conv) or set()), limit_s)

    def begin(self, command, args):
        """Starts a command without waiting; `answered` says later whether it ended, and how."""
        self.session.run(f"""window.__answer = null;
            window.__ZORVI__.invoke({command!r}, {json.dumps(args)})
              .then(v => window.__answer = {{value: v}}, e => window.__answer = {{error: String(e)}});""")

    def answered(self):
        return self.session.run("return window.__answer;")

    def kill(self):
        self.pids = []
        for pid in programs_of(self.driver):
            os.kill(pid, signal.SIGKILL)
        stop_program(self.driver, self.session)
        self.session = None

    def report(self):
        """The closing line of a sanitizer report that the program started last wrote, or None."""
        with open(self.log_path, errors="replace") as f:
            f.seek(self.log_from)
            lines = [line.strip() for line in f if line.startswith("SUMMARY: ")]
        return lines[-1] if lines else None

    def died(self):
        """Whether the program started last ended without being stopped (also before its session
        began). A driver's error can come a moment before the program's end, so that end is waited for."""
        if self.pids and wait_for(lambda: not any(running(pid) for pid in self.pids), 10):
            return True
        return self.report() is not None


class Expectations:
    """What the next start must show: texts present, texts absent, and groups that go or stay whole."""

    def __init__(self):
        self.present, self.absent, self.whole = set(), set(), []

    def verify(self, program, round_name):
        everything = (program.texts(KEEP) or set()) | (program.texts(GONE) or set())
        missing = sorted(self.present - everything)
        check(f"{round_name}: nothing shown and kept is missing", not missing, missing[:10])
        back = sorted(self.absent & everything)
        check(f"{round_name}: nothing deleted came back", not back, back[:10])
        for group in self.whole:
            kept = group & everything
            check(f"{round_name}: a deletion cut short stands whole or not at all", not kept or kept == group,
                  f"{len(kept)} of {len(group)}")
        # From here on every text still there counts as shown.
        self.present = everything
        self.absent, self.whole = self.absent - everything, []


def send(sim, sender, texts):
    for t in texts:
        tell(sim, f"text {sender:08x} {RADIO:08x} 0 {t}")


def deleted(expect, doomed, answered):
    """The doomed conversation goes whole: this round's texts in it and every earlier one."""
    gone = {t for t in expect.present if " doomed " in t} | set(doomed)
    expect.present -= gone
    if answered:
        expect.absent |= gone
    else:
        expect.whole.append(gone)


def crashed(storage, passphrases, round_name):
    problems = storage.problems(passphrases)
    check(f"{round_name}: every stored file opens and passes integrity_check after the kill", not problems, problems)


def race_round(program, sim, storage, expect, n, passphrase):
    """A message lands while a deletion saves; the kill follows the deletion's answer within a second."""
    name = f"race {n}"
    doomed = [f"{name} doomed {i}" for i in range(40)]
    send(sim, STRANGER, doomed)
    check(f"{name}: the doomed conversation is shown", program.shown(GONE, doomed[-1]), "")
    late = f"{name} during the deletion"
    program.begin("delete_conversation", {"conv": GONE, "passphrase": passphrase})
    send(sim, FRIEND, [late])
    shown = program.shown(KEEP, late)
    check(f"{name}: the message sent during the deletion is shown", shown, "")
    answer = wait_in_page(program.session, "window.__answer", 120)
    check(f"{name}: the deletion answered", answer == {"value": None}, answer)
    time.sleep(random.uniform(0.0, 0.9))
    program.kill()
    if shown:
        expect.present.add(late)
    deleted(expect, doomed, answer == {"value": None})
    crashed(storage, [passphrase] if passphrase else [], name)


def receive_round(program, sim, storage, expect, n, passphrase):
    """Messages arrive without a pause; the kill comes at a moment drawn at random among them."""
    name = f"receive {n}"
    stop = threading.Event()

    def sender():
        i = 0
        while not stop.is_set():
            send(sim, FRIEND, [f"{name} live {i}"])
            i += 1
            stop.wait(0.02)

    thread = threading.Thread(target=sender)
    thread.start()
    try:
        check(f"{name}: the messages are shown", program.shown(KEEP, f"{name} live 0"), "")
        deadline = time.monotonic() + random.uniform(0.0, 2.0)
        shown = set()
        while True:
            shown |= {t for t in program.texts(KEEP) or set() if t.startswith(name)}
            if time.monotonic() >= deadline:
                break
        program.kill()
    finally:
        stop.set()
        thread.join()
    expect.present |= shown
    print(f"     {name}: {len(shown)} shown before the kill")
    crashed(storage, [passphrase] if passphrase else [], name)


def kill_round(program, sim, storage, expect, kind, n, passphrase):
    """One operation, with the radio sending throughout, killed at a moment drawn at random.
    Returns the passphrases that may be in force afterwards."""
    name = f"{kind} {n}"
    doomed = [f"{name} doomed {i}" for i in range(30)]
    send(sim, STRANGER, doomed)
    kept = [f"{name} kept {i}" for i in range(10)]
    send(sim, FRIEND, kept)
    check(f"{name}: the messages are shown", program.shown(GONE, doomed[-1]) and program.shown(KEEP, kept[-1]), "")
    expect.present |= set(kept)
    candidates = [passphrase] if passphrase else []
    if kind == "delete":
        program.begin("delete_conversation", {"conv": GONE, "passphrase": passphrase})
    elif kind == "wipe":
        program.begin("wipe_data", {"req": {"chat": True, "location": False, "passphrase": passphrase}})
    else:
        new = PASSPHRASES[(PASSPHRASES.index(passphrase) + 1) % 2] if passphrase else PASSPHRASES[0]
        program.begin("storage_set_passphrase", {"passphrase": new, "current": passphrase})
        candidates = [new] + candidates
    # Sent on while the operation runs, until the kill.
    deadline = time.monotonic() + random.uniform(0.0, 1.5)
    during = 0
    while time.monotonic() < deadline:
        send(sim, FRIEND, [f"{name} during {during}"])
        during += 1
        time.sleep(0.05)
    answer = program.answered()
    program.kill()
    if kind == "delete":
        deleted(expect, doomed, answer == {"value": None})
    elif kind == "wipe":
        # Everything stored before the wipe goes in one step, or stays.
        wiped = expect.present | set(doomed) | set(kept)
        expect.present = set()
        if answer is not None and "value" in answer:
            expect.absent |= wiped
        else:
            expect.whole.append(wiped)
    elif answer == {"value": None}:
        candidates = candidates[:1]
    crashed(storage, candidates + ([passphrase] if passphrase else []), name)
    return candidates


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    env = program_environment("crash")
    storage = Storage(env["HOME"])
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", "3", "--control")
    log_path = os.path.join(shots, "crash_e2e.log")
    log = open(log_path, "w")
    driver = Driver(env=env, log=log)
    program = Program(driver, binary, places["tcp"], log_path)
    expect = Expectations()
    passphrases = []  # those that may be in force
    seed = int(os.environ.get("ZORVI_CRASH_SEED", time.time_ns() % 100000))
    random.seed(seed)
    print(f"seed {seed} (ZORVI_CRASH_SEED repeats a run)")
    rounds = [("race", n) for n in range(RACE_ROUNDS)]
    rounds += [(kind, n) for n in range(KIND_ROUNDS) for kind in ("delete", "wipe", "passphrase")]
    rounds += [("receive", n) for n in range(RECEIVE_ROUNDS)]
    try:
        in_force = program.start(passphrases)
        for kind, n in rounds:
            if kind == "race":
                race_round(program, sim, storage, expect, n, in_force)
            elif kind == "receive":
                receive_round(program, sim, storage, expect, n, in_force)
            else:
                passphrases = kill_round(program, sim, storage, expect, kind, n, in_force)
            passphrases = passphrases or ([in_force] if in_force else [])
            in_force = program.start(passphrases)
            passphrases = [in_force] if in_force else []
            expect.verify(program, f"after {kind} {n}")
        stop_program(driver, program.session)
        program.session, program.pids = None, []
        check("after a clean stop every stored file opens and passes integrity_check",
              not storage.problems(passphrases), storage.problems(passphrases))
    except WebDriverError as e:
        if program.died():
            check("the program runs until it is stopped", False,
                  f"it died ({program.report() or 'no sanitizer report'}); its log is {log_path}")
        else:
            check("driving the window", False, str(e)[:500])
    finally:
        if program.session:
            program.session.close()
        driver.close()
        sim.stdin.close()
        sim.wait(timeout=10)
        log.close()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
