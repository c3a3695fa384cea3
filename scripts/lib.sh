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
