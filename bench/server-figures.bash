# Figures of a running server process, read from /proc (sourced by the
# benchmark scripts). Each function takes the process id.

# Resident memory in KiB.
server_rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Open descriptors.
server_fd_count() { ls "/proc/$1/fd" | wc -l; }

# CPU time (user + system) in microseconds.
server_cpu_us() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%d\n", ($14 + $15) * 1000000 / hz }' "/proc/$1/stat"
}
