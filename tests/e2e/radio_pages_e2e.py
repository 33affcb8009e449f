#!/usr/bin/python3
"""The Radio settings pages in the real window against the simulated radio: a channel added with a new key,
its QR code read back, canned messages, a fixed position, a restart, a backup, an export and a restore.

Usage: radio_pages_e2e.py ZORVI_BINARY ZORVI_SIM SCREENSHOT_DIR   (needs DISPLAY and a session bus)
"""

import base64
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, summary  # noqa: E402
from simulator import start_simulator  # noqa: E402
from chat_e2e import RADIO, connect, invoke, save_screenshot, start_program, stop_program, text_of, wait_for, \
    wait_in_page  # noqa: E402
from radio_settings_e2e import click_text, js, open_settings, set_field  # noqa: E402
from settings_e2e import AdminLines  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

RADIO_ID = f"!{RADIO:08x}"
PASS = "correct horse battery"


def type_into(session, css, value):
    """For fields bound to their input event."""
    return session.run(f"""const el = document.querySelector({js(css)});
        if (!el) return false;
        el.value = {js(value)};
        el.dispatchEvent(new Event('input', {{bubbles: true}}));
        return true;""")


def shot(session, ui, shots, name):
    """A screenshot once the page has painted its last change (two animation frames later)."""
    session.run_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
    return save_screenshot(ui, os.path.join(shots, name))


def nav(session, label):
    return click_text(session, ".settings-nav .nav-item", label)


def apply_review(session, count):
    click_text(session, ".pending-bar button", "Review")
    wait_in_page(session, "document.querySelector('.review-foot')")
    word = "change" if count == 1 else "changes"
    wait_in_page(session, f"[...document.querySelectorAll('.review-foot button')].some(b => "
                          f"b.textContent.trim() === 'Apply {count} {word}' && !b.disabled)", limit_s=60)
    click_text(session, ".review-foot button", f"Apply {count} {word}")
    result = wait_in_page(session, text_of("[data-testid=review-result]"), limit_s=60)
    click_text(session, ".review-foot button", "Close")
    return result


def ready_again(session, limit_s=90):
    return wait_in_page(session, "document.querySelector('.radio-pill.on') && document.querySelector('.settings-nav')",
                        limit_s=limit_s)


def channels(session, ui, admin, shots):
    open_settings(session, ui, "Channels")
    wait_in_page(session, "document.querySelector('.slot[data-slot=\"1\"]')")
    click_text(session, ".slot[data-slot='1'] button", "Add channel")
    wait_in_page(session, "document.querySelector('.pending-bar')")
    result = apply_review(session, 1)
    check("the new channel is applied", (result or "").startswith("Saved 1 change"), result)
    check("the radio took a set_channel", wait_for(lambda: admin.seen(RADIO_ID, "set_channel"), limit_s=30),
          admin.lines[-5:])
    ready_again(session)
    key = wait_in_page(session, """(() => { const t = document.querySelector('.slot[data-slot="1"] [data-testid=key]')
        ?.textContent?.trim(); return !document.querySelector('.pending-bar') && t ? t : null; })()""", limit_s=60)
    check("from the radio's answer the slot shows a 256-bit key", key == "Private key (256-bit)", key)
    snap = (invoke(session, "radio_snapshot", "{}").get("value") or {}).get("snapshot") or {}
    ch1 = next((c for c in snap.get("channels", []) if c.get("index") == 1), {})
    psk = (ch1.get("settings") or {}).get("psk", "")
    check("the radio's channel 1 holds a 32-byte key", len(base64.b64decode(psk)) == 32 and ch1.get("role") == "SECONDARY",
          ch1)
    ok, detail = shot(session, ui, shots, "radio-pages-channels.png")
    check("the Channels screenshot shows something", ok, detail)

    click_text(session, "button", "Share all channels")
    src = wait_in_page(session, "document.querySelector('.dialog img.qr')?.src")
    url = (invoke(session, "share_channels", "{dest: null, index: null}").get("value") or {}).get("url")
    decoded = ""
    if src and src.startswith("data:image/svg+xml;base64,"):
        with tempfile.TemporaryDirectory() as tmp:
            svg = os.path.join(tmp, "qr.svg")
            png = os.path.join(tmp, "qr.png")
            with open(svg, "wb") as f:
                f.write(base64.b64decode(src.split(",", 1)[1]))
            subprocess.run(["rsvg-convert", "-w", "600", "-b", "white", "-o", png, svg], check=True)
            decoded = subprocess.run(["zbarimg", "-q", "--raw", png], capture_output=True, text=True).stdout.strip()
    check("the dialog's QR code reads as the channels' link", url and decoded == url, (decoded[:80], (url or "")[:80]))
    ok, detail = shot(session, ui, shots, "radio-pages-share.png")
    check("the share screenshot shows something", ok, detail)
    session.run("document.querySelector('.dialog button[aria-label=Close]').click()")

    type_into(session, "input[aria-label='Channel link']", decoded)
    click_text(session, ".join button", "Read")
    summary_text = wait_in_page(session, text_of(".link-result"))
    check("the link reads back with both channels", (summary_text or "").startswith("This link has 2 channels"),
          summary_text)
    click_text(session, ".join button", "Add to my channels")
    check("adding our own link adds nothing",
          session.run("return document.querySelectorAll('.pending-bar').length") == 0, None)


