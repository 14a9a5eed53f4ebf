#!/usr/bin/python3
"""scripts/check-own-files judged on a copy of the product's sources.

The copy holds the check, its list and every product source and header the
build's compile_commands.json leads to, with a compile_commands.json of its
own. Unchanged, the check passes on it, as on the tree itself. Each form of
a call by path in CASES, planted in a file of its own (or in a file whose
other calls the list allows), is named at its file and line; the forms in
NOT_BY_PATH are not; a list entry that allows nothing, or one that would
let a whole kind of call through, fails.

Usage: check_own_files_test.py BUILD_DIR
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = None
LIST = "scripts/own-files-allowed.txt"
MARK = "// <-"

# Each case: its name and its parts, each planted at the end of a file of
# its own: ("source" | "header", text), or (a path from the root, text) for
# that very file. The line of each part that ends with MARK is the call
# that must be named.
CASES = [
    ("statvfs on a path", [("source", (
        "inline unsigned long plantedRoom(const char* p) {\n"
        "  struct statvfs s;\n"
        "  return ::statvfs(p, &s) == 0 ? s.f_bavail : 0;  // <-\n"
        "}"))]),
    ("statfs on a path", [("source", (
        "inline bool plantedStatfs(const char* p) { struct statfs s; return statfs(p, &s) == 0; }"
        "  // <-"))]),
    ("fstatat through a variable holding AT_FDCWD", [("source", (
        "inline bool plantedLook(const char* p) {\n"
        "  int folder = AT_FDCWD;\n"
        "  struct stat st;\n"
        "  return fstatat(folder, p, &st, AT_SYMLINK_NOFOLLOW) == 0;  // <-\n"
        "}"))]),
    ("fstatat given -100", [("source", (
        "inline bool plantedLookMinus(const char* p, struct stat* st) {\n"
        "  return ::fstatat(-100, p, st, AT_SYMLINK_NOFOLLOW) == 0;  // <-\n"
        "}"))]),
    ("fstatat given (AT_FDCWD)", [("source", (
        "inline bool plantedLookParens(const char* p, struct stat* st) {\n"
        "  return fstatat((AT_FDCWD), p, st, AT_SYMLINK_NOFOLLOW) == 0;  // <-\n"
        "}"))]),
    ("statx given a header's constant holding AT_FDCWD", [
        ("header", "inline constexpr int kPlantedWorkingFolder = AT_FDCWD;"),
        ("source", (
            "inline bool plantedStatx(const char* p, struct statx* s) {\n"
            "  return statx(kPlantedWorkingFolder, p, AT_SYMLINK_NOFOLLOW, STATX_SIZE, s) == 0;"
            "  // <-\n"
            "}"))]),
    ("faccessat given a variable set to AT_FDCWD later", [("source", (
        "inline bool plantedMay(int held, const char* p, bool ok) {\n"
        "  int dir = held;\n"
        "  if (!ok) dir = AT_FDCWD;\n"
        "  return faccessat(dir, p, R_OK, AT_SYMLINK_NOFOLLOW) == 0;  // <-\n"
        "}"))]),
    ("openat given AT_FDCWD", [("source", (
        "inline int plantedOpenAt(const char* p) { return ::openat(AT_FDCWD, p, O_RDONLY); }"
        "  // <-"))]),
    ("the handler's open given a variable holding AT_FDCWD", [("source", (
        "inline int plantedHandlerOpen(const char* path) {\n"
        "  int folder = AT_FDCWD;\n"
        "  const char* name = path;\n"
        "  return os::openOwnAtSignalSafe(folder, name, O_WRONLY | O_CREAT, 0644);  // <-\n"
        "}"))]),
    ("the handler's removal given AT_FDCWD", [("source", (
        "inline int plantedHandlerRemove(const char* p) {\n"
        "  return os::removeOwnAtSignalSafe(AT_FDCWD, p);  // <-\n"
        "}"))]),
    ("the handler's rename given -100 for its second folder", [("source", (
        "inline int plantedHandlerRename(int held, const char* a, const char* b) {\n"
        "  return os::renameOwnAtSignalSafe(held, a, -100, b);  // <-\n"
        "}"))]),
    ("OwnFile::openAt given a macro of AT_FDCWD", [("source", (
        "#define PLANTED_HERE AT_FDCWD\n"
        "inline bool plantedOpenOwn(const std::string& n) {\n"
        "  return os::OwnFile::openAt(PLANTED_HERE, n, os::OwnFile::Access::Read, n).has_value();"
        "  // <-\n"
        "}"))]),
    ("removeOwnFileAt given a function that answers AT_FDCWD", [("source", (
        "inline int plantedFolderOf(bool held, int fd) { return held ? fd : AT_FDCWD; }\n"
        "inline bool plantedRemoveOwn(const std::string& n, int fd) {\n"
        "  return os::removeOwnFileAt(plantedFolderOf(false, fd), n, n,  // <-\n"
        "                             os::NotOursThere::Leave);\n"
        "}"))]),
    ("moveAsideAt given AT_FDCWD", [("source", (
        "inline void plantedAside(const std::string& n) { os::moveAsideAt(AT_FDCWD, n, n); }"
        "  // <-"))]),
    ("a system call through syscall()", [("source", (
        "inline long plantedRaw(const char* p) {\n"
        "  if (syscall(SYS_unlink, p) == 0) return 0;  // <-\n"
        "  return syscall(SYS_openat, AT_FDCWD, p, O_RDONLY);  // <-\n"
        "}"))]),
    ("pathconf and a system function taken", [("source", (
        "inline long plantedLimit(const char* p) { return pathconf(p, _PC_NAME_MAX); }  // <-\n"
        "inline auto plantedTaken() { return &::unlink; }  // <-"))]),
    ("a FileManager and a PropertyList reached through an object", [("source", (
        "inline bool plantedObjects(const os::PropertyList& plist, const std::string& p) {\n"
        "  os::FileManager files;\n"
        "  return files.remove(p) &&  // <-\n"
        "         plist.readFile(p).isNull();  // <-\n"
        "}"))]),
    ("link( in a file that declares link", [("source", (
        "namespace planted_link {\n"
        "struct Chain {\n"
        "  bool link(const char* a, const char* b);\n"
        "};\n"
        "int link(int a);\n"
        "inline int plantedLink(const char* a, const char* b) { return link(a, b); }  // <-\n"
        "}  // namespace planted_link"))]),
    ("open( and ::unlink( in a file that declares them", [("source", (
        "namespace planted_open {\n"
        "bool open(const std::string& name);\n"
        "struct Doors { void unlink(const char* p); };\n"
        "inline int plantedOpen(const char* p) {\n"
        "  if (open(p, O_RDONLY | O_CLOEXEC) < 0) return -1;  // <-\n"
        "  return ::unlink(p);  // <-\n"
        "}\n"
        "}  // namespace planted_open"))]),
    ("access( in a class that has its own access", [("source", (
        "class PlantedGate {\n"
        " public:\n"
        "  bool access(int who);\n"
        "  bool may(const char* p) const { return access(p, W_OK) == 0; }  // <-\n"
        "};"))]),
    ("::std::fopen", [("source", (
        "inline std::FILE* plantedFopen(const char* p) { return ::std::fopen(p, \"rb\"); }"
        "  // <-"))]),
    ("::std::ifstream", [("source", (
        "inline bool plantedStream(const char* p) {\n"
        "  ::std::ifstream in(p);  // <-\n"
        "  return bool(in);\n"
        "}"))]),
    ("filesystem::remove_all under using namespace std", [("source", (
        "using namespace std;\n"
        "inline void plantedClear(const string& p) {\n"
        "  error_code ec;\n"
        "  filesystem::remove_all(p, ec);  // <-\n"
        "}"))]),
    ("a header's alias of std::filesystem", [
        ("header", "namespace plantedfs = std::filesystem;"),
        ("source", "inline bool plantedThere(const char* p) { return plantedfs::exists(p); }  // <-")]),
    ("std::filesystem::directory_entry", [("source", (
        "inline bool plantedEntry(const std::string& p) {\n"
        "  std::filesystem::directory_entry entry(p);  // <-\n"
        "  return entry.is_regular_file();\n"
        "}"))]),
    ("a using-declaration of std::filesystem::remove", [("source", (
        "using std::filesystem::remove;\n"
        "inline bool plantedGone(const std::string& p) { return remove(p); }  // <-"))]),
    ("a FileManager alias by using", [("source", (
        "using FM = os::FileManager;\n"
        "inline bool plantedRemove(const std::string& p) { return FM::remove(p); }  // <-"))]),
    ("a FileManager alias by typedef", [("source", (
        "typedef ::os::FileManager PlantedFiles;\n"
        "inline bool plantedRead(const std::string& p) {\n"
        "  return PlantedFiles::readFile(p).has_value();  // <-\n"
        "}"))]),
    ("a FileManager reached through an alias of os", [("source", (
        "namespace planted_os = os;\n"
        "inline bool plantedExists(const std::string& p) {\n"
        "  return planted_os::FileManager::exists(p);  // <-\n"
        "}"))]),
    ("a header's FileManager alias", [
        ("header", "using PlantedManager = ::os::FileManager;"),
        ("source", (
            "inline bool plantedMove(const std::string& a, const std::string& b) {\n"
            "  return PlantedManager::move(a, b);  // <-\n"
            "}"))]),
    ("a FileManager path function taken", [("source", (
        "inline auto plantedReader() { return &os::FileManager::readFile; }  // <-"))]),
    ("a PropertyList::writeFile caller", [("source", (
        "inline bool plantedSave(const os::Value& v, const std::string& p) {\n"
        "  return os::PropertyList::writeFile(v, p, os::PropertyListFormat::XML);  // <-\n"
        "}"))]),
    ("a PropertyList::readFile caller", [("source", (
        "inline os::Value plantedLoad(const std::string& p) { return os::PropertyList::readFile(p); }"
        "  // <-"))]),
    ("the image and font file functions' callers", [("source", (
        "inline void plantedPictures(const os::ui::UIImagePtr& image, const std::string& p) {\n"
        "  os::ui::UIImageWritePNG(image, p);  // <-\n"
        "  auto back = os::ui::UIImage::imageWithContentsOfFile(p);  // <-\n"
        "  auto font = os::ui::CGFont::createWithPath(p);  // <-\n"
        "}\n"
        "inline bool plantedShots(os::ui::TestDriver& driver, os::ui::TestDriver* other) {\n"
        "  return driver.savePNG(\"a.png\") &&  // <-\n"
        "         other->savePNG(\"b.png\");  // <-\n"
        "}"))]),
    ("a look in a held folder given a name of two entries", [("source", (
        "inline bool plantedDeepLook(int held) {\n"
        "  struct stat st;\n"
        "  return fstatat(held, \"Caches/x\", &st, AT_SYMLINK_NOFOLLOW) == 0;  // <-\n"
        "}"))]),
    ("statx in a held folder given an absolute name", [("source", (
        "inline bool plantedAbsoluteLook(int held, struct statx* s) {\n"
        "  return statx(held, \"/abs\", AT_SYMLINK_NOFOLLOW, STATX_SIZE, s) == 0;  // <-\n"
        "}"))]),
    ("looks given a name built with '/' or a path", [("source", (
        "inline bool plantedBuiltNames(const os::HeldFolder& held, const std::string& leaf) {\n"
        "  struct stat st;\n"
        "  std::string name = \"Caches\";\n"
        "  name += '/';\n"
        "  name += leaf;\n"
        "  const std::string whole = held.pathOf(leaf);\n"
        "  return fstatat(held.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&  // <-\n"
        "         ::newfstatat(held.fd(), (std::filesystem::path(leaf) / leaf).c_str(), &st,  // <-\n"
        "                      AT_SYMLINK_NOFOLLOW) == 0 &&\n"
        "         fstatat(held.fd(), whole.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&  // <-\n"
        "         syscall(SYS_newfstatat, held.fd(), \"a/b\", &st, AT_SYMLINK_NOFOLLOW) == 0;  // <-\n"
        "}"))]),
    ("looks whose link is followed", [("source", (
        "inline bool plantedFollowed(int held, const char* n, bool deep) {\n"
        "  struct stat st;\n"
        "  return fstatat(held, n, &st, 0) == 0 &&  // <-\n"
        "         fstatat(held, n, &st, AT_EMPTY_PATH) == 0 &&  // <-\n"
        "         fstatat(held, n, &st, deep ? 0 : AT_SYMLINK_NOFOLLOW) == 0;  // <-\n"
        "}"))]),
    ("the home's folder forms given a name of more than one entry", [
        ("header", "inline constexpr const char* kPlantedDeepName = \"Library/Caches\";"),
        ("source", (
            "inline std::string plantedUnder(const std::string& a, const std::string& b) {\n"
            "  return a + \"/\" + b;\n"
            "}\n"
            "inline bool plantedDeepActs(int held, const std::string& a, const std::string& path) {\n"
            "  char buf[64];\n"
            "  snprintf(buf, sizeof buf, \"%s/%s\", a.c_str(), a.c_str());\n"
            "  return os::removeOwnAtSignalSafe(held, kPlantedDeepName) == 0 &&  // <-\n"
            "         os::openOwnAtSignalSafe(held, buf, O_RDONLY, 0) >= 0 &&  // <-\n"
            "         os::renameOwnAtSignalSafe(held, a.c_str(), held, \"x/y\") == 0 &&  // <-\n"
            "         os::writeOwnFileAtomicallyAt(held, os::FileManager::join(a, a), a, a) &&  // <-\n"
            "         os::moveAsideAt(held, plantedUnder(a, a), a).has_value() &&  // <-\n"
            "         os::removeOwnFileAt(held, path, path, os::NotOursThere::Leave) &&  // <-\n"
            "         os::OwnFile::openAt(held, \"/etc/x\", os::OwnFile::Access::Read, a)  // <-\n"
            "             .has_value();\n"
            "}"))]),
    ("a member given a name of more than one entry elsewhere in its class", [("source", (
        "class PlantedCache {\n"
        " public:\n"
        "  PlantedCache(int held, const std::string& a) : held_(held), entry_(a + \"/x\") {}\n"
        "  void retarget(const std::string& a) { other_ = std::string(\"/\") + a; }\n"
        "  bool look() const {\n"
        "    struct stat st;\n"
        "    return fstatat(held_, entry_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&  // <-\n"
        "           fstatat(held_, other_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;  // <-\n"
        "  }\n"
        "\n"
        " private:\n"
        "  int held_;\n"
        "  std::string entry_, other_;\n"
        "};"))]),
    ("a look at one entry of a held folder, past the home's looks", [("source", (
        "inline bool plantedOneEntryLooks(const os::HeldFolder& held, const std::string& n) {\n"
        "  struct stat st;\n"
        "  return fstatat(held.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&  // <-\n"
        "         statx(held.fd(), \"version\", AT_SYMLINK_NOFOLLOW, 0, nullptr) == 0;  // <-\n"
        "}"))]),
    ("a listing loop outside the home", [("source", (
        "inline size_t plantedListing(int held) {\n"
        "  DIR* d = ::fdopendir(held);  // <-\n"
        "  size_t n = 0;\n"
        "  while (readdir(d) != nullptr) n++;  // <-\n"
        "  return n;\n"
        "}"))]),
    ("a lock outside the home", [("source", (
        "inline bool plantedLocks(int held) {\n"
        "  struct flock l {};\n"
        "  return ::flock(held, LOCK_EX | LOCK_NB) == 0 &&  // <-\n"
        "         fcntl(held, F_OFD_SETLK, &l) == 0;  // <-\n"
        "}"))]),
    ("a second stream in the function whose stream the list allows", [
        ("os/net/detail/TransferEngine.cpp", "@after std::ifstream in(path, std::ios::binary);\n"
                                             "  std::ifstream again(path);  // <-")]),
    ("a stream in another function of a file whose stream the list allows", [
        ("os/net/detail/TransferEngine.cpp", (
            "inline bool plantedFileExists(const std::string& p) {\n"
            "  std::ifstream f(p);  // <-\n"
            "  return f.good();\n"
            "}"))]),
]

# Forms that are not a call by path: planted together, in a source and a
# header, they name nothing.
NOT_BY_PATH = (
    '// ::open("/tmp/x", O_RDONLY) and std::ifstream in a comment\n'
    'inline const char* plantedText() { return "std::filesystem::remove(p) ::open(p, 0)"; }\n'
    "template <typename F> bool plantedMember(F& file, F* p) {\n"
    '  return file.open("x", 0) && p->link("a", "b") && file.access("a", 1);\n'
    "}\n"
    "inline int plantedSort(int* a, int n) { return *std::remove(a, a + n, 0); }\n"
    "inline bool plantedHeld(const os::HeldFolder& held, const char* n) {\n"
    "  return os::lookAt(held.fd(), n, held.pathOf(n)).isHere() &&\n"
    "         held.list().isHere() && os::sys::flock(held.fd(), LOCK_EX) == 0 &&\n"
    "         ::fcntl(held.fd(), F_GETFL) >= 0 &&\n"
    "         os::openOwnAtSignalSafe(held.fd(), n, O_RDONLY, 0) >= 0;\n"
    "}\n"
    "inline void plantedElsewhere() { int folder = AT_FDCWD; (void)folder; }\n"
    "inline int plantedGiven(int folder, const char* n) {\n"
    "  return os::removeOwnAtSignalSafe(folder, n);\n"
    "}\n"
    "inline std::string plantedJoin(const os::FileManager& files) {\n"
    "  return os::FileManager::join(\"a\", \"b\") + files.join(\"c\", \"d\");\n"
    "}\n"
    "inline long plantedRawHeld(int held, const char* n) {\n"
    "  return syscall(SYS_getpid) + syscall(SYS_close, held) + ::stat(n).size();\n"
    "}\n"
    "inline std::string plantedPath(const std::string& p) {\n"
    "  return std::filesystem::path(p).lexically_normal().string();\n"
    "}\n"
    "inline std::string plantedLeaf(const std::string& path) {\n"
    "  const size_t slash = path.rfind('/');\n"
    "  return slash == std::string::npos ? path : path.substr(slash + 1);\n"
    "}\n"
    "inline bool plantedEntries(const os::HeldFolder& held, const std::string& given) {\n"
    "  struct stat st;\n"
    "  const size_t slash = given.find_last_of('/');\n"
    "  const std::string name = slash == std::string::npos ? given : given.substr(slash + 1);\n"
    "  return fstatat(held.fd(), \"\", &st, AT_EMPTY_PATH) == 0 &&\n"
    "         os::moveAsideAt(held.fd(), name + \".tmp\", held.pathOf(name)).has_value() &&\n"
    "         os::moveAsideAt(held.fd(), plantedLeaf(held.path()), name).has_value();\n"
    "}\n")


def product_files(build):
    """The product's sources (from the build's compile_commands.json, unity
    batches opened) and the headers of their top folders, from ROOT."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        db = json.load(f)
    sources = set()
    for e in db:
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        members = [path]
        if os.sep + "Unity" + os.sep in path:
            with open(path) as f:
                members = [os.path.normpath(l.split('"')[1]) for l in f
                           if l.startswith("#include") and '"' in l]
        for m in members:
            rel = os.path.relpath(m, ROOT)
            if not rel.startswith("..") and rel.split(os.sep)[0] not in (
                    "tests", "bench", "fuzz", "services", "build"):
                sources.add(rel)
    headers = set()
    for top in {s.split(os.sep)[0] for s in sources}:
        for folder, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs[:] = [d for d in dirs if d not in ("tests", "build")]
            headers.update(os.path.relpath(os.path.join(folder, n), ROOT) for n in files
                           if n.endswith((".h", ".hpp", ".inc")))
    return sorted(sources), sorted(headers)


