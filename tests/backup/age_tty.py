#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal, answering each passphrase prompt with argv[1]."""
import os
import pty
import sys

answer = sys.argv[1].encode() + b"\n"
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
seen = b""
answered = 0
while True:
    try:
        data = os.read(fd, 1024)
    except OSError:
        break
    if not data:
        break
    seen += data
    # Each prompt names the passphrase once and ends with a colon.
    prompts = seen.lower().count(b"passphrase")
    while answered < prompts and seen.rstrip().endswith(b":"):
        os.write(fd, answer)
        answered += 1
_, status = os.waitpid(pid, 0)
sys.stderr.write(seen.decode(errors="replace"))
sys.exit(os.waitstatus_to_exitcode(status))
