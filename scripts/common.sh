# Shell helpers that the test and benchmark scripts share (sourced, not run).

# Starts Xvfb (1024x768) on the first free display; exports DISPLAY and sets xvfb_pid.
start_xvfb() {
  local display=99
  while [ -e "/tmp/.X${display}-lock" ] || [ -e "/tmp/.X11-unix/X${display}" ]; do
    display=$((display + 1))
  done
  Xvfb ":${display}" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":${display}"
}

# Starts PROGRAM (a bvservice) on HOST with its database in memory and waits up to 10 s until
# PORT accepts; sets service_pid.
start_service() {  # program host port
  "$1" --listen "$2" --db :memory: >/dev/null 2>&1 &
  service_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/$2/$3") 2>/dev/null && break
    sleep 0.1
  done
}
