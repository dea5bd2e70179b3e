#!/bin/sh
# Runs the given command inside a private D-Bus session whose Secret Service is a fresh,
# unlocked GNOME Keyring, with its own HOME and runtime folder, removed afterwards.
set -eu
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is missing (scripts/bootstrap installs it)" >&2; exit 1; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -m 700 "$scratch/home" "$scratch/runtime"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime"
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION
# dbus-run-session replaces the DBUS_SESSION_BUS_ADDRESS that CTest sets ("disabled:").
# The keyring needs a line on stdin to unlock; an empty input leaves it locked.
dbus-run-session -- sh -c '
  printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$@"
' with_secret_service "$@"
