// NanoSchema and the record codec: the one scheme by which every protobuf
// record (the platform core's log records, the measurement messages) sets up,
// copies, frees, encodes and decodes its NanoMessageInfo over nanopb.
//
// A record is described once, statically, by a NanoSchema: its name, the kind
// and protobuf field number of each slot, the sub-record schema of each
// message slot, and the nanopb descriptor of a fixed-layout record struct in
// which every scalar and single sub-record is a STATIC OPTIONAL member and
// every string, bytes and repeated field a CALLBACK member.
//
// What a caller may rely on:
//  - Encoding writes every set single field and every element of every
//    repeated field (integers unpacked, one tag per element); unset fields are
//    not written. A repeated slot without its record fails the encode with
//    "<ERROR> <Record> Encoder: '<field>' should have been allocated".
//  - Decoding runs twice over the bytes: a walk that checks the wire type of
//    every string, bytes and repeated field (nanopb checks the others) and
//    counts the elements of repeated fields, so every array is allocated once
//    at its exact size; then nanopb fills the record. A field with the wrong
//    wire type fails the decode ("wrong wire type"); a string field that
//    occurs twice keeps its first value; a string longer than 1 MiB fails the
//    whole decode. Elements of repeated records are decoded where they lie in
//    the bytes.
//  - Failures print one line on standard output (texts as documented with each
//    function) and answer 0 / -1; nothing throws.
//  - A sub-record stored in a slot is always of the slot's schema: the runtime
//    refuses others, and the codec refuses to encode a mismatch.
//  - A schema is a static object that lives as long as the process: the codec
//    remembers facts about each schema (where its fields lie in the record)
//    by its address.
#pragma once

#include <pb.h>

#include <cstddef>
#include <cstdint>

#include "platform/nano/NanoMessageInfo.h"

struct NanoSchema {
  const char* name;
  uint32_t fieldCount;
  const uint32_t* fieldTypes;           // flag word per slot
  const uint32_t* fieldNumbers;         // protobuf field number per slot
  const char* const* fieldNames;        // per slot, for the codec's messages
  const NanoSchema* const* subSchemas;  // per slot: the record of a message slot, else null
  const pb_msgdesc_t* descriptor;       // nanopb descriptor of the record struct
  size_t recordSize;                    // sizeof the record struct
  NanoInitMessageInfoFn initMessageInfo;
  NanoDeallocMessageFieldFn deallocField;
  NanoCopyMessageInfoFn copyMessageInfo;
};

// Sets up an empty info of `schema` (name, kind table, zeroed slots, an empty
// NanoArray in every repeated slot). False for a null info or no memory.
bool NanoSchemaInitMessageInfo(const NanoSchema& schema, NanoMessageInfo* info);
// A new, set-up info, or null.
NanoMessageInfo* NanoSchemaNewMessageInfo(const NanoSchema& schema);
// Empties one slot (a repeated slot keeps its record). An index outside the
// record prints "<ERROR> <Record>: Cannot deallocate field %d: Unknown field".
bool NanoSchemaDeallocField(const NanoSchema& schema, NanoMessageInfo* info, int32_t index);
// Frees every slot, the slot array and the info itself. Null does nothing.
bool NanoSchemaFreeMessageInfo(NanoMessageInfo* info);
// Frees *destination (if set) and replaces it with a new deep copy of source.
bool NanoSchemaCopyMessageInfo(const NanoSchema& schema, NanoMessageInfo** destination,
                               const NanoMessageInfo* source);
// Decodes bytes into a freshly set-up info of `schema`.
bool NanoSchemaDecode(const NanoSchema& schema, const uint8_t* bytes, size_t length,
                      NanoMessageInfo* info);
// Encodes an info into a new buffer (free() it); the length or -1.
int32_t NanoSchemaEncodeToBuffer(const NanoMessageInfo* info, uint8_t** buffer);
// The length NanoSchemaEncodeToBuffer would answer, without writing the
// bytes; -1 when the info cannot be encoded.
int64_t NanoSchemaEncodedSize(const NanoMessageInfo* info);
// The number of bytes of `value` as a protobuf varint (1 to 10).
size_t NanoVarintLength(uint64_t value);

// Defines the record's three plain functions `<Prefix>InitMessageInfo`,
// `<Prefix>DeallocField` and `<Prefix>CopyMessageInfo` over `schemaObject`
// (declare the schema before, define it after).
#define NANO_DEFINE_RECORD_FUNCTIONS(Prefix, schemaObject)                 \
  static bool Prefix##InitMessageInfo(NanoMessageInfo* info) {             \
    return NanoSchemaInitMessageInfo(schemaObject, info);                  \
  }                                                                        \
  static bool Prefix##DeallocField(NanoMessageInfo* info, int32_t index) { \
    return NanoSchemaDeallocField(schemaObject, info, index);              \
  }                                                                        \
  static bool Prefix##CopyMessageInfo(NanoMessageInfo** destination,       \
                                      const NanoMessageInfo* source) {     \
    return NanoSchemaCopyMessageInfo(schemaObject, destination, source);   \
  }
