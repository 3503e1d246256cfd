# Sourced by .ci/run and .ci/background-builds.
# children_cpu: the CPU seconds (user + system) of the calling shell's
# waited-for children so far, into $cpu_now. `times` must run in that shell:
# a subshell counts only children of its own.
cpu_file=$(mktemp)
trap 'rm -f "$cpu_file"' EXIT
children_cpu() {
  times >"$cpu_file"
  cpu_now=$(tail -n 1 "$cpu_file" | awk '{
    s = 0
    for (i = 1; i <= NF; i++) {
      split($i, ms, "m")
      sub("s", "", ms[2])
      s += ms[1] * 60 + ms[2]
    }
    printf "%d", s
  }')
}
