/*
 * Reads Mach-O and ELF images, either mapped from a file or already loaded in this process, and
 * extracts their architecture, load commands, identifier and versions. A file is opened, its
 * slices are enumerated, and the slice records passed to the block are what the slice functions
 * take. ELF machines are translated to Mach-O processor types, so both formats share one naming
 * table. Records and returned pointers refer into the image itself, so those from a mapped file
 * must not be used after CLSMachOFileClose().
 */
#include "macho/CLSMachO.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// The values are compared with the first four bytes as the host loads them. A fat header is stored
// big-endian, so a little-endian host sees the swapped form, 0xbebafeca.
constexpr uint32_t kFatMagic = 0xcafebabe;
constexpr uint32_t kFatCigam = 0xbebafeca;
constexpr uint32_t kMachMagic = 0xfeedface;
constexpr uint32_t kMachCigam = 0xcefaedfe;
constexpr uint32_t kMachMagic64 = 0xfeedfacf;
constexpr uint32_t kMachCigam64 = 0xcffaedfe;
// Five 32-bit words, which CLSMachOEnumerateSlicesAtAddress() reads as one array.
constexpr uint32_t kFatEntrySize = 20;

constexpr uint32_t kELFMachine386 = 3;
constexpr uint32_t kELFMachineARM = 40;
constexpr uint32_t kELFMachineX86_64 = 62;
constexpr uint32_t kELFMachineAArch64 = 183;
constexpr uint32_t kELFProgramLoad = 1;
constexpr uint32_t kELFProgramNote = 4;
constexpr uint32_t kELFNoteGNUBuildID = 3;

// Reads a T at `offset` of the `size` bytes at `base`; false when it does not
// fit (without overflowing on a huge offset).
template <typename T>
bool readAt(const uint8_t* base, uint64_t size, uint64_t offset, T* out) {
  // The offset is tested first so that the subtraction cannot wrap. With size 100 and offset 98,
  // two bytes are left and a 4-byte read is refused.
  if (offset > size || sizeof(T) > size - offset) return false;
  // Copied rather than dereferenced, since the offset need not be aligned for T.
  std::memcpy(out, base + offset, sizeof(T));
  return true;
}

// Swaps unconditionally, which turns big-endian fields into host order on a little-endian host.
uint32_t bigEndian32(uint32_t v) {
  return __builtin_bswap32(v);
}

const uint8_t* bytesOf(const CLSMachOSliceRecord* slice) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(slice->header));
}

bool isELF(const uint8_t* header, uint64_t size) {
  return size >= 4 && header[0] == 0x7f && header[1] == 'E' && header[2] == 'L' && header[3] == 'F';
}

// The ELF facts the readers need, from a little-endian ELF header.
struct ELFHeader {
  bool is64 = false;
  uint16_t machine = 0;
  uint64_t programHeaders = 0;  // offset
  uint16_t programHeaderSize = 0;
  uint16_t programHeaderCount = 0;
};

// Accepts little-endian ELF of either width and fills in where the program headers lie. The two
// widths keep the same facts at different offsets.
bool readELFHeader(const uint8_t* base, uint64_t size, ELFHeader* out) {
  if (!isELF(base, size) || size < 20) return false;
  uint8_t elfClass = base[4], data = base[5];
  // Data encoding 1 is little-endian; class 1 is 32-bit and class 2 is 64-bit.
  if (data != 1 || (elfClass != 1 && elfClass != 2)) return false;
  out->is64 = elfClass == 2;
  // The result needs no check: at least 20 bytes are known to be there, and this field ends at
  // byte 20.
  readAt(base, size, 18, &out->machine);
  if (out->is64) {
    return readAt(base, size, 32, &out->programHeaders) &&
           readAt(base, size, 54, &out->programHeaderSize) &&
           readAt(base, size, 56, &out->programHeaderCount);
  }
  // The 32-bit format stores this offset in four bytes, so it is read at that width and then
  // widened.
  uint32_t offset32 = 0;
  bool ok = readAt(base, size, 28, &offset32) && readAt(base, size, 42, &out->programHeaderSize) &&
            readAt(base, size, 44, &out->programHeaderCount);
  out->programHeaders = offset32;
  return ok;
}

struct ELFProgramHeader {
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t vaddr = 0;
  uint64_t filesz = 0;
};

