# What the scripts/with-* wrappers share (sourced, not run). A wrapper starts
# one loopback service, hands what the service printed on to the program it
# runs (through the environment), runs that program and, once it has ended,
# stops the service and removes what it made. Its exit status is the
# program's (130 after an interrupt, 143 after a termination).
#
# Signals: the service and the program each run in a process group of their
# own, with SIGINT and SIGTERM at their defaults, so an interrupt typed at
# the terminal reaches only the outermost wrapper. Each wrapper hands SIGINT,
# SIGTERM and SIGHUP to its program (the next wrapper, at last the app) and
# waits for it; services are stopped (SIGTERM) only after the program has
# ended, innermost first.
#
# Logs: everything a service prints goes, each line with its time
# (YYYY-MM-DD HH:MM:SS.mmm), to "$MORVI_LOG_DIR/<name>.log" when
# MORVI_LOG_DIR names a folder (scripts/run sets it; the log is kept), else
# to a log in the wrapper's temporary folder (removed at the end). When the
# service does not start, the wrapper prints its log, which holds the
# service's own reason.
#
#   wrapper_begin NAME TITLE    the wrapper's temporary folder ($work) and log
#                               ($wrapper_log); TITLE names the service in
#                               messages ("the kit service")
#   wrapper_echo_to_terminal P RE
#                               also copy the service's lines that match the
#                               extended regular expression RE, prefixed
#                               with P, to standard error (call before
#                               starting)
#   wrapper_start READY PROGRAM [ARG...]
#                               starts the service and waits (up to 20 s) for
#                               a line starting with READY; exits 1 with the
#                               log when the service ends or never says it
#   wrapper_try_start READY PROGRAM [ARG...]
#                               the same, but answers 1 with the reason in
#                               $wrapper_why (the log kept) instead of
#                               exiting, for a caller that tries again
#   wrapper_value PREFIX        the rest of the service's first line that
#                               starts with PREFIX
#   wrapper_run PROGRAM [ARG...]
#                               runs the program and exits with its status

wrapper_script="scripts/$(basename "$0")"
work=""
wrapper_title=""
wrapper_log=""
wrapper_terminal_prefix=""
wrapper_terminal_lines=""
wrapper_service_pid=""
wrapper_stamp_pid=""
wrapper_child_pid=""
wrapper_why=""

# Whether process $1 is still a child of this shell: running, or ended and
# not yet reaped. Once the shell has reaped it, its number is free, and on a
# busy machine another program soon has it: that one is never signalled nor
# waited for in its place.
_wrapper_is_child() {
  local stat fields
  [ -n "$1" ] || return 1
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  # The parent is the second field after the command, which is in
  # parentheses and may hold blanks.
  read -r -a fields <<<"${stat##*) }"
  [ "${fields[1]:-}" = "$BASHPID" ]
}

# Sends signal $1 to process $2 while it is still a child of this shell.
_wrapper_signal() {
  if _wrapper_is_child "$2"; then kill -"$1" "$2" 2>/dev/null || true; fi
}

# Waits for a process of this shell to end, whatever signals come meanwhile.
_wrapper_reap() {
  local pid="$1"
  while _wrapper_is_child "$pid"; do
    wait "$pid" 2>/dev/null || true
  done
  wait "$pid" 2>/dev/null || true
}

_wrapper_end() {
  local status=$?
  trap '' INT HUP
  trap '_wrapper_signal KILL "$wrapper_child_pid"; _wrapper_signal KILL "$wrapper_service_pid"' TERM
  if [ -n "$wrapper_child_pid" ]; then
    _wrapper_signal TERM "$wrapper_child_pid"
    _wrapper_reap "$wrapper_child_pid"
  fi
  if [ -n "$wrapper_service_pid" ]; then
    _wrapper_signal TERM "$wrapper_service_pid"
    _wrapper_reap "$wrapper_service_pid"
  fi
  if [ -n "$wrapper_stamp_pid" ]; then _wrapper_reap "$wrapper_stamp_pid"; fi
  if [ -n "$work" ]; then rm -rf "$work"; fi
  exit "$status"
}

wrapper_begin() {
  local name="$1"
  wrapper_title="$2"
  work="$(mktemp -d "${TMPDIR:-/tmp}/morvi-$name.XXXXXX")"
  trap _wrapper_end EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  if [ -n "${MORVI_LOG_DIR:-}" ]; then
    if ! mkdir -p "$MORVI_LOG_DIR"; then
      echo "$wrapper_script: cannot make the log folder $MORVI_LOG_DIR" >&2
      exit 1
    fi
    wrapper_log="$MORVI_LOG_DIR/$name.log"
  else
    wrapper_log="$work/$name.log"
  fi
}

wrapper_echo_to_terminal() {
  wrapper_terminal_prefix="$1"
  wrapper_terminal_lines="$2"
}

