// CLSMachO: small readers of executable files, for the crash engine's image
// list and the kit framework's app identity.
//
// Mach-O files (fat or thin) are read as the platform lays them out; an ELF
// file (this host's format) is read as one slice named after its machine
// ("x86_64"), whose UUID is the first 16 bytes of its GNU build-id note.
//
// What a caller may rely on:
//  - Every read is bounded: a slice carries the number of bytes readable from
//    its header, and no function reads past it. Offsets, counts and sizes
//    found in the bytes that run past that bound end the walk; a load command
//    shorter than 8 bytes ends it too. Unusable input makes the enumerators
//    call nothing and the openers answer false; nothing is logged.
//  - Values are read with memcpy, so a damaged file with odd offsets is fine.
//  - The free functions keep no state; they never allocate except where they
//    answer a std::string.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// A file mapped read-only and shared, whole. `fd` stays open until
// CLSMachOFileClose().
struct CLSMachOMappedFile {
  int fd = -1;
  int64_t size = 0;
  const void* mappedFile = nullptr;
};

// One architecture slice: where its header is, its processor type and how
// many bytes may be read from the header on. `loaded` marks an image as the
// loader mapped it (addresses), as opposed to a file's bytes (offsets); it
// matters for ELF only.
struct CLSMachOSliceRecord {
  uint64_t header = 0;
  uint32_t cpuType = 0;
  uint32_t cpuSubtype = 0;
  uint64_t size = 0;
  bool loaded = false;
};

struct CLSMachOVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
};

// Processor types as the Mach-O header gives them.
inline constexpr uint32_t kCLSCPUTypeX86 = 7;
inline constexpr uint32_t kCLSCPUTypeARM = 12;
inline constexpr uint32_t kCLSCPUArch64 = 0x01000000;
inline constexpr uint32_t kCLSCPUTypeX86_64 = kCLSCPUTypeX86 | kCLSCPUArch64;
inline constexpr uint32_t kCLSCPUTypeARM64 = kCLSCPUTypeARM | kCLSCPUArch64;

// Load command kinds the readers know.
inline constexpr uint32_t kCLSLoadCommandSegment = 0x1;
inline constexpr uint32_t kCLSLoadCommandLoadDylib = 0xc;
inline constexpr uint32_t kCLSLoadCommandUUID = 0x1b;
inline constexpr uint32_t kCLSLoadCommandSegment64 = 0x19;
inline constexpr uint32_t kCLSLoadCommandEncryptionInfo = 0x21;
inline constexpr uint32_t kCLSLoadCommandVersionMinMacOS = 0x24;
inline constexpr uint32_t kCLSLoadCommandVersionMinIOS = 0x25;
inline constexpr uint32_t kCLSLoadCommandEncryptionInfo64 = 0x2c;
inline constexpr uint32_t kCLSLoadCommandVersionMinTVOS = 0x2f;
inline constexpr uint32_t kCLSLoadCommandVersionMinWatchOS = 0x30;

using CLSMachOSliceBlock = std::function<void(const CLSMachOSliceRecord& slice)>;
// (command kind, command size, command bytes); the size is at least 8 and the
// whole command lies inside the slice.
using CLSMachOLoadCommandBlock =
    std::function<void(uint32_t command, uint32_t size, const uint8_t* bytes)>;

// Opens and maps `path`: false for a missing record or path, a file under 16
// bytes, or anything but a regular file.
bool CLSMachOFileOpen(CLSMachOMappedFile* file, const char* path);
// CLSMachOFileOpen() of the running program's own executable file.
bool CLSMachOFileOpenExecutable(CLSMachOMappedFile* file);
void CLSMachOFileClose(CLSMachOMappedFile* file);
void CLSMachOFileEnumerateSlices(const CLSMachOMappedFile* file, const CLSMachOSliceBlock& block);
// One call per slice of the `size` bytes at `address`, in file order: each
// entry of a fat header, else the bytes themselves as one slice. A fat entry
// that does not lie inside the bytes ends the walk.
void CLSMachOEnumerateSlicesAtAddress(const void* address, uint64_t size,
                                      const CLSMachOSliceBlock& block);

// The running program's executable as the loader mapped it, with this
// machine's processor type; header 0 when it cannot be found.
CLSMachOSliceRecord CLSMachOExecutableHeader();
// The file of the image whose header is at `header`; "" when none. The
// program's own executable answers its absolute path.
std::string CLSMachOImagePath(const void* header);

// Fills the processor type of a slice from its header and answers where its
// load commands start and how many there are (nullptr and 0 when none). The
// out values are cleared first; a header that is neither Mach-O nor ELF, or
// that does not fit, leaves the slice unchanged.
void CLSMachOSliceInitFromHeader(CLSMachOSliceRecord* slice, const uint8_t** firstCommand,
                                 uint32_t* commandCount);
bool CLSMachOSliceIs64Bit(const CLSMachOSliceRecord* slice);
bool CLSMachOSliceHasLoadCommands(const CLSMachOSliceRecord* slice);
// One call per load command, at most the header's count of them.
void CLSMachOSliceEnumerateLoadCommands(const CLSMachOSliceRecord* slice,
                                        const CLSMachOLoadCommandBlock& block);
// "arm64", "armv7s", "x86_64", ... or "unknown"; a static string.
const char* CLSMachOSliceArchitectureName(const CLSMachOSliceRecord* slice);
// The 16 UUID bytes of a slice: the (last) UUID command of a Mach-O slice or
// the build-id note of an ELF one (at least 16 bytes long). False when none.
bool CLSMachOSliceUUID(const CLSMachOSliceRecord* slice, uint8_t uuid[16]);

// Readers of one load command; the caller passes its bytes and size as the
// enumeration gives them. Too short a command answers nullptr or a zero
// version.
const uint8_t* CLSMachOUUIDFromLoadCommand(const uint8_t* command, uint32_t size);
// The dylib's name, or nullptr when the name is not a NUL-terminated string
// inside the command.
const char* CLSMachODylibNameFromLoadCommand(const uint8_t* command, uint32_t size);
CLSMachOVersion CLSMachOMinimumOSVersionFromLoadCommand(const uint8_t* command, uint32_t size);
CLSMachOVersion CLSMachOSDKVersionFromLoadCommand(const uint8_t* command, uint32_t size);
// Decodes a packed version (major in bits 16-31, minor 8-15, patch 0-7).
CLSMachOVersion CLSMachOVersionFromEncoded(uint32_t encoded);

// 32 lower-case hex digits.
std::string CLSMachOUUIDString(const uint8_t uuid[16]);
// "%d.%d.%d"; "" for no version.
std::string CLSMachOVersionString(const CLSMachOVersion* version);
void CLSMachONoOp();
