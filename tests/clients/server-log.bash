# Sourced by the client scripts. Expects LOG (the server's console file) and
# SERVER_PID (the server started by the script).

# Waits, a bounded number of times, until the log holds a line matching $1;
# fails at once when the server has exited.
wait_for_log() {
  for _ in $(seq 200); do
    grep -q -- "$1" "$LOG" 2>/dev/null && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
