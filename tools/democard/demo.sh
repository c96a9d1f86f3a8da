#!/usr/bin/env bash
# The demo of the program on the built tree: a fresh demo folder with its own settings, data folder
# (XDG_DATA_HOME) and a memory card made by the unit simulator from the stand-in's catalogue; the
# stand-in services on an ephemeral loopback port; then the wizard, its VNC form, the scripted tour
# under Xvfb, or the wizard driven through its accessibility interface. The VNC form, the tour and
# the drive run on a display of their own with a window manager (display.sh). scripts/run uses it
# after building; the tour and the drive also run as tests.
#
#   demo.sh <bin folder> <demo folder> window|vnc|tour|a11y [<vnc port>]
#
# The tour and the drive exit non-zero when a step did not come or the unit would refuse the card's
# import.dat; the drive exits 77 (skipped) only when the display or the accessibility bus cannot start,
# and so does the VNC form when its display cannot.
set -euo pipefail
# Everything the demo makes (settings copy, card, registration, transcripts, screenshots) is the
# user's alone.
umask 077
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tools/democard/display.sh"
bin=$1
demo=$2
mode=$3
vnc_port=${4:-5900}
for program in sonorak sonorak-refservice sonorak-democard sonorak-tour; do
  if [ ! -x "$bin/$program" ]; then
    echo "demo: $bin/$program was not built" >&2
    exit 1
  fi
done

# A fresh demo every run.
rm -rf "$demo"
mkdir -p "$demo/card" "$demo/tour"
chmod 700 "$demo"
install -m 600 "$root/data/settings.conf" "$demo/settings.conf"
xdg=$demo/xdg
install_folder="$xdg/Sonorak/PC Tool"
mkdir -p "$install_folder"
chmod 700 "$xdg" "$xdg/Sonorak" "$install_folder"

"$bin/sonorak-democard" --settings "$demo/settings.conf" --catalogue "$bin/refservice/online.catalogue" \
  --out "$demo/card/export.dat"

# The stand-in of both services on an ephemeral loopback port; its first line names the port.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY
mkfifo "$demo/refservice.pipe"
"$bin/sonorak-refservice" --online --dtdb --port 0 --settings "$demo/settings.conf" \
  --transcript "$demo/refservice.transcript" >"$demo/refservice.pipe" 2>"$demo/refservice.err" &
service_pid=$!
stop_service() {
  stop_display
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
}
trap stop_service EXIT
exec 3<"$demo/refservice.pipe"
first_line=""
if ! IFS= read -r -t 20 first_line <&3; then
  echo "demo: the stand-in service did not start:" >&2
  cat "$demo/refservice.err" >&2
  exit 1
fi
# Keep reading its output so that it never blocks on a full pipe.
cat <&3 >"$demo/refservice.out" &
exec 3<&-
port=${first_line##*127.0.0.1:}
if ! [[ "$port" =~ ^[0-9]+$ ]]; then
  echo "demo: unexpected first line of the stand-in: $first_line" >&2
  exit 1
fi
echo "demo: $first_line"

printf '[NETCONF]\r\nIE=0\r\nLAN=1\r\nPROXYEFFECT=1\r\nPROXY=127.0.0.1\r\nPORT=%s\r\n' "$port" >"$install_folder/Wovi.ini"
chmod 600 "$install_folder/Wovi.ini"

export XDG_DATA_HOME=$xdg
export SONORAK_SETTINGS=$demo/settings.conf

# A home, XDG folders and runtime folder of the demo's own: nothing that the program, Qt or the
# display writes reaches the user's home (Qt keeps its file dialog's history in XDG_CONFIG_HOME).
# With "user-display" the user's display stays reachable: its cookie and Wayland socket by full path.
own_home() {
  if [ "${1:-}" = user-display ]; then
    if [ -n "${DISPLAY:-}" ] && [ -z "${XAUTHORITY:-}" ] && [ -n "${HOME:-}" ]; then
      export XAUTHORITY=$HOME/.Xauthority
    fi
    if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ] &&
      [ -n "${XDG_RUNTIME_DIR:-}" ]; then
      export WAYLAND_DISPLAY=$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY
    fi
  fi
  mkdir -p "$demo/home/.config" "$demo/home/.cache" "$demo/home/.local/state" "$demo/runtime"
  chmod 700 "$demo/home" "$demo/runtime"
  export HOME=$demo/home XDG_RUNTIME_DIR=$demo/runtime XDG_CONFIG_HOME=$demo/home/.config \
    XDG_CACHE_HOME=$demo/home/.cache XDG_STATE_HOME=$demo/home/.local/state
}