// Reads entry `index` of the program header table, and gives false for a table whose entries are
// too small or reach past the image. Entries are stepped by the size the header states, so ones
// larger than the minimum still work.
bool readProgramHeader(const uint8_t* base, uint64_t size, const ELFHeader& elf, uint32_t index,
                       ELFProgramHeader* out) {
  uint64_t minimum = elf.is64 ? 56 : 32;
  if (elf.programHeaderSize < minimum) return false;
  uint64_t at = elf.programHeaders + uint64_t{index} * elf.programHeaderSize;
  // The product fits easily in 64 bits, but adding it to a damaged table offset may wrap; a sum
  // below its starting point shows that.
  if (at < elf.programHeaders || at > size || size - at < minimum) return false;
  if (elf.is64) {
    return readAt(base, size, at, &out->type) && readAt(base, size, at + 8, &out->offset) &&
           readAt(base, size, at + 16, &out->vaddr) && readAt(base, size, at + 32, &out->filesz);
  }
  // The 32-bit entry has narrower fields at other positions, so they go through temporaries before
  // being widened.
  uint32_t offset = 0, vaddr = 0, filesz = 0;
  bool ok = readAt(base, size, at, &out->type) && readAt(base, size, at + 4, &offset) &&
            readAt(base, size, at + 8, &vaddr) && readAt(base, size, at + 16, &filesz);
  out->offset = offset;
  out->vaddr = vaddr;
  out->filesz = filesz;
  return ok;
}

// The GNU build-id note among the notes in [start, start + length) of the
// slice; false when none holds at least 16 bytes.
bool findBuildIDNote(const uint8_t* base, uint64_t size, uint64_t start, uint64_t length,
                     uint8_t uuid[16]) {
  // Written without start + length, which could overflow; once this passes, the sum below cannot.
  if (start > size || length > size - start) return false;
  uint64_t end = start + length, at = start;
  // Rounds up to a multiple of four, as name and descriptor are padded: 5 becomes 8, 4 stays 4.
  auto aligned = [](uint64_t v) { return (v + 3) & ~uint64_t{3}; };
  // A note begins with three 32-bit words, 12 bytes. For a note at 0 with a 4-byte name and a
  // 20-byte descriptor, the name is at 12, the descriptor at 16 and the next note at 36.
  while (at <= end && end - at >= 12) {
    uint32_t nameSize = 0, descSize = 0, type = 0;
    readAt(base, size, at, &nameSize);
    readAt(base, size, at + 4, &descSize);
    readAt(base, size, at + 8, &type);
    uint64_t name = at + 12;
    uint64_t desc = name + aligned(nameSize);
    uint64_t next = desc + aligned(descSize);
    // A note that claims more than the range holds ends the search, because the position of the
    // next one cannot be known either.
    if (desc > end || next > end) return false;
    // The name size counts the terminating NUL, and comparing four bytes checks it too.
    if (type == kELFNoteGNUBuildID && nameSize == 4 && std::memcmp(base + name, "GNU", 4) == 0 &&
        descSize >= 16) {
      // A longer build id, such as the common 20-byte one, is cut to its first 16 bytes to fit a
      // UUID.
      std::memcpy(uuid, base + desc, 16);
      return true;
    }
    at = next;
  }
  return false;
}

// Looks through the note segments in table order and takes the first build id found. A header or
// entry that cannot be read ends the search with false.
bool elfBuildID(const CLSMachOSliceRecord* slice, uint8_t uuid[16]) {
  const uint8_t* base = bytesOf(slice);
  ELFHeader elf;
  if (!readELFHeader(base, slice->size, &elf)) return false;
  // A loaded image is laid out by virtual address, counted from the segment
  // that starts at file offset 0 (the one holding the header).
  uint64_t firstVaddr = 0;
  if (slice->loaded) {
    bool found = false;
    for (uint32_t i = 0; i < elf.programHeaderCount && !found; ++i) {
      ELFProgramHeader ph;
      if (!readProgramHeader(base, slice->size, elf, i, &ph)) return false;
      if (ph.type == kELFProgramLoad && ph.offset == 0) {
        firstVaddr = ph.vaddr;
        found = true;
      }
    }
    if (!found) return false;
  }
  for (uint32_t i = 0; i < elf.programHeaderCount; ++i) {
    ELFProgramHeader ph;
    if (!readProgramHeader(base, slice->size, elf, i, &ph)) return false;
    if (ph.type != kELFProgramNote) continue;
    uint64_t start = ph.offset;
    if (slice->loaded) {
      // A segment below the header's own would make the subtraction wrap. Otherwise, with the
      // first segment at 0x400000 and the note at 0x400254, the note starts 0x254 bytes after the
      // header.
      if (ph.vaddr < firstVaddr) continue;
      start = ph.vaddr - firstVaddr;
    }
    // A segment without a build id does not end the loop, since an image may have several note
    // segments.
    if (findBuildIDNote(base, slice->size, start, ph.filesz, uuid)) return true;
  }
  return false;
}

