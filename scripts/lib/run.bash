# What scripts/run (in the source tree: it builds the app first) and
# morvi-run (in an installed prefix's bin folder) share, sourced, not run:
# the command line, the checks made before any service starts, the log
# folder, the identity service's state beside the app's data folder, and
# the app's run inside every loopback service's wrapper.
#
# The caller sets run_name (the command's name in its messages, e.g.
# "scripts/run") and then calls, in this order:
#
#   run_known_options        reads the program's help text from standard
#                            input: the options the program takes
#   run_parse ARG...         the command line: the program's arguments in
#                            run_args, --logs DIR in run_logs; exits 2 naming
#                            an option it does not know or a missing value
#   run_check                before anything starts: the script and motion
#                            files can be read and, for the window, a display
#                            server answers; else exits 1 saying which
#   run_prepare              the log folder (made and named on standard
#                            error, exported as MORVI_LOG_DIR) and the
#                            identity service's state file beside the data
#                            folder (MORVI_IDENTITY_STATE)
#   run_services APP PROGRAMS SCRIPTS
#                            runs APP with run_args inside every wrapper: the
#                            services' programs in folder PROGRAMS, the
#                            scripts/with-* wrappers in folder SCRIPTS; the
#                            exit status is the app's (it never returns)

run_known=()
run_args=()
run_logs="${MORVI_LOG_DIR:-}"
run_container=""
run_headless=0
run_script=""
run_motion=""

# The program's options, from its help text: "--name" for a switch,
# "--name=" for an option that takes a value.
run_known_options() {
  mapfile -t run_known < <(sed -nE 's/^  (--[a-z-]+) [A-Z]+ .*/\1=/p; t; s/^  (--[a-z-]+)( .*)?$/\1/p')
}

_run_is_known() {
  local option
  for option in "${run_known[@]}"; do
    if [ "$option" = "$1" ]; then return 0; fi
  done
  return 1
}

run_parse() {
  local arg
  while [ $# -gt 0 ]; do
    arg="$1"
    if [ "$arg" = --logs ]; then
      if [ $# -lt 2 ] || [ -z "$2" ]; then
        echo "$run_name: --logs needs a folder" >&2
        exit 2
      fi
      run_logs="$2"
      shift 2
    elif [[ "$arg" == --logs=?* ]]; then
      run_logs="${arg#--logs=}"
      shift
    elif _run_is_known "$arg"; then
      if [ "$arg" = --headless ]; then run_headless=1; fi
      run_args+=("$arg")
      shift
    elif _run_is_known "$arg="; then
      if [ $# -lt 2 ]; then
        echo "$run_name: $arg needs a value ($run_name --help lists the options)" >&2
        exit 2
      fi
      case "$arg" in
        --container) run_container="$2" ;;
        --script) run_script="$2" ;;
        --motion) run_motion="$2" ;;
      esac
      run_args+=("$arg" "$2")
      shift 2
    else
      echo "$run_name: unknown option $arg ($run_name --help lists the options)" >&2
      exit 2
    fi
  done
  # As the program refuses them, before anything starts.
  if [ -n "$run_script" ] && [ "$run_headless" -eq 0 ]; then
    echo "$run_name: --script needs --headless" >&2
    exit 2
  fi
  if [ "$run_headless" -eq 1 ] && [ -z "$run_script" ]; then
    echo "$run_name: --headless needs --script FILE" >&2
    exit 2
  fi
}

# Exits 1 when FILE (a WHAT, e.g. "the script") cannot be read.
_run_readable() {
  local file="$1" what="$2" why=""
  if [ -d "$file" ]; then
    why="it is a folder"
  elif [ ! -e "$file" ]; then
    why="No such file or directory"
  elif [ ! -r "$file" ]; then
    why="Permission denied"
  fi
  if [ -n "$why" ]; then
    echo "$run_name: cannot read $what $file: $why" >&2
    exit 1
  fi
}