# A session bus of the demo's own (a program that finds no bus on an X display starts one and notes
# it in ~/.dbus); stopped with the display. 1 when it cannot start.
own_bus() {
  unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS
  local bus
  if ! bus=$(dbus-launch --sh-syntax) || ! eval "$bus" || [ -z "${DBUS_SESSION_BUS_PID:-}" ]; then
    echo "demo: the session bus cannot start" >&2
    return 1
  fi
  display_pids+=("$DBUS_SESSION_BUS_PID")
}

check_card() {
  echo
  echo "demo: what the in-car unit would take from the card:"
  "$bin/sonorak-democard" --settings "$demo/settings.conf" --check "$demo/card/import.dat"
}

case "$mode" in
  window | vnc)
    echo "demo: the demo card is $demo/card/export.dat. In the wizard:"
    echo "  1. 参照 (browse): choose export.dat in the card folder the dialog opens in"
    echo "  2. 次へ (next)"
    echo "  3. タイトル検索 (search): choose among several matches when asked"
    echo "  4. 保存 (save): import.dat is written to the card"
    if [ "$mode" = vnc ]; then
      own_home
      if ! start_display "$demo/display" 800x600; then
        echo "demo: the display cannot start" >&2
        exit 77
      fi
      own_bus
      # The server has no password, so it listens on the loopback interface alone (IPv4 only): only
      # this machine reaches it, another one through an SSH tunnel.
      x11vnc -display "$DISPLAY" -auth "$XAUTHORITY" -rfbport "$vnc_port" -localhost -noipv6 -forever -shared \
        -nopw -quiet >"$demo/x11vnc.log" 2>&1 &
      display_pids+=($!)
      echo "demo: the wizard is served by VNC on 127.0.0.1:$vnc_port, the loopback interface of this machine only."
      echo "     On this machine, point a VNC viewer at 127.0.0.1:$vnc_port. From another machine, tunnel"
      echo "     through SSH: ssh -L $vnc_port:127.0.0.1:$vnc_port <this machine>, then a viewer at 127.0.0.1:$vnc_port."
    else
      own_home user-display
    fi
    # On the user's display the user's session bus stays, for assistive tools and input methods.
    [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || own_bus || true
    (cd "$demo/card" && "$bin/sonorak") || true
    check_card || true
    ;;
  tour)
    echo "demo: touring the wizard under Xvfb"
    own_home
    start_display "$demo/display"
    own_bus
    (cd "$demo/card" && "$bin/sonorak-tour" --card "$demo/card/export.dat" --out "$demo/tour")
    echo "demo: screenshots:"
    ls -1 "$demo"/tour/*.png | sed 's/^/  /'
    echo "demo: transcript: $demo/tour/transcript.txt"
    check_card
    ;;
  a11y)
    echo "demo: driving the wizard through its accessibility interface under Xvfb"
    if ! start_display "$demo/display"; then
      echo "demo: skipped: the display cannot start"
      exit 77
    fi
    # The accessibility bus is started on the drive's own session bus.
    own_home
    if ! own_bus; then
      echo "demo: skipped: the session bus cannot start"
      exit 77
    fi
    # Debian's own Python, which has the accessibility client.
    rc=0
    timeout -k 10 300 /usr/bin/python3 "$root/tools/democard/drive_wizard.py" --bin "$bin" --demo "$demo" || rc=$?
    exit "$rc"
    ;;
esac
exit 0