# Copies its input to the log, each line with its time; the lines matching
# `wanted` also to standard error, after `prefix`.
_wrapper_stamp() {
  trap '' INT
  local log="$1" prefix="$2" wanted="$3" line now seconds fraction
  exec 3>>"$log"
  while IFS= read -r line || [ -n "$line" ]; do
    now="$EPOCHREALTIME"
    seconds="${now%[.,]*}"
    fraction="${now#*[.,]}000"
    printf '%(%Y-%m-%d %H:%M:%S)T.%s %s\n' "$seconds" "${fraction:0:3}" "$line" >&3
    if [ -n "$wanted" ] && [[ "$line" =~ $wanted ]]; then printf '%s%s\n' "$prefix" "$line" >&2; fi
  done
}

# A log line's time, as _wrapper_stamp writes it (a pattern for sed and grep).
_wrapper_time='[0-9][0-9-]* [0-9][0-9:.]* '

wrapper_value() {
  sed -n "s|^$_wrapper_time$1||;T;p;q" "$wrapper_log" 2>/dev/null || true
}

# Says why the service did not start, with its log, and exits 1.
_wrapper_failed() {
  echo "$wrapper_script: $wrapper_title did not start ($1); it said:" >&2
  if [ -s "$wrapper_log" ]; then
    sed 's/^/  /' "$wrapper_log" >&2
  else
    echo "  (nothing)" >&2
  fi
  exit 1
}

# Stops the service that is starting and waits for its log to be complete.
_wrapper_stop_service() {
  if [ -n "$wrapper_service_pid" ]; then
    _wrapper_signal TERM "$wrapper_service_pid"
    _wrapper_reap "$wrapper_service_pid"
    wrapper_service_pid=""
  fi
  if [ -n "$wrapper_stamp_pid" ]; then
    _wrapper_reap "$wrapper_stamp_pid"
    wrapper_stamp_pid=""
  fi
}

# As wrapper_start, but answers 1 (the reason in $wrapper_why, the log kept)
# instead of exiting.
wrapper_try_start() {
  local ready="$1"
  shift
  if [ ! -x "$1" ]; then
    echo "$wrapper_script: no program at $1 (build it first, or run scripts/run)" >&2
    exit 1
  fi
  : >"$wrapper_log"
  local log_fd
  exec {log_fd}> >(_wrapper_stamp "$wrapper_log" "$wrapper_terminal_prefix" "$wrapper_terminal_lines")
  wrapper_stamp_pid=$!
  set -m
  "$@" >&"$log_fd" 2>&1 </dev/null &
  wrapper_service_pid=$!
  set +m
  exec {log_fd}>&-
  local tries status
  for ((tries = 0; tries < 400; tries++)); do
    if grep -q "^$_wrapper_time$ready" "$wrapper_log" 2>/dev/null; then return 0; fi
    if ! _wrapper_is_child "$wrapper_service_pid"; then
      status=0
      wait "$wrapper_service_pid" || status=$?
      wrapper_service_pid=""
      _wrapper_stop_service
      wrapper_why="it ended with status $status"
      return 1
    fi
    sleep 0.05
  done
  _wrapper_stop_service
  wrapper_why="it said nothing like \"$ready\" within 20 s"
  return 1
}

# wrapper_kit_trust HOSTS AUTHORITY: writes $work/hosts and $work/pinned.pem,
# the kit's hosts file and pinned roots as this wrapper hands them on: those
# given to it (MORVI_KIT_HOSTS_FILE, DozedudezarPinnedRootsFile), with
# "127.0.0.1 HOSTS" and the service's AUTHORITY added.
wrapper_kit_trust() {
  : >"$work/hosts"
  if [ -n "${MORVI_KIT_HOSTS_FILE:-}" ] && [ -f "$MORVI_KIT_HOSTS_FILE" ]; then
    cat "$MORVI_KIT_HOSTS_FILE" >"$work/hosts"
  fi
  printf '127.0.0.1 %s\n' "$1" >>"$work/hosts"
  : >"$work/pinned.pem"
  if [ -n "${DozedudezarPinnedRootsFile:-}" ] && [ -f "$DozedudezarPinnedRootsFile" ]; then
    cat "$DozedudezarPinnedRootsFile" >"$work/pinned.pem"
  fi
  cat "$2" >>"$work/pinned.pem"
}

wrapper_start() {
  wrapper_try_start "$@" || _wrapper_failed "$wrapper_why"
}

_wrapper_forward() {
  _wrapper_signal "$1" "$wrapper_child_pid"
}

wrapper_run() {
  set -m
  "$@" </dev/null &
  wrapper_child_pid=$!
  set +m
  trap '_wrapper_forward INT' INT
  trap '_wrapper_forward TERM' TERM
  trap '_wrapper_forward HUP' HUP
  local status=0
  while _wrapper_is_child "$wrapper_child_pid"; do
    wait "$wrapper_child_pid" 2>/dev/null || true
  done
  # The program's own status (a wait cut short by a signal answers 128+N).
  wait "$wrapper_child_pid" && status=0 || status=$?
  wrapper_child_pid=""
  exit "$status"
}
