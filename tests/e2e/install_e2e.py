#!/usr/bin/python3
"""`cmake --install` into an empty prefix, then the installed program in the real window: it reads
the hardware list installed beside it (a board renamed in that copy shows under the connected
radio's card) and the desktop entry, icons and licence are in place.

Usage: install_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR CMAKE BUILD_DIR   (needs DISPLAY and a session bus)
"""

import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chat_e2e import connect, invoke, program_environment, start_program, text_of, wait_in_page  # noqa: E402
from checks import check, summary  # noqa: E402
from simulator import start_simulator  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

RENAMED = "Heltec V3 (from the installed list)"


def install(cmake, build):
    prefix = tempfile.mkdtemp(prefix="zorvi-install-e2e-")
    done = subprocess.run([cmake, "--install", build, "--prefix", prefix], capture_output=True, text=True)
    check("cmake --install succeeds", done.returncode == 0, done.stdout[-1500:] + done.stderr[-1500:])
    return prefix


def installed_files(prefix):
    icons = os.path.join(prefix, "share", "icons", "hicolor")
    expected = [os.path.join(prefix, "bin", "zorvi"),
                os.path.join(prefix, "share", "zorvi", "resources", "device-hardware.json"),
                os.path.join(prefix, "share", "applications", "org.zorvi-mesh.app.desktop"),
                os.path.join(prefix, "share", "doc", "zorvi-mesh", "LICENSE"),
                os.path.join(icons, "scalable", "apps", "org.zorvi-mesh.app.svg")]
    expected += [os.path.join(icons, size, "apps", "org.zorvi-mesh.app.png") for size in ("32x32", "128x128", "256x256")]
    missing = [p for p in expected if not os.path.isfile(p)]
    check("the program, its hardware list, desktop entry, icons and licence are installed", not missing, missing)
    check("the installed program can run", os.access(expected[0], os.X_OK), expected[0])
    sizes = {}
    for size in ("32x32", "128x128", "256x256"):
        path = os.path.join(icons, size, "apps", "org.zorvi-mesh.app.png")
        if os.path.isfile(path):
            sizes[size] = subprocess.run(["identify", "-format", "%wx%h", path], capture_output=True,
                                         text=True).stdout.strip()
    check("each icon is the size its folder says", sizes == {s: s for s in sizes} and len(sizes) == 3, sizes)
    entry = expected[2]
    if os.path.isfile(entry):
        with open(entry) as f:
            lines = set(f.read().splitlines())
        check("the desktop entry starts the installed command with its icon",
              {"Exec=zorvi", "Icon=org.zorvi-mesh.app", "Name=Zorvi"} <= lines, sorted(lines))


def rename_board(prefix):
    path = os.path.join(prefix, "share", "zorvi", "resources", "device-hardware.json")
    with open(path) as f:
        boards = json.load(f)
    for board in boards:
        if board.get("hwModelSlug") == "HELTEC_V3":
            board["displayName"] = RENAMED
    with open(path, "w") as f:
        json.dump(boards, f)


def main():
    sim_binary, shots = (os.path.abspath(a) for a in sys.argv[2:4])
    cmake, build = sys.argv[4], os.path.abspath(sys.argv[5])
    os.makedirs(shots, exist_ok=True)
    prefix = install(cmake, build)
    installed_files(prefix)
    rename_board(prefix)

    env = program_environment("install")
    # No web list and no cached one: the built-in list is the only source.
    env.update(ZORVI_TEST_API_HOST="http://127.0.0.1:9", ZORVI_TEST_RELEASE_HOST="http://127.0.0.1:9",
               XDG_CACHE_HOME=os.path.join(env["HOME"], "cache"))
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", "1")
    log = open(os.path.join(shots, "install_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, os.path.join(prefix, "bin", "zorvi"))
        listed = invoke(session, "hardware_list", "{}").get("value") or []
        check("hardware_list answers from the installed copy",
              any(b.get("displayName") == RENAMED for b in listed), [b.get("displayName") for b in listed])
        name = connect(session, ui, places["tcp"])
        check("the installed program connects", name is not None, name)
        line = wait_in_page(session, f"""(() => {{ const t = {text_of('.this-radio')};
            return t && t.includes({RENAMED!r}) ? t : null; }})()""")
        check("the connected radio's card names its board from that list", line is not None,
              session.run(f"return {text_of('.this-radio')}"))
    except WebDriverError as e:
        check("driving the window", False, str(e)[:500])
    finally:
        if session:
            session.close()
        driver.close()
        sim.stdin.close()
        sim.wait(timeout=10)
        log.close()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
