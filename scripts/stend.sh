# Sourced by scripts that dictate through the bundled stand: zapustit_stend BUILD WORK starts
# BUILD/stend/talvo-stend on a free loopback port with its files in WORK/stend, and sets STEND_PID and BAZA
# (the stand's address). The caller stops it: kill -TERM "$STEND_PID".
zapustit_stend() {
  local b=$1 rabota=$2 gotov
  # The stand on a free loopback port; its ready line names the address.
  mkfifo "$rabota/gotov"
  "$b/stend/talvo-stend" --port 0 --dir "$rabota/stend" --stt auto >"$rabota/gotov" 2>"$rabota/stend.log" &
  STEND_PID=$!
  exec 3<"$rabota/gotov"
  if ! read -r -t 120 gotov <&3; then
    echo "the stand did not start:" >&2
    cat "$rabota/stend.log" >&2
    return 1
  fi
  BAZA=$(printf '%s' "$gotov" | sed -E 's/.*"base": *"([^"]+)".*/\1/')
}
