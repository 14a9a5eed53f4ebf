// Test support: runs a program under strace, recording every system call
// that names a file (and the file system looks, statfs and fstatfs); then
// an independent judge (python) names each call that reached a path inside
// a given folder by a string: an absolute path below it, or a relative one
// from the working folder (AT_FDCWD, or a call with no folder argument)
// that lies inside it. A call relative to an open folder (an *at call given
// a descriptor) names no path and passes; so do the calls named in
// `allowed` (the folder's own opening, say).
//
// The judge prints one line per kind of offending call: the call with its
// flags, the path relative to the folder, how often ("openat O_RDONLY
// Library/Caches/x (3 times, also Library/Caches/y)"); names that differ
// from run to run (ids, numbers) are counted together. Stacks (strace -k)
// are not taken: under the sanitizers each traced call then costs a tenth
// of a second, far past a case's time.
//
// Header-only and free of project dependencies.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/ExternalTool.h"

namespace morvi_test {

inline constexpr const char* kStrace = "/usr/bin/strace";

inline bool straceAvailable() {
  return ::access(kStrace, X_OK) == 0;
}

// The words that put a program under strace, its record going to `trace`.
// Strings are printed as hex escapes (-xx), so no byte of a path is lost or
// misread; only the calls traced stop the program (--seccomp-bpf).
inline std::vector<std::string> straceWords(const std::string& trace) {
  return {kStrace, "-f",  "-qq", "--seccomp-bpf", "-xx", "-e", "trace=%file,statfs,fstatfs",
          "-o",    trace, "--"};
}

// The judge: argv[1] the folder, argv[2] the working folder the traced
// programs started in, argv[3] the calls allowed ("SYSCALL PATH" lines,
// PATH relative to the folder, "." for the folder itself), argv[4...] the
// trace files. Prints
// the offending calls; exits 0 when there were none, 1 when there were, 2
// when a trace could not be read.
inline constexpr const char* kPathsInsideJudge = R"PY(
import collections, os, re, sys

folder = os.path.normpath(sys.argv[1])
folders = {folder, os.path.normpath(os.path.realpath(folder))}
start_cwd = sys.argv[2]
allowed = set(l.strip() for l in sys.argv[3].splitlines() if l.strip())
traces = sys.argv[4:]

# Where each call takes a path: (folder argument or None, path argument)
# by position; -1 for none. A link's target (symlink's first argument) and
# what a call writes back (readlink's buffer) name nothing opened.
FORMS = {
    'open': [(None, 0)], 'creat': [(None, 0)], 'stat': [(None, 0)], 'lstat': [(None, 0)],
    'access': [(None, 0)], 'mkdir': [(None, 0)], 'rmdir': [(None, 0)], 'unlink': [(None, 0)],
    'chdir': [(None, 0)], 'chroot': [(None, 0)], 'chmod': [(None, 0)], 'chown': [(None, 0)],
    'lchown': [(None, 0)], 'truncate': [(None, 0)], 'statfs': [(None, 0)],
    'readlink': [(None, 0)], 'utime': [(None, 0)], 'utimes': [(None, 0)], 'mknod': [(None, 0)],
    'execve': [(None, 0)], 'uselib': [(None, 0)], 'acct': [(None, 0)], 'swapon': [(None, 0)],
    'swapoff': [(None, 0)], 'umount2': [(None, 0)], 'mount': [(None, 0), (None, 1)],
    'pivot_root': [(None, 0), (None, 1)],
    'getxattr': [(None, 0)], 'lgetxattr': [(None, 0)], 'setxattr': [(None, 0)],
    'lsetxattr': [(None, 0)], 'listxattr': [(None, 0)], 'llistxattr': [(None, 0)],
    'removexattr': [(None, 0)], 'lremovexattr': [(None, 0)], 'inotify_add_watch': [(None, 1)],
    'rename': [(None, 0), (None, 1)], 'link': [(None, 0), (None, 1)], 'symlink': [(None, 1)],
    'openat': [(0, 1)], 'openat2': [(0, 1)], 'newfstatat': [(0, 1)], 'fstatat64': [(0, 1)],
    'statx': [(0, 1)], 'faccessat': [(0, 1)], 'faccessat2': [(0, 1)], 'mkdirat': [(0, 1)],
    'mknodat': [(0, 1)], 'unlinkat': [(0, 1)], 'fchownat': [(0, 1)], 'fchmodat': [(0, 1)],
    'fchmodat2': [(0, 1)], 'futimesat': [(0, 1)], 'utimensat': [(0, 1)], 'readlinkat': [(0, 1)],
    'name_to_handle_at': [(0, 1)], 'execveat': [(0, 1)], 'open_tree': [(0, 1)],
    'fspick': [(0, 1)], 'mount_setattr': [(0, 1)], 'move_mount': [(0, 1), (2, 3)],
    'renameat': [(0, 1), (2, 3)], 'renameat2': [(0, 1), (2, 3)], 'linkat': [(0, 1), (2, 3)],
    'symlinkat': [(1, 2)], 'fanotify_mark': [(3, 4)],
}

def split_args(text):
    args, depth, quoted, current, i = [], 0, False, '', 0
    while i < len(text):
        c = text[i]
        if quoted:
            current += c
            if c == '\\' and i + 1 < len(text):
                current += text[i + 1]
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted, current = True, current + c
        elif c in '[{(':
            depth, current = depth + 1, current + c
        elif c in ']})':
            depth, current = depth - 1, current + c
        elif c == ',' and depth == 0:
            args.append(current.strip())
            current = ''
        else:
            current += c
        i += 1
    if current.strip():
        args.append(current.strip())
    return args

def unquote(arg):
    m = re.match(r'^"((?:[^"\\]|\\.)*)"(\.\.\.)?$', arg)
    if not m:
        return None
    raw, out, i = m.group(1), bytearray(), 0
    escapes = {'n': 10, 't': 9, 'r': 13, 'v': 11, 'f': 12, '"': 34, '\\': 92}
    while i < len(raw):
        if raw[i] == '\\' and raw[i + 1] == 'x':
            out.append(int(raw[i + 2:i + 4], 16))
            i += 4
        elif raw[i] == '\\' and raw[i + 1] in escapes:
            out.append(escapes[raw[i + 1]])
            i += 2
        elif raw[i] == '\\' and raw[i + 1].isdigit():
            j = i + 1
            while j < len(raw) and j < i + 4 and raw[j] in '01234567':
                j += 1
            out.append(int(raw[i + 1:j], 8))
            i = j
        else:
            out.extend(raw[i].encode())
            i += 1
    return out.decode('utf-8', 'surrogateescape')

def inside(path):
    for f in folders:
        if path == f:
            return '.'
        if path.startswith(f + '/'):
            return path[len(f) + 1:]
    return None

CALL = re.compile(r'^(\d+) +([a-z0-9_]+)\((.*?)(?:\) += (.*)| <unfinished \.\.\.>)$')
RESUMED = re.compile(r'^(\d+) +<\.\.\. ([a-z0-9_]+) resumed>.*?\) += (.*)$')

offences = []  # (call, shown path, result, frames)
cwd = collections.defaultdict(lambda: start_cwd)
pending = {}
last = None
for trace in traces:
    try:
        lines = open(trace, encoding='utf-8', errors='surrogateescape').read().splitlines()
    except OSError as e:
        print('cannot read the trace', trace, e)
        sys.exit(2)
    for line in lines:
        m = CALL.match(line)
        r = RESUMED.match(line) if not m else None
        if r:
            pid, name, result = r.groups()
            last = pending.pop((pid, name), None)
            if last is not None:
                last['result'] = result
            continue
        if not m:
            last = None
            continue
        pid, name, text, result = m.groups()
        call = {'name': name, 'args': split_args(text), 'result': result, 'pid': pid}
        last = call
        if result is None:
            pending[(pid, name)] = call
        named = []
        for dirarg, patharg in FORMS.get(name, []):
            args = call['args']
            if patharg >= len(args):
                continue
            path = unquote(args[patharg])
            if path is None or path == '':
                continue
            base = args[dirarg] if dirarg is not None and dirarg < len(args) else 'AT_FDCWD'
            if path.startswith('/'):
                named.append(os.path.normpath(path))
            elif base == 'AT_FDCWD':
                here = cwd[pid]
                named.append(os.path.normpath(os.path.join(here, path)) if here else '?/' + path)
        if name not in FORMS:
            for arg in call['args']:
                path = unquote(arg)
                if path and path.startswith('/'):
                    named.append(os.path.normpath(path))
        if name == 'chdir' and (result or '').startswith('0') and named:
            cwd[pid] = named[0]
        if name == 'fchdir':
            cwd[pid] = None
        for path in named:
            shown = inside(path) if not path.startswith('?/') else None
            if path.startswith('?/'):
                offences.append((call, 'a relative path from an unknown working folder: ' + path[2:]))
            elif shown is not None and (name + ' ' + shown) not in allowed:
                offences.append((call, shown))

# Names that differ from run to run (report ids, temporary names) are
# shown once for all their kind.
def kind(path):
    path = re.sub(r'[0-9A-Fa-f]{8,}(-[0-9A-Fa-f]{4,})*', '<id>', path)
    return re.sub(r'(?<![0-9])[0-9]+(?![0-9])', 'N', path)

groups = collections.OrderedDict()
for call, shown in offences:
    flags = ''
    for arg in call['args'][1:4]:
        if re.match(r'^O_[A-Z_|]+$', arg) or arg.startswith('AT_') and arg != 'AT_FDCWD':
            flags = ' ' + arg
            break
    key = (call['name'] + flags, kind(shown))
    entry = groups.setdefault(key, [0, []])
    entry[0] += 1
    if shown not in entry[1] and len(entry[1]) < 2:
        entry[1].append(shown)
for (name, pattern), (count, paths) in groups.items():
    print('%s %s (%d time%s%s)' % (name, paths[0], count, '' if count == 1 else 's',
                                   ', also ' + paths[1] if len(paths) > 1 else ''))
sys.exit(1 if groups else 0)
)PY";

// Runs the judge over `traces`; its output lists the offending calls.
inline ToolResult judgePathsInside(const std::string& folder, const std::string& startFolder,
                                   const std::string& allowed,
                                   const std::vector<std::string>& traces) {
  std::vector<std::string> args = {folder, startFolder, allowed};
  args.insert(args.end(), traces.begin(), traces.end());
  return runPython(kPathsInsideJudge, args);
}

}  // namespace morvi_test
