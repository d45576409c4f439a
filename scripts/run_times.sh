# Sourced by the test command and CI: at the end of the run, also a failed one,
# prints its wall time and processor time. The processor time is the user and
# system time of every finished child (compilers, linkers, tests) and of the
# shell itself, so it is what the run costs whatever the machine's load or
# number of cores.
kestrune_times_label="$1"
kestrune_times_start="$(date +%s.%N)"

kestrune_print_times() {
  local stat fields ticks
  # Fields of /proc/PID/stat after the command name: utime, stime, cutime and
  # cstime are the 12th to 15th of them, in clock ticks.
  stat="$(< "/proc/$$/stat")"
  read -r -a fields <<< "${stat##*) }"
  ticks="$(getconf CLK_TCK)"
  awk -v label="$kestrune_times_label" -v start="$kestrune_times_start" -v now="$(date +%s.%N)" \
      -v user="$((fields[11] + fields[13]))" -v sys="$((fields[12] + fields[14]))" -v hz="$ticks" '
  function span(t) { return t < 60 ? sprintf("%.1f s", t) : sprintf("%d min %d s", int(t / 60), int(t % 60)) }
  BEGIN {
    u = user / hz; s = sys / hz
    printf "%s: wall time %s, processor time %s (user %s + sys %s)\n",
           label, span(now - start), span(u + s), span(u), span(s)
  }' >&2
}
