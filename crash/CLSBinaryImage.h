// CLSBinaryImage: the crash engine's view of the loaded images.
//
//  - A fixed table of 512 nodes in the writable context, kept up to date from
//    the loader's callbacks by compare-and-swap of `baseAddress` only, and
//    read at crash time without locks (CLSBinaryImageSafeFindImageForAddress).
//  - `binary_images.clsrecord`, one `load` or `unload` line per change,
//    written on the binary-images queue.
//
// On this host an image's header is its ELF header as mapped; `size` ends at
// its last executable segment; `unwindInfo` is its `.eh_frame_hdr` search
// table and `ehFrame` its `.eh_frame`; `crashInfo` is an allocated section
// named "__crash_info"; the UUID is the build id (see CLSMachO.h).
#pragma once

#include <cstdint>
#include <string>

#include "crash/CLSContext.h"
#include "crash/CLSFile.h"
#include "macho/CLSMachO.h"

struct CLSBinaryImageDetails {
  char uuid[33];
  bool encrypted;
  CLSMachOVersion sdkVersion;
  CLSMachOVersion minimumOSVersion;
  uint64_t baseAddress;
  uint64_t size;
  uint64_t ehFrame;
  uint64_t unwindInfo;
  uint64_t crashInfo;
  const void* header;
  intptr_t slide;
};

// The crash-info record a library may leave in its "__crash_info" section.
struct CLSCrashInfoRecord {
  uint64_t version;
  uint64_t message;
  uint64_t signatureString;
  uint64_t backtrace;
  uint64_t message2;
  uint64_t thread;
  uint32_t dialogMode;
  uint32_t abortCause;
};
static_assert(sizeof(CLSCrashInfoRecord) == 56);

// Start-time set-up: clears the table, starts `binary_images.clsrecord` anew
// and registers the loader callbacks (which report every image loaded now).
void CLSBinaryImageInit();
void CLSBinaryImageAddedCallback(const void* header, intptr_t slide);
void CLSBinaryImageRemovedCallback(const void* header, intptr_t slide);
void CLSBinaryImageChanged(bool loaded, const void* header, intptr_t slide);
bool CLSBinaryImageFillInImageDetails(CLSBinaryImageDetails* details);
bool CLSBinaryImageRecordDetails(CLSFile* file, const CLSBinaryImageDetails* details);
// Crash-time lookup of the image holding `address` (in its executable range).
bool CLSBinaryImageSafeFindImageForAddress(uint64_t address, CLSBinaryImageRuntimeNode* node);
bool CLSBinaryImageHasUnwindInfo(const CLSBinaryImageRuntimeNode* node);
bool CLSBinaryImageFindImageForUUID(const char* uuid, CLSBinaryImageDetails* details);
// The `executable` section for the running program.
bool CLSBinaryImageRecordMainExecutable(CLSFile* file);
// Waits until the lines queued so far are written (for tests and shutdown).
void CLSBinaryImageWaitForRecords();