struct ArchitectureName {
  uint32_t type;
  uint32_t subtype;
  const char* name;
};

// The platform's architecture table, for the types this project meets.
constexpr ArchitectureName kArchitectureNames[] = {
    {kCLSCPUTypeX86, 3, "i386"},       {kCLSCPUTypeX86_64, 3, "x86_64"},
    {kCLSCPUTypeX86_64, 8, "x86_64h"}, {kCLSCPUTypeARM, 0, "arm"},
    {kCLSCPUTypeARM, 5, "armv4t"},     {kCLSCPUTypeARM, 6, "armv6"},
    {kCLSCPUTypeARM, 7, "armv5"},      {kCLSCPUTypeARM, 8, "xscale"},
    {kCLSCPUTypeARM, 9, "armv7"},      {kCLSCPUTypeARM, 10, "armv7f"},
    {kCLSCPUTypeARM, 11, "armv7s"},    {kCLSCPUTypeARM, 12, "armv7k"},
    {kCLSCPUTypeARM, 14, "armv6m"},    {kCLSCPUTypeARM, 15, "armv7m"},
    {kCLSCPUTypeARM, 16, "armv7em"},   {kCLSCPUTypeARM64, 0, "arm64"},
    {kCLSCPUTypeARM64, 1, "arm64v8"},  {kCLSCPUTypeARM64, 2, "arm64e"},
    {0x0200000c, 1, "arm64_32"},       {18, 0, "ppc"},
    {0x01000012, 0, "ppc64"},
};

// The Mach-O processor type of an ELF machine, so that both formats share one
// naming table.
void machineToCPUType(uint16_t machine, bool is64, uint32_t* type, uint32_t* subtype) {
  // ELF carries no Mach-O subtype here, so a fixed one is chosen that the naming table knows: 3
  // yields "i386" or "x86_64", 9 yields "armv7". An unlisted machine becomes type 0, which has no
  // name in the table.
  switch (machine) {
    case kELFMachineX86_64:
      *type = kCLSCPUTypeX86_64;
      *subtype = 3;
      return;
    case kELFMachine386:
      *type = kCLSCPUTypeX86;
      *subtype = 3;
      return;
    case kELFMachineAArch64:
      *type = kCLSCPUTypeARM64;
      *subtype = 0;
      return;
    case kELFMachineARM:
      *type = kCLSCPUTypeARM;
      *subtype = 9;
      return;
    default:
      *type = 0;
      *subtype = 0;
      return;
  }
}

// Settled when the code is built, as the running program has the architecture it was compiled for.
uint32_t localCPUType() {
#if defined(__x86_64__)
  return kCLSCPUTypeX86_64;
#elif defined(__aarch64__)
  return kCLSCPUTypeARM64;
#elif defined(__i386__)
  return kCLSCPUTypeX86;
#elif defined(__arm__)
  return kCLSCPUTypeARM;
#else
  return 0;
#endif
}

// These match the subtypes machineToCPUType() assigns, so the running image and its file on disk
// get the same architecture name.
uint32_t localCPUSubtype() {
#if defined(__x86_64__) || defined(__i386__)
  return 3;
#elif defined(__arm__)
  return 9;
#else
  return 0;
#endif
}

// Callback for dl_iterate_phdr(). It stores the address of the segment that begins at file offset
// 0, which is where the ELF header sits, and leaves the caller's value alone if there is none. A
// position-independent program has its load address in dlpi_addr and usually a p_vaddr of 0; a
// fixed one has 0 and the full address.
int findExecutable(struct dl_phdr_info* info, size_t, void* data) {
  // The loader lists the program itself first.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && ph.p_offset == 0) {
      *static_cast<uint64_t*>(data) = info->dlpi_addr + ph.p_vaddr;
      break;
    }
  }
  // A nonzero result stops the iteration, so later entries, the shared libraries, do not overwrite
  // the address.
  return 1;
}

}  // namespace

