// A test's reading of whether a record's schema (its slot table, kept by
// hand) agrees with the nanopb record generated from the record's .proto
// schema: the codec finds each slot's field by field number and trusts the
// kind the slot names, so a slot and a field that disagree would put the
// wrong bytes on the wire or leave a field out.
#pragma once

#include <pb.h>
#include <pb_common.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/nano/NanoCodec.h"
#include "platform/nano/NanoMessageInfo.h"

namespace nano_test {

// The nanopb field type and size that carry a slot of `kind`, as the record
// codec writes and reads them (a callback field has no size of its own).
inline bool carriesKind(uint32_t kind, pb_type_t type, size_t size) {
  pb_type_t ltype = PB_LTYPE(type);
  size_t dataSize = PB_ATYPE(type) == PB_ATYPE_CALLBACK ? 0 : size;
  auto sized = [&](size_t expected) { return dataSize == 0 || dataSize == expected; };
  switch (kind) {
    case kNanoFieldBool:
      return ltype == PB_LTYPE_BOOL && sized(sizeof(bool));
    case kNanoFieldEnum:
    case kNanoFieldUInt32:
      return ltype == PB_LTYPE_UVARINT && sized(4);
    case kNanoFieldInt32:
      return ltype == PB_LTYPE_VARINT && sized(4);
    case kNanoFieldInt64:
      return (ltype == PB_LTYPE_VARINT || ltype == PB_LTYPE_SVARINT) && sized(8);
    case kNanoFieldUInt64:
      return ltype == PB_LTYPE_UVARINT && sized(8);
    case kNanoFieldFloat:
      return ltype == PB_LTYPE_FIXED32 && sized(4);
    case kNanoFieldDouble:
      return ltype == PB_LTYPE_FIXED64 && sized(8);
    case kNanoFieldString:
      return ltype == PB_LTYPE_STRING;
    case kNanoFieldBytes:
      return ltype == PB_LTYPE_BYTES;
    case kNanoFieldMessage:
      return ltype == PB_LTYPE_SUBMESSAGE;
    default:
      return false;
  }
}

// The disagreements between `schema`'s slots and its nanopb record, one line
// each; none when every slot has a field of its number, kind, repetition
// and allocation (callback for strings, bytes and repeated fields, a static
// field with a presence flag otherwise, the slot's sub-schema's record for a
// sub-record), and every field of the record has a slot.
inline std::vector<std::string> schemaDisagreements(const NanoSchema& schema) {
  std::vector<std::string> out;
  std::string name = schema.name;
  struct Free {
    void operator()(void* p) const { free(p); }
  };
  std::unique_ptr<void, Free> record(calloc(1, schema.recordSize == 0 ? 1 : schema.recordSize));
  pb_field_iter_t it;
  if (!record || !pb_field_iter_begin(&it, schema.descriptor, record.get())) {
    out.push_back(name + ": the record has no fields");
    return out;
  }
  std::set<uint32_t> matched;
  do {
    std::string field = name + " field " + std::to_string(it.tag);
    int slot = -1;
    for (uint32_t s = 0; s < schema.fieldCount; ++s) {
      if (schema.fieldNumbers[s] == it.tag) slot = static_cast<int>(s);
    }
    if (slot < 0) {
      out.push_back(field + ": no slot");
      continue;
    }
    matched.insert(it.tag);
    uint32_t flags = schema.fieldTypes[slot];
    uint32_t kind = NanoFieldKind(flags);
    bool repeated = NanoFieldIsRepeated(flags);
    if (!carriesKind(kind, it.type, it.data_size)) out.push_back(field + ": of another kind");
    bool fieldRepeated = PB_HTYPE(it.type) == PB_HTYPE_REPEATED;
    if (repeated != fieldRepeated) {
      out.push_back(
          field + (fieldRepeated ? ": repeated, its slot single" : ": single, its slot repeated"));
    } else if (!repeated && PB_HTYPE(it.type) != PB_HTYPE_OPTIONAL) {
      out.push_back(field + ": not optional");
    }
    bool callback = repeated || kind == kNanoFieldString || kind == kNanoFieldBytes;
    if (callback && PB_ATYPE(it.type) != PB_ATYPE_CALLBACK) {
      out.push_back(field + ": not a callback field");
    }
    if (!callback && (PB_ATYPE(it.type) != PB_ATYPE_STATIC || it.pSize == nullptr)) {
      out.push_back(field + ": not a static field with a presence flag");
    }
    if (kind == kNanoFieldMessage) {
      const NanoSchema* sub = schema.subSchemas ? schema.subSchemas[slot] : nullptr;
      if (sub == nullptr || sub->descriptor != it.submsg_desc) {
        out.push_back(field + ": a record of another schema");
      }
    }
  } while (pb_field_iter_next(&it));
  for (uint32_t s = 0; s < schema.fieldCount; ++s) {
    if (matched.count(schema.fieldNumbers[s]) == 0) {
      out.push_back(name + " slot " + std::to_string(s) + ": no field " +
                    std::to_string(schema.fieldNumbers[s]));
    }
  }
  return out;
}

}  // namespace nano_test