# Whether a display server answers at DISPLAY or WAYLAND_DISPLAY: its
# socket takes a connection (an X server's local socket, else its TCP port).
_run_display_answers() {
  /usr/bin/env python3 - <<'PY'
import os, socket, sys

def reach(family, address):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(3)
    try:
        s.connect(address)
        return True
    except OSError:
        return False
    finally:
        s.close()

def x_server(name):
    host, colon, rest = name.rpartition(":")
    number = rest.split(".")[0]
    if not colon or not number.isdigit():
        return False
    if host in ("", "unix"):
        path = "/tmp/.X11-unix/X" + number
        if reach(socket.AF_UNIX, "\0" + path) or reach(socket.AF_UNIX, path):
            return True
        if host == "unix":
            return False
        host = "localhost"
    try:
        socket.create_connection((host.strip("[]"), 6000 + int(number)), 3).close()
        return True
    except OSError:
        return False

def wayland(name):
    if not name:
        return False
    if not name.startswith("/"):
        runtime = os.environ.get("XDG_RUNTIME_DIR", "")
        if not runtime.startswith("/"):
            return False
        name = os.path.join(runtime, name)
    return reach(socket.AF_UNIX, name)

x = os.environ.get("DISPLAY", "")
sys.exit(0 if (x and x_server(x)) or wayland(os.environ.get("WAYLAND_DISPLAY", "")) else 1)
PY
}

run_check() {
  if [ -n "$run_script" ]; then _run_readable "$run_script" "the script"; fi
  if [ -n "$run_motion" ]; then _run_readable "$run_motion" "the motion file"; fi
  if [ "$run_headless" -eq 1 ]; then return 0; fi
  local why=""
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    why="DISPLAY is not set"
  elif ! _run_display_answers; then
    if [ -n "${DISPLAY:-}" ]; then
      why="no display server answers at DISPLAY=$DISPLAY"
    else
      why="no display server answers at WAYLAND_DISPLAY=$WAYLAND_DISPLAY"
    fi
  fi
  if [ -n "$why" ]; then
    echo "$run_name: no display for the simulator window ($why); run headless: $run_name --headless --script FILE [--container DIR]" >&2
    exit 1
  fi
}

run_prepare() {
  # The log folder, named before anything runs.
  local base
  if [ -z "$run_logs" ]; then
    base="${XDG_STATE_HOME:-}"
    if [ -z "$base" ]; then base="${HOME:-/tmp}/.local/state"; fi
    base="$base/morvi/logs"
    mkdir -p "$base"
    run_logs="$(mktemp -d "$base/$(date +%Y%m%d-%H%M%S)-XXXX")"
    # Only the newest runs' logs are kept.
    local old i
    mapfile -t old < <(find "$base" -mindepth 1 -maxdepth 1 -type d -name '[0-9]*-[0-9]*-*' | sort)
    for ((i = 0; i + 20 < ${#old[@]}; i++)); do rm -rf -- "${old[i]}"; done
  elif ! mkdir -p "$run_logs"; then
    echo "$run_name: cannot make the log folder $run_logs" >&2
    exit 1
  fi
  run_logs="$(cd "$run_logs" && pwd)"
  echo "$run_name: logs in $run_logs" >&2
  export MORVI_LOG_DIR="$run_logs"

  # The identity service keeps its accounts beside the app's data folder, so
  # that the user the app keeps stays signed in from one run to the next.
  local container="$run_container" data
  if [ -z "$container" ]; then
    data="${XDG_DATA_HOME:-}"
    if [ -z "$data" ]; then data="${HOME:-/tmp}/.local/share"; fi
    container="$data/morvi"
  fi
  case "$container" in
    /*) ;;
    *) container="$PWD/$container" ;;
  esac
  while [ "${#container}" -gt 1 ] && [ "${container%/}" != "$container" ]; do
    container="${container%/}"
  done
  mkdir -p "$(dirname "$container")"
  export MORVI_IDENTITY_STATE="$container-identity.json"
}

run_services() {
  local app="$1" programs="$2" scripts="$3"
  exec "$scripts/with-events-service" "$programs/morvi-events-service" \
    "$scripts/with-kit-service" "$programs/morvi-kit-service" \
    "$scripts/with-report-service" "$programs/morvi-reports-service" \
    "$scripts/with-measurement-service" "$programs/morvi-measurement-service" \
    "$scripts/with-identity-service" "$programs/identity-service" \
    "$scripts/with-push-service" "$programs/push-service" \
    "$scripts/with-database" "$programs/morvi-database-server" "$app" "${run_args[@]}"
}
