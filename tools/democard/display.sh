# A display of its own for the demo's tour, its VNC form and the accessibility test: Xvfb on a free
# display number with a cookie of its own, and a small window manager (openbox) that frames the
# windows, with its configuration, cache and state in folders of its own. Sourced by bash scripts:
#
#   start_display <folder> [<width>x<height>]   exports DISPLAY and XAUTHORITY; 1 when it cannot start
#   stop_display                                ends what start_display started
#
# Nothing of it touches the user's home: the window manager's XDG_* folders are under <folder>.

display_pids=()

start_display() {
  local folder=$1 size=${2:-1024x768}
  mkdir -p "$folder/config/openbox" "$folder/cache" "$folder/state" "$folder/data"
  chmod 700 "$folder"
  install -m 600 "$(dirname "${BASH_SOURCE[0]}")/openbox-rc.xml" "$folder/config/openbox/rc.xml"

  # One cookie for whatever number the server takes: a wildcard entry (any host, any display).
  export XAUTHORITY=$folder/Xauthority
  : >"$XAUTHORITY"
  chmod 600 "$XAUTHORITY"
  local cookie
  cookie=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  echo "ffff 0000 0000 0012 4d49542d4d414749432d434f4f4b49452d31 0010 $cookie" | xauth -f "$XAUTHORITY" nmerge -

  # The server writes its display number once it listens, so parallel runs never race for one.
  rm -f "$folder/display.fifo"
  mkfifo "$folder/display.fifo"
  Xvfb -displayfd 7 -screen 0 "${size}x24" -nolisten tcp -auth "$XAUTHORITY" \
    7>"$folder/display.fifo" >"$folder/xvfb.log" 2>&1 &
  display_pids+=($!)
  local number=""
  if ! read -r -t 30 number <"$folder/display.fifo" || ! [[ "$number" =~ ^[0-9]+$ ]]; then
    echo "display: Xvfb did not start:" >&2
    cat "$folder/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=:$number

  rm -f "$folder/wm.ready"
  XDG_CONFIG_HOME=$folder/config XDG_CACHE_HOME=$folder/cache XDG_STATE_HOME=$folder/state \
    XDG_DATA_HOME=$folder/data openbox --sm-disable --config-file "$folder/config/openbox/rc.xml" \
    --startup "touch $folder/wm.ready" >"$folder/openbox.log" 2>&1 &
  display_pids+=($!)
  local waited=0
  while [ ! -e "$folder/wm.ready" ]; do
    if [ "$waited" -ge 300 ] || ! kill -0 "${display_pids[-1]}" 2>/dev/null; then
      echo "display: the window manager did not start:" >&2
      cat "$folder/openbox.log" >&2
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  echo "display: $DISPLAY with openbox"
}

stop_display() {
  local i
  for ((i = ${#display_pids[@]} - 1; i >= 0; i--)); do
    kill "${display_pids[i]}" 2>/dev/null || true
    wait "${display_pids[i]}" 2>/dev/null || true
  done
  display_pids=()
}