def run_check(root, build=None):
    r = subprocess.run([sys.executable, os.path.join(root, "scripts", "check-own-files"),
                        build or os.path.join(root, "build")], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def named(output):
    """The FILE:LINE pairs a run names."""
    return set(re.findall(r"^([\w./+-]+):(\d+): ", output, re.M))


class CheckOwnFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="check-own-files-test-")
        cls.sources, cls.headers = product_files(BUILD)
        assert cls.sources, "no product source in the build's compile_commands.json"
        cls.copy = os.path.join(cls.scratch, "tree")
        for rel in cls.sources + cls.headers + ["scripts/check-own-files", LIST]:
            os.makedirs(os.path.dirname(os.path.join(cls.copy, rel)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, rel), os.path.join(cls.copy, rel))
        os.makedirs(os.path.join(cls.copy, "build"))
        with open(os.path.join(cls.copy, "build", "compile_commands.json"), "w") as f:
            json.dump([{"directory": os.path.join(cls.copy, "build"),
                        "file": os.path.join(cls.copy, s),
                        "command": f"c++ -c {os.path.join(cls.copy, s)}"} for s in cls.sources], f)
        # Files to plant in: none the list names, none of the home.
        with open(os.path.join(ROOT, LIST), encoding="utf-8") as f:
            listed = {r.split(" | ")[0].strip() for r in f if " | " in r and not r.startswith("#")}
        home = ("os/foundation/OwnFile", "os/sqlite/OwnFilesVfs",
                "Rudivoze/Database/persistence/FOwnFilesEnv")
        cls.free = {
            role: [f for f in files if f not in listed and not f.startswith(home)]
            for role, files in (("source", [s for s in cls.sources if s.endswith(".cpp")]),
                                ("header", cls.headers))}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.changed = {}

    def tearDown(self):
        for rel, text in self.changed.items():
            with open(os.path.join(self.copy, rel), "w", encoding="utf-8",
                      errors="surrogateescape") as f:
                f.write(text)

    def read(self, rel):
        with open(os.path.join(self.copy, rel), encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
        self.changed.setdefault(rel, text)
        return text

    def write(self, rel, text):
        with open(os.path.join(self.copy, rel), "w", encoding="utf-8",
                  errors="surrogateescape") as f:
            f.write(text)

    def plant(self, rel, text):
        """Plants `text` in the copy's `rel`: at its end, or after the first
        line holding ANCHOR for "@after ANCHOR\\n...". Answers the lines of
        `text` that end with MARK."""
        before = self.read(rel)
        lines = before.split("\n")
        if before.endswith("\n"):
            lines.pop()
        body = text.split("\n")
        if body[0].startswith("@after "):
            anchor = body.pop(0)[len("@after "):]
            at = next(k for k, l in enumerate(lines) if anchor in l) + 1
        else:
            at = len(lines)
        lines[at:at] = body
        self.write(rel, "\n".join(lines) + "\n")
        return [at + 1 + k for k, l in enumerate(body) if l.rstrip().endswith(MARK)]

    def test_the_unchanged_tree_and_its_copy_pass(self):
        for root, build in ((ROOT, BUILD), (self.copy, None)):
            rc, out = run_check(root, build)
            self.assertEqual(rc, 0, out)
            self.assertIn("no file reached by its path", out)

    def test_each_planted_form_is_named_with_its_file_and_line(self):
        # Every case at once, each part in a file of its own: one run must
        # name each marked call at its own file and line, and nothing else.
        free = {role: iter(files) for role, files in self.free.items()}
        expected = {}
        for name, parts in CASES:
            for where, text in parts:
                rel = next(free[where]) if where in free else where
                for line in self.plant(rel, text):
                    expected[(rel, str(line))] = name
        rc, out = run_check(self.copy)
        self.assertEqual(rc, 1, out)
        found = named(out)
        missed = sorted(f"{name} ({rel}:{line})" for (rel, line), name in expected.items()
                        if (rel, line) not in found)
        self.assertEqual(missed, [], out)
        self.assertEqual(found - set(expected), set(), out)
        self.assertIn("os/foundation/OwnFile.h", out)
        self.assertIn(LIST, out)

    def test_a_name_of_more_than_one_entry_is_named_with_its_function_and_why(self):
        rel = self.free["source"][0]
        marked = self.plant(rel, (
            "inline bool plantedTwoLooks(int held, struct statx* s) {\n"
            "  struct stat st;\n"
            "  return fstatat(held, \"Caches/x\", &st, AT_SYMLINK_NOFOLLOW) == 0 &&  // <-\n"
            "         statx(held, \"/abs\", AT_SYMLINK_NOFOLLOW, STATX_SIZE, s) == 0;  // <-\n"
            "}"))
        rc, out = run_check(self.copy)
        self.assertEqual(rc, 1, out)
        lines = {l.split(": ", 1)[0]: l for l in out.splitlines()}
        for line, call, why in ((marked[0], 'fstatat(held, "Caches/x", &st, AT_SYMLINK_NOFOLLOW)',
                                 '"Caches/x", a name of more than one entry'),
                                (marked[1], 'statx(held, "/abs", AT_SYMLINK_NOFOLLOW, STATX_SIZE, s)',
                                 '"/abs", an absolute name')):
            said = lines.get(f"{rel}:{line}", "")
            self.assertIn("not one entry of its folder", said, out)
            self.assertIn(why, said, out)
            self.assertIn(f"in plantedTwoLooks: {call}", said, out)

    def test_forms_not_by_path_pass(self):
        for role in ("source", "header"):
            self.plant(self.free[role][-1], NOT_BY_PATH)
        rc, out = run_check(self.copy)
        self.assertEqual(rc, 0, out)

    def test_an_entry_that_allows_nothing_fails(self):
        rel = self.free["source"][0]
        text = self.read(LIST)
        self.write(LIST, text + f"{rel} | plantedNowhere | ::open\\(\"/nowhere\" | a file nobody opens\n")
        line = text.count("\n") + 1
        rc, out = run_check(self.copy)
        self.assertEqual(rc, 1, out)
        self.assertIn(f"{LIST}:{line}: the entry for {rel}", out)
        self.assertIn("stale", out)

    def test_an_entry_for_a_whole_kind_is_refused(self):
        text = self.read(LIST)
        for entry in ("os/ui/CGFont.cpp | cgFontReadFile | * | every call there",
                      "os/ui/CGFont.cpp | * | std::ifstream | every stream there",
                      "os/ui/CGFont.cpp | cgFontReadFile | .*ifstream | every stream there",
                      "os/ui/CGFont.cpp | std::ifstream | an entry without its function"):
            with self.subTest(entry=entry):
                self.write(LIST, text + entry + "\n")
                rc, out = run_check(self.copy)
                self.assertEqual(rc, 2, out)
                self.assertIn(f"{LIST}:{text.count(chr(10)) + 1}: ", out)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: check_own_files_test.py BUILD_DIR")
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
