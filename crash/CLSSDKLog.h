// CLSSDKLog: the crash engine's own diagnostic log, `sdk.log` in the report
// directory, written with one raw write() per character or value, so it is
// usable inside a signal handler.
//
// Conversions: %d (int32), %u (uint32), %x (uint32, hex), %p ("0x" and a
// 64-bit hex value), %s (a string, "(null)" for none; a byte that is not
// part of UTF-8 text is written as \xNN, so the log is valid text). Any other conversion
// ("%zu", "%lu", "%llx", "%i", "%%") is written as it stands and consumes no
// argument, so every format string of the engine keeps its consuming
// conversions ahead of any such one (a test checks each of them).
//
// The CLS_LOG_* macros put the level label and "[function:line]" in front.
// Nothing is written before the contexts exist, below the minimum level, or
// while the file cannot be opened (the next message tries again). Only a
// regular file with a single link is written: a symbolic link or a hard
// link in its place, or a FIFO, takes nothing.
#pragma once

#include <cstdint>

void CLSSDKLog(uint32_t level, const char* format, ...);

#define CLS_LOG_DEBUG(fmt, ...) \
  CLSSDKLog(1, "DEBUG [%s:%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define CLS_LOG_INFO(fmt, ...) CLSSDKLog(2, "INFO  [%s:%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define CLS_LOG_WARN(fmt, ...) CLSSDKLog(3, "WARN  [%s:%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define CLS_LOG_ERROR(fmt, ...) \
  CLSSDKLog(4, "ERROR [%s:%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)
