# Shell helpers shared by the scripts under scripts/ and bench/ (POSIX sh, so bash and sh
# scripts can both source it).

# tavserver_start LOG TAVSERVER [ARGS...]: starts our data server with ARGS in the background,
# its output in LOG, and waits up to ten seconds for its "listening on" line.  Sets
# tavserver_pid.  Fails, with a message on the standard error stream, when the server exits
# first (its log is shown) or does not listen in time.
tavserver_start() {
  tavserver_log=$1
  shift
  "$@" >"$tavserver_log" 2>&1 &
  tavserver_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^listening on' "$tavserver_log" && return 0
    if ! kill -0 "$tavserver_pid" 2>/dev/null; then
      cat "$tavserver_log" >&2
      echo "tavserver did not start" >&2
      return 1
    fi
    sleep 0.1
  done
  grep -q '^listening on' "$tavserver_log" && return 0
  echo "tavserver did not start in time" >&2
  return 1
}

# tavserver_stop: stops the server tavserver_start started, if any, and waits for it.
tavserver_stop() {
  [ -n "${tavserver_pid:-}" ] || return 0
  kill "$tavserver_pid" 2>/dev/null || true
  wait "$tavserver_pid" 2>/dev/null || true
}

# pictures_start PORT: for the scripts drawing the pictures of docs/.  Builds the plotter and
# the server into $top/$build, starts the server on 127.0.0.1:PORT with its synthetic data,
# and moves into a scratch folder holding a link to the font, set as $work; the server stops
# and the folder goes at exit.
pictures_start() {
  cmake --build "$build" -j 4 --target helicorder tavserver >/dev/null
  work=$(mktemp -d)
  trap 'tavserver_stop; rm -rf "$work"' EXIT
  tavserver_start "$work/tavserver.log" "$top/$build/tavserver" --address 127.0.0.1 --port "$1"
  cd "$work"
  ln -sf /usr/share/fonts/truetype/freefont/FreeSansBold.ttf FreeSansBold.ttf
}
