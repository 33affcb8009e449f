#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked test keyring.
set -euo pipefail
if [ -z "${ZORVI_IN_TEST_SESSION:-}" ]; then
  export ZORVI_IN_TEST_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
# A session started inside another one says only what its own keyring did.
unset ZORVI_TEST_KEYRING
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
export XDG_DATA_HOME="$keyring_home/data" XDG_RUNTIME_DIR="$keyring_home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
if command -v gnome-keyring-daemon >/dev/null; then
  # The password on stdin creates and unlocks the login keyring; an empty one leaves no usable
  # default collection, so every store would fail.
  # The daemon's status is checked apart from eval, which succeeds on empty output.
  if unlock=$(printf 'zorvi-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null) &&
    eval "$unlock" && start=$(gnome-keyring-daemon --start --components=secrets 2>/dev/null) &&
    eval "$start"; then
    export ZORVI_TEST_KEYRING=1
  fi
fi
if [ -z "${ZORVI_TEST_KEYRING:-}" ]; then
  # The keyring tests fail under CI=true and skip elsewhere; this says why up front.
  echo "test-session: the test keyring (gnome-keyring-daemon) did not start" >&2
fi
"$@"