// On success the record owns both the descriptor and the mapping until CLSMachOFileClose(). On
// failure the descriptor is closed and the record holds its defaults.
bool CLSMachOFileOpen(CLSMachOMappedFile* file, const char* path) {
  if (!file || !path) return false;
  *file = CLSMachOMappedFile{};
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; a regular
  // file ignores the flag.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  // The open file is examined, not the path, so the answer is about what gets mapped. Files under
  // 16 bytes are refused, which also rules out an empty one, for which mmap() fails.
  if (::fstat(fd, &st) != 0 || st.st_size < 16 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  void* mapped = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  file->fd = fd;
  file->size = st.st_size;
  file->mappedFile = mapped;
  return true;
}

// Maps the running program's file, so its on-disk form can be read beside the loaded image from
// CLSMachOExecutableHeader().
bool CLSMachOFileOpenExecutable(CLSMachOMappedFile* file) {
  CLSMachOSliceRecord slice = CLSMachOExecutableHeader();
  std::string path = CLSMachOImagePath(reinterpret_cast<const void*>(slice.header));
  if (path.empty()) return false;
  return CLSMachOFileOpen(file, path.c_str());
}

void CLSMachOFileClose(CLSMachOMappedFile* file) {
  if (!file) return;
  if (file->mappedFile && file->size > 0) {
    ::munmap(const_cast<void*>(file->mappedFile), static_cast<size_t>(file->size));
  }
  if (file->fd >= 0) ::close(file->fd);
  *file = CLSMachOMappedFile{};
}

void CLSMachOFileEnumerateSlices(const CLSMachOMappedFile* file, const CLSMachOSliceBlock& block) {
  if (!file || !file->mappedFile || file->size <= 0) return;
  CLSMachOEnumerateSlicesAtAddress(file->mappedFile, static_cast<uint64_t>(file->size), block);
}

// Calls the block once for a plain image, or once per entry of a fat file in table order, before
// returning.
void CLSMachOEnumerateSlicesAtAddress(const void* address, uint64_t size,
                                      const CLSMachOSliceBlock& block) {
  if (!address || !block) return;
  const auto* base = static_cast<const uint8_t*>(address);
  uint32_t magic = 0;
  if (!readAt(base, size, 0, &magic)) return;
  // Without a fat header the whole range is one slice. It is reported even if its format is not
  // recognised, in which case the processor type keeps its default.
  if (magic != kFatMagic && magic != kFatCigam) {
    CLSMachOSliceRecord slice;
    slice.header = reinterpret_cast<uintptr_t>(address);
    slice.size = size;
    const uint8_t* first = nullptr;
    uint32_t count = 0;
    CLSMachOSliceInitFromHeader(&slice, &first, &count);
    block(slice);
    return;
  }
  uint32_t count = 0;
  if (!readAt(base, size, 4, &count)) return;
  count = bigEndian32(count);
  // Slices lie after the header and its entries; an entry pointing into
  // them (as the zero padding after a damaged count would) is no slice.
  const uint64_t entriesEnd = 8 + uint64_t{count} * kFatEntrySize;
  // Two entries end at 8 + 2 * 20 = 48, so a slice offset of 47 is refused and 48 is accepted. A
  // count too large for the data ends the loop when an entry no longer fits.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t entry[5];
    if (!readAt(base, size, 8 + uint64_t{i} * kFatEntrySize, &entry)) return;
    uint64_t offset = bigEndian32(entry[2]), length = bigEndian32(entry[3]);
    // A bad entry stops the enumeration; slices already passed to the block stand.
    if (offset < entriesEnd || offset > size || length > size - offset) return;
    CLSMachOSliceRecord slice;
    slice.header = reinterpret_cast<uintptr_t>(base + offset);
    slice.cpuType = bigEndian32(entry[0]);
    slice.cpuSubtype = bigEndian32(entry[1]);
    slice.size = length;
    block(slice);
  }
}