def extras(session, ui, admin, shots):
    nav(session, "Messages & ringtone")
    first = wait_in_page(session, "document.querySelector('input[aria-label=\"Message 1\"]')?.value")
    check("the radio's canned messages show", first == "Hi", first)
    set_field(session, "input[aria-label='Message 2']", "At the hut")
    wait_in_page(session, "document.querySelector('.pending-bar')")
    result = apply_review(session, 1)
    check("the canned messages are applied", (result or "").startswith("Saved 1 change"), result)
    check("the radio took them", wait_for(lambda: admin.seen(RADIO_ID, "set_canned_message_module_messages"),
                                          limit_s=30), admin.lines[-5:])
    ready_again(session)
    nav(session, "Fixed position")
    nav(session, "Messages & ringtone")
    second = wait_in_page(session, "document.querySelector('input[aria-label=\"Message 2\"]')?.value")
    check("opened again, the page reads the new text back", second == "At the hut", second)
    ok, detail = shot(session, ui, shots, "radio-pages-extras.png")
    check("the Messages screenshot shows something", ok, detail)


def fixed_and_restart(session, ui, admin, shots):
    nav(session, "Fixed position")
    wait_in_page(session, "document.querySelector('input[aria-label=Latitude]')")
    type_into(session, "input[aria-label=Latitude]", "47.3769")
    type_into(session, "input[aria-label=Longitude]", "8.5417")
    type_into(session, "input[aria-label='Altitude (m)']", "408")
    click_text(session, "[data-section=fixed] button", "Set fixed position")
    wait_in_page(session, "document.querySelector('.fixed-card.pending') && document.querySelector('.pending-bar')")
    ok, detail = shot(session, ui, shots, "radio-pages-fixed.png")
    check("the Fixed position screenshot shows something", ok, detail)
    result = apply_review(session, 1)
    check("the fixed position is applied", (result or "").startswith("Saved 1 change"), result)
    check("the fixed position reaches the radio", wait_for(lambda: admin.seen(RADIO_ID, "set_fixed_position"),
                                                           limit_s=30), admin.lines[-5:])
    ready_again(session)

    nav(session, "Actions")
    wait_in_page(session, "document.querySelector('[data-action=reboot] .hint')?.textContent")
    ok, detail = shot(session, ui, shots, "radio-pages-actions.png")
    check("the Actions screenshot shows something", ok, detail)
    session.run("window.__phases = []; window.__ZORVI__.listen('radio', e => e.type === 'status' && "
                "window.__phases.push(e.phase));")
    click_text(session, "[data-action=reboot] button", "Restart")
    sent = wait_in_page(session, text_of("[data-testid=action-result]"), limit_s=30)
    check("Restart reports it was sent", sent == "Restart: sent.", sent)
    check("the radio got the restart", wait_for(lambda: admin.seen(RADIO_ID, "reboot_seconds"), limit_s=30),
          admin.lines[-5:])
    back = wait_in_page(session, "(() => { const p = window.__phases; return p.length > 1 && p[p.length - 1] === "
                                 "'ready' && p.slice(0, -1).some(x => x !== 'ready') ? p : null; })()", limit_s=90)
    check("Zorvi reconnects after the restart", back is not None, session.run("return window.__phases"))


def age_decrypt(path, passphrase):
    """Debian's age, asking for the passphrase on a pseudo-terminal as it does for a person."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("age", ["age", "-d", path])
    out = b""
    sent = False
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
        if not sent and b"passphrase" in out.lower():
            os.write(fd, passphrase.encode() + b"\r")
            sent = True
    os.waitpid(pid, 0)
    return out.decode(errors="replace")


def answer_save(title, target):
    """Types the full path into the save dialog's name field and accepts it."""
    deadline = time.monotonic() + 60
    found = []
    while not found and time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], capture_output=True, text=True).stdout.split()
        if not found:
            time.sleep(0.05)
    if not found:
        return False
    subprocess.run(["xdotool", "windowfocus", "--sync", found[-1]], check=True)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a"], check=True)
    subprocess.run(["xdotool", "type", "--clearmodifiers", target], check=True)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], check=True)
    return True