// Describes the running program as a slice. If its header was not found, both header and size are
// 0, which the slice functions treat as nothing to read.
CLSMachOSliceRecord CLSMachOExecutableHeader() {
  CLSMachOSliceRecord slice;
  uint64_t header = 0;
  dl_iterate_phdr(findExecutable, &header);
  slice.header = header;
  slice.cpuType = localCPUType();
  slice.cpuSubtype = localCPUSubtype();
  // The loader's own image needs no bound beyond the address space.
  slice.size = header ? UINT64_MAX - header : 0;
  // Makes elfBuildID() locate notes by virtual address instead of by file offset.
  slice.loaded = true;
  return slice;
}

// Gives an empty string for a null header or an image the loader cannot name.
std::string CLSMachOImagePath(const void* header) {
  if (!header) return {};
  if (reinterpret_cast<uintptr_t>(header) == CLSMachOExecutableHeader().header) {
    // The loader names the program as it was started (maybe relative);
    // the kernel knows its file.
    char path[PATH_MAX];
    // readlink() adds no terminating NUL, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::string(path, static_cast<size_t>(n));
  }
  Dl_info info;
  if (!dladdr(header, &info) || !info.dli_fname || !*info.dli_fname) return {};
  return info.dli_fname;
}

// Fills in the processor type from the image's own header and, for Mach-O, reports where the load
// commands start and how many are declared. Either output pointer may be null.
void CLSMachOSliceInitFromHeader(CLSMachOSliceRecord* slice, const uint8_t** firstCommand,
                                 uint32_t* commandCount) {
  // Cleared first, so the early returns below, including the ELF one, leave the caller with no
  // commands.
  if (firstCommand) *firstCommand = nullptr;
  if (commandCount) *commandCount = 0;
  if (!slice || !slice->header) return;
  const uint8_t* base = bytesOf(slice);
  ELFHeader elf;
  if (readELFHeader(base, slice->size, &elf)) {
    machineToCPUType(elf.machine, elf.is64, &slice->cpuType, &slice->cpuSubtype);
    return;
  }
  uint32_t magic = 0;
  if (!readAt(base, slice->size, 0, &magic)) return;
  uint64_t headerSize;
  if (magic == kMachMagic || magic == kMachCigam) {
    // The 32-bit header is seven words; the 64-bit one adds an eighth, which moves the first
    // command from byte 28 to 32.
    headerSize = 28;
  } else if (magic == kMachMagic64 || magic == kMachCigam64) {
    headerSize = 32;
  } else {
    return;
  }
  if (slice->size < headerSize) return;
  // The seven words are common to both widths: 1 is the processor type, 2 the subtype and 4 the
  // command count.
  uint32_t words[7];
  std::memcpy(words, base, sizeof words);
  slice->cpuType = words[1];
  slice->cpuSubtype = words[2];
  if (commandCount) *commandCount = words[4];
  if (firstCommand) *firstCommand = base + headerSize;
}

// Judges by the recorded processor type, not by the image, so that field has to be filled in
// first.
bool CLSMachOSliceIs64Bit(const CLSMachOSliceRecord* slice) {
  return slice && (slice->cpuType & kCLSCPUArch64) != 0;
}

bool CLSMachOSliceHasLoadCommands(const CLSMachOSliceRecord* slice) {
  if (!slice) return false;
  // Initialising writes the processor type into the record, so it is done on a copy to leave the
  // caller's untouched.
  CLSMachOSliceRecord copy = *slice;
  const uint8_t* first = nullptr;
  uint32_t count = 0;
  CLSMachOSliceInitFromHeader(&copy, &first, &count);
  return first && count != 0;
}

// Walks the commands in file order, passing the block a pointer into the image along with the
// stated size. An ELF slice has none, so the block is not called.
void CLSMachOSliceEnumerateLoadCommands(const CLSMachOSliceRecord* slice,
                                        const CLSMachOLoadCommandBlock& block) {
  if (!slice || !block || !slice->header) return;
  CLSMachOSliceRecord copy = *slice;
  const uint8_t* first = nullptr;
  uint32_t count = 0;
  CLSMachOSliceInitFromHeader(&copy, &first, &count);
  if (!first || count == 0) return;
  const uint8_t* base = bytesOf(slice);
  uint64_t at = static_cast<uint64_t>(first - base);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t command = 0, size = 0;
    if (!readAt(base, slice->size, at, &command) || !readAt(base, slice->size, at + 4, &size)) {
      return;
    }
    // The size must cover the command's own two words; a size of 0 would hand out the same command
    // again and again. The reads above proved that `at` lies within the slice, so the subtraction
    // cannot wrap.
    if (size < 8 || size > slice->size - at) return;
    block(command, size, base + at);
    // In a 64-bit image the first command is at 32; if it is 24 bytes long, the next is at 56.
    at += size;
  }
}