def backup_and_restore(session, ui, shots, home):
    nav(session, "Backup & restore")
    wait_in_page(session, "document.querySelector('[data-section=backup]')")
    type_into(session, "input[aria-label=Passphrase]", PASS)
    type_into(session, "input[aria-label='Repeat passphrase']", PASS)
    click_text(session, "[data-section=backup] button", "Back up now")
    saved = wait_in_page(session, text_of("[data-testid=backup-result]"), limit_s=60)
    check("Back up now saves a file", (saved or "").startswith("Saved to "), saved)
    row = wait_in_page(session, "document.querySelector('.backup-row .lock svg') ? "
                                "document.querySelector('.backup-row').dataset.name : null")
    check("the list shows an encrypted backup", (row or "").endswith(".age"), row)

    type_into(session, "input[aria-label=Passphrase]", PASS)
    type_into(session, "input[aria-label='Repeat passphrase']", PASS)
    click_text(session, "[data-section=backup] button", "Export config file")
    target = os.path.join(home, "exported.yaml.age")
    answered = answer_save("Export config file", target)
    exported = wait_in_page(session, text_of("[data-testid=backup-result]") + "?.startsWith('Exported') && "
                            + text_of("[data-testid=backup-result]"), limit_s=60) if answered else None
    path = (exported or "")[len("Exported to "):]
    plain = age_decrypt(path, PASS) if path and os.path.exists(path) else ""
    check("the export is an age file that age decrypts to a config", path == target
          and "channel_url" in plain and "lora" in plain, (exported, plain[-200:]))

    # The hop limit changes, then the backup puts it back.
    nav(session, "LoRa")
    wait_in_page(session, "document.querySelector('.setting-row[data-path=\"lora.hop_limit\"] input')")
    old = session.run("return document.querySelector('.setting-row[data-path=\"lora.hop_limit\"] input').value")
    set_field(session, ".setting-row[data-path='lora.hop_limit'] input", "6")
    apply_review(session, 1)
    ready_again(session)
    wait_in_page(session, "document.querySelector('.setting-row[data-path=\"lora.hop_limit\"] input')?.value === '6'",
                 limit_s=60)
    nav(session, "Backup & restore")
    wait_in_page(session, "document.querySelector('.backup-row')")
    click_text(session, ".backup-row button", "Restore")
    wait_in_page(session, "document.querySelector('input[aria-label=\"Passphrase for this backup\"]')")
    type_into(session, "input[aria-label='Passphrase for this backup']", PASS)
    click_text(session, "[data-section=backup] button", "Unlock")
    plan = wait_in_page(session, text_of("[data-testid=plan]"), limit_s=60)
    check("the plan lists the LoRa change", "including LoRa" in (plan or ""), plan)
    ok, detail = shot(session, ui, shots, "radio-pages-backup.png")
    check("the Backup screenshot shows something", ok, detail)
    click_text(session, "[data-testid=plan] button", "Review")
    count = session.run("return document.querySelectorAll('.review-table tr').length")
    wait_in_page(session, "document.querySelector('.review-foot')")
    click_text(session, ".review-foot button", "Apply")
    result = wait_in_page(session, text_of("[data-testid=review-result]"), limit_s=60)
    check("the restore is applied", (result or "").startswith("Saved"), (count, result))
    click_text(session, ".review-foot button", "Close")
    ready_again(session)
    nav(session, "LoRa")
    back = wait_in_page(session, f"document.querySelector('.setting-row[data-path=\"lora.hop_limit\"] input')?.value "
                                 f"=== {js(old)} && !document.querySelector('.pending-bar')", limit_s=90)
    check("the page reads the old hop limit back", back is True,
          session.run("return document.querySelector('.setting-row[data-path=\"lora.hop_limit\"] input')?.value"))


def main():
    binary, sim_binary, shots = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(shots, exist_ok=True)
    home = tempfile.mkdtemp(prefix="zorvi-radio-pages-e2e-")
    env = dict(os.environ, ZORVI_AUTOMATION="1", ZORVI_LOG="info", HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), ASAN_OPTIONS="detect_leaks=0", NO_AT_BRIDGE="1",
               UBSAN_OPTIONS="print_stacktrace=1:suppressions="
               + os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp"))
    sim, places = start_simulator(sim_binary, "--no-pty", "--nodes", "3", "--control")
    admin = AdminLines(sim)
    log = open(os.path.join(shots, "radio_pages_e2e.log"), "w")
    driver = Driver(env=env, log=log)
    session = None
    try:
        session, ui = start_program(driver, binary)
        name = connect(session, ui, places["tcp"])
        check("connected to the simulated radio", name == "Meshtastic 2c3d", name)
        channels(session, ui, admin, shots)
        extras(session, ui, admin, shots)
        fixed_and_restart(session, ui, admin, shots)
        backup_and_restore(session, ui, shots, home)
        stop_program(driver, session)
        session = None
    except WebDriverError as e:
        check("driving the window", False, str(e)[:500])
    finally:
        if session:
            session.close()
        driver.close()
        sim.stdin.close()
        sim.wait(timeout=10)
        log.close()
        shutil.rmtree(home, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