const char* CLSMachOSliceArchitectureName(const CLSMachOSliceRecord* slice) {
  if (!slice) return "unknown";
  // The top byte of the subtype holds capability flags, not the model.
  uint32_t subtype = slice->cpuSubtype & 0x00ffffff;
  // A subtype of 0x80000002 is masked to 2, so with the arm64 type it is named "arm64e". A pair
  // not in the table gives "unknown".
  for (const auto& entry : kArchitectureNames) {
    if (entry.type == slice->cpuType && entry.subtype == subtype) return entry.name;
  }
  return "unknown";
}

// Gives the build id for ELF and the UUID command's bytes for Mach-O. The buffer is left as it was
// when the result is false.
bool CLSMachOSliceUUID(const CLSMachOSliceRecord* slice, uint8_t uuid[16]) {
  if (!slice || !slice->header || !uuid) return false;
  if (isELF(bytesOf(slice), slice->size)) return elfBuildID(slice, uuid);
  bool found = false;
  CLSMachOSliceEnumerateLoadCommands(
      slice, [&](uint32_t command, uint32_t size, const uint8_t* bytes) {
        // The walk cannot be stopped from the block, so if several UUID commands exist the last
        // one is kept.
        if (command != kCLSLoadCommandUUID) return;
        if (const uint8_t* at = CLSMachOUUIDFromLoadCommand(bytes, size)) {
          std::memcpy(uuid, at, 16);
          found = true;
        }
      });
  return found;
}

// The UUID follows the 8 bytes of command and size, hence the minimum of 8 + 16 = 24. The result
// points into the command.
const uint8_t* CLSMachOUUIDFromLoadCommand(const uint8_t* command, uint32_t size) {
  if (!command || size < 24) return nullptr;
  return command + 8;
}

// The word at byte 8 is the name's offset, counted from the start of the command.
const char* CLSMachODylibNameFromLoadCommand(const uint8_t* command, uint32_t size) {
  uint32_t offset = 0;
  if (!command || !readAt(command, size, 8, &offset) || offset >= size) return nullptr;
  // The terminator has to lie inside the command; otherwise reading the returned string would run
  // past its end.
  const void* end = std::memchr(command + offset, 0, size - offset);
  return end ? reinterpret_cast<const char*>(command + offset) : nullptr;
}

// The minimum system version is the word at byte 8, and the SDK version read by the next function
// follows at byte 12. A command too short for its word gives a default version.
CLSMachOVersion CLSMachOMinimumOSVersionFromLoadCommand(const uint8_t* command, uint32_t size) {
  uint32_t encoded = 0;
  if (!command || !readAt(command, size, 8, &encoded)) return {};
  return CLSMachOVersionFromEncoded(encoded);
}

CLSMachOVersion CLSMachOSDKVersionFromLoadCommand(const uint8_t* command, uint32_t size) {
  uint32_t encoded = 0;
  if (!command || !readAt(command, size, 12, &encoded)) return {};
  return CLSMachOVersionFromEncoded(encoded);
}

// The major number takes the upper 16 bits, minor and patch one byte each: 0x000d0402 is 13.4.2.
CLSMachOVersion CLSMachOVersionFromEncoded(uint32_t encoded) {
  return CLSMachOVersion{encoded >> 16, (encoded >> 8) & 0xff, encoded & 0xff};
}

// Gives 32 lowercase digits without dashes, high half of a byte first, so 0xa7 becomes "a7".
std::string CLSMachOUUIDString(const uint8_t uuid[16]) {
  if (!uuid) return {};
  static const char kDigits[] = "0123456789abcdef";
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kDigits[uuid[i] >> 4];
    text[2 * i + 1] = kDigits[uuid[i] & 0xf];
  }
  return text;
}

std::string CLSMachOVersionString(const CLSMachOVersion* version) {
  if (!version) return {};
  // Three ints of at most 11 characters, two dots and the NUL need 36 bytes, so the text is not
  // cut.
  char text[40];
  std::snprintf(text, sizeof text, "%d.%d.%d", static_cast<int>(version->major),
                static_cast<int>(version->minor), static_cast<int>(version->patch));
  return text;
}

void CLSMachONoOp() {}
