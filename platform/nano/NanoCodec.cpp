#include "platform/nano/NanoCodec.h"

#include <pb_common.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/nano/NanoRuntime.h"

namespace {

bool isVarintKind(uint32_t kind) {
  return (kind & (kNanoFieldBool | kNanoFieldEnum | kNanoFieldInt32 | kNanoFieldUInt32 |
                  kNanoFieldInt64 | kNanoFieldUInt64)) != 0;
}
bool isStringKind(uint32_t kind) {
  return kind == kNanoFieldString || kind == kNanoFieldBytes;
}
size_t cellSize(uint32_t kind) {
  return kind == kNanoFieldFloat ? 4 : 8;
}

const NanoSchema* subSchemaOf(const NanoSchema& schema, uint32_t slot) {
  return schema.subSchemas ? schema.subSchemas[slot] : nullptr;
}

const char* fieldNameOf(const NanoSchema& schema, uint32_t slot) {
  return schema.fieldNames && schema.fieldNames[slot] ? schema.fieldNames[slot] : "";
}

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using RecordPtr = std::unique_ptr<void, FreeDeleter>;

// Frees one value of a slot or array element.
void freeValue(uint32_t kind, void* value) {
  if (value == nullptr) return;
  if (isStringKind(kind)) {
    NanoFreeString(static_cast<NanoBytes*>(value));
    free(value);
  } else if (kind == kNanoFieldMessage) {
    NanoSchemaFreeMessageInfo(static_cast<NanoMessageInfo*>(value));
  } else {
    free(value);
  }
}

// A deep copy of one value; false when memory or a sub-record copy fails.
bool copyValue(uint32_t kind, const void* source, void** destination) {
  *destination = nullptr;
  if (source == nullptr) return true;
  if (isStringKind(kind)) {
    auto* from = static_cast<const NanoBytes*>(source);
    auto* to = static_cast<NanoBytes*>(calloc(1, sizeof(NanoBytes)));
    if (to == nullptr) return false;
    *destination = to;
    if (from->data == nullptr) return true;
    to->data = static_cast<uint8_t*>(malloc(static_cast<size_t>(from->length) + 1));
    if (to->data == nullptr) return false;
    memcpy(to->data, from->data, from->length);
    to->data[from->length] = 0;
    to->length = from->length;
    return true;
  }
  if (kind == kNanoFieldMessage) {
    auto* from = static_cast<const NanoMessageInfo*>(source);
    if (from->schema == nullptr) return false;
    NanoMessageInfo* to = nullptr;
    bool ok = NanoSchemaCopyMessageInfo(*from->schema, &to, from);
    *destination = to;
    return ok;
  }
  size_t size = cellSize(kind);
  *destination = malloc(size);
  if (*destination == nullptr) return false;
  memcpy(*destination, source, size);
  return true;
}

bool findField(const NanoSchema& schema, void* record, uint32_t slot, pb_field_iter_t* it) {
  return pb_field_iter_begin(it, schema.descriptor, record) &&
         pb_field_iter_find(it, schema.fieldNumbers[slot]);
}

// Callback argument of a repeated sub-record field: its array and the
// element's schema. Owned by the encode or decode call that made it.
struct RepeatedRecordArg {
  NanoArray* array;
  const NanoSchema* schema;
};
struct CallbackArgs {
  std::vector<std::unique_ptr<RepeatedRecordArg>> owned;
  RepeatedRecordArg* make(NanoArray* array, const NanoSchema* schema) {
    owned.push_back(std::make_unique<RepeatedRecordArg>(RepeatedRecordArg{array, schema}));
    return owned.back().get();
  }
};

bool hasRepeatedDeep(const NanoSchema& schema) {
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    uint32_t flags = schema.fieldTypes[slot];
    if (NanoFieldIsRepeated(flags)) return true;
    const NanoSchema* sub = subSchemaOf(schema, slot);
    if (NanoFieldKind(flags) == kNanoFieldMessage && sub && hasRepeatedDeep(*sub)) return true;
  }
  return false;
}

// ---- Decoding -----------------------------------------------------------------------

bool decodeRepeatedRecord(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  auto* a = arg ? static_cast<RepeatedRecordArg*>(*arg) : nullptr;
  if (a == nullptr || a->array == nullptr || a->schema == nullptr) {
    NanoPrint("<ERROR> %s decoder failed: Invalid arg parameter",
              a && a->schema ? a->schema->name : "Record");
    return false;
  }
  const char* name = a->schema->name;
  NanoArray* array = a->array;
  if (array->elements == nullptr) {
    // Counting pass.
    if (!pb_read(stream, nullptr, stream->bytes_left)) {
      NanoPrint("<ERROR> %s decoder failed: %s", name, PB_GET_ERROR(stream));
      return false;
    }
    ++array->count;
    return true;
  }
  size_t length = stream->bytes_left;
  RecordPtr buffer(malloc(length == 0 ? 1 : length));
  if (!buffer || !pb_read(stream, static_cast<pb_byte_t*>(buffer.get()), length)) {
    NanoPrint("<ERROR> %s decoder failed: Unable to extract buffer from stream", name);
    return false;
  }
  if (array->fillPosition >= array->count) {
    NanoPrint("<ERROR> %s decoder failed: Unable to decode repeated %s", name, name);
    return false;
  }
  NanoMessageInfo* element = NanoSchemaNewMessageInfo(*a->schema);
  if (element == nullptr) {
    NanoPrint("<ERROR> %s decoder failed: Unable to initialize MessageInfo", name);
    return false;
  }
  if (!NanoSchemaDecode(*a->schema, static_cast<const uint8_t*>(buffer.get()), length, element)) {
    NanoPrint("<ERROR> %s decoder failed: Unable to decode repeated %s", name, name);
    NanoSchemaFreeMessageInfo(element);
    return false;
  }
  array->elements[array->fillPosition++] = element;
  return true;
}

// nanopb checks the wire type of every field it stores itself, but hands a
// callback field (strings, bytes, repeated fields) whatever value follows its
// tag: a string sent as a varint would be read as the varint's bytes. So the
// callback fields are checked here before decoding, down every single
// sub-record (whose strings are callbacks too); repeated sub-records are
// checked when their own bytes are decoded. Bytes that are malformed in other
// ways stop the check and are left to nanopb, which reports them with its own
// reason at the same place.
int32_t slotOfFieldNumber(const NanoSchema& schema, uint32_t number) {
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    if (schema.fieldNumbers[slot] == number) return static_cast<int32_t>(slot);
  }
  return -1;
}

// False only for a wrong wire type.
bool checkWireTypes(const NanoSchema& schema, pb_istream_t* stream) {
  while (stream->bytes_left > 0) {
    pb_wire_type_t wireType;
    uint32_t number;
    bool eof = false;
    if (!pb_decode_tag(stream, &wireType, &number, &eof)) return true;
    int32_t slot = slotOfFieldNumber(schema, number);
    if (slot >= 0) {
      uint32_t flags = schema.fieldTypes[slot];
      uint32_t kind = NanoFieldKind(flags);
      bool repeated = NanoFieldIsRepeated(flags);
      bool ok = true;
      if (repeated && isVarintKind(kind)) {
        ok = wireType == PB_WT_VARINT || wireType == PB_WT_STRING;  // unpacked or packed
      } else if (isStringKind(kind) || kind == kNanoFieldMessage) {
        ok = wireType == PB_WT_STRING;
      }
      if (!ok) PB_RETURN_ERROR(stream, "wrong wire type");
      const NanoSchema* sub = subSchemaOf(schema, static_cast<uint32_t>(slot));
      if (kind == kNanoFieldMessage && !repeated && sub != nullptr) {
        pb_istream_t substream;
        if (!pb_make_string_substream(stream, &substream)) return true;
        if (!checkWireTypes(*sub, &substream)) PB_RETURN_ERROR(stream, "wrong wire type");
        if (!pb_close_string_substream(stream, &substream)) return true;
        continue;
      }
    }
    if (!pb_skip_field(stream, wireType)) return true;
  }
  return true;
}

bool prepareDecoders(const NanoSchema& schema, NanoMessageInfo* info, void* record,
                     CallbackArgs& args) {
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    uint32_t flags = schema.fieldTypes[slot];
    uint32_t kind = NanoFieldKind(flags);
    bool repeated = NanoFieldIsRepeated(flags);
    if (!repeated && !isStringKind(kind) && kind != kNanoFieldMessage) continue;
    pb_field_iter_t it;
    if (!findField(schema, record, slot, &it)) return false;
    if (kind == kNanoFieldMessage && !repeated) {
      const NanoSchema* sub = subSchemaOf(schema, slot);
      if (sub == nullptr || PB_ATYPE(it.type) != PB_ATYPE_STATIC) return false;
      NanoSchemaDeallocField(schema, info, slot);
      NanoMessageInfo* subInfo = NanoSchemaNewMessageInfo(*sub);
      if (subInfo == nullptr) return false;
      info->fields[slot] = subInfo;
      if (!prepareDecoders(*sub, subInfo, it.pData, args)) return false;
      continue;
    }
    if (PB_ATYPE(it.type) != PB_ATYPE_CALLBACK) return false;
    auto* callback = static_cast<pb_callback_t*>(it.pData);
    if (!repeated) {
      callback->funcs.decode = &NanoDecodeString;
      callback->arg = &info->fields[slot];
      continue;
    }
    auto* array = static_cast<NanoArray*>(info->fields[slot]);
    if (array == nullptr) continue;  // reported when the arrays are allocated
    NanoSchemaDeallocField(schema, info, slot);
    if (isVarintKind(kind)) {
      callback->funcs.decode = &NanoDecodeRepeatedVarint;
      callback->arg = array;
    } else if (isStringKind(kind)) {
      callback->funcs.decode = &NanoDecodeRepeatedString;
      callback->arg = array;
    } else if (kind == kNanoFieldMessage && subSchemaOf(schema, slot) != nullptr) {
      callback->funcs.decode = &decodeRepeatedRecord;
      callback->arg = args.make(array, subSchemaOf(schema, slot));
    } else {
      return false;
    }
  }
  return true;
}

bool allocateArrays(const NanoSchema& schema, NanoMessageInfo* info) {
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    if (!NanoFieldIsRepeated(schema.fieldTypes[slot])) continue;
    auto* array = static_cast<NanoArray*>(info->fields[slot]);
    if (array == nullptr) {
      NanoPrint("<ERROR> Cannot allocate %s arrays. Missing params field (%s)", schema.name,
                fieldNameOf(schema, slot));
      return false;
    }
    if (array->count > 0 && array->elements == nullptr) {
      array->elements = static_cast<void**>(calloc(array->count, sizeof(void*)));
      if (array->elements == nullptr) return false;
    }
    array->fillPosition = 0;
  }
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    uint32_t flags = schema.fieldTypes[slot];
    if (NanoFieldIsRepeated(flags) || NanoFieldKind(flags) != kNanoFieldMessage) continue;
    auto* sub = static_cast<NanoMessageInfo*>(info->fields[slot]);
    if (sub != nullptr && sub->schema != nullptr && !allocateArrays(*sub->schema, sub)) {
      return false;
    }
  }
  return true;
}

void storeDecoded(const NanoSchema& schema, void* record, NanoMessageInfo* info) {
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    uint32_t flags = schema.fieldTypes[slot];
    uint32_t kind = NanoFieldKind(flags);
    if (NanoFieldIsRepeated(flags) || isStringKind(kind)) continue;
    pb_field_iter_t it;
    if (!findField(schema, record, slot, &it) || it.pSize == nullptr) continue;
    bool present = *static_cast<bool*>(it.pSize);
    void** target = &info->fields[slot];
    if (kind == kNanoFieldMessage) {
      auto* sub = static_cast<NanoMessageInfo*>(*target);
      if (present && sub != nullptr && sub->schema != nullptr) {
        storeDecoded(*sub->schema, it.pData, sub);
      } else {
        NanoSchemaFreeMessageInfo(sub);
        *target = nullptr;
      }
      continue;
    }
    if (!present) continue;
    switch (kind) {
      case kNanoFieldBool:
        NanoStoreBool(target, *static_cast<bool*>(it.pData));
        break;
      case kNanoFieldEnum:
      case kNanoFieldInt32:
      case kNanoFieldUInt32: {
        uint32_t v;
        memcpy(&v, it.pData, sizeof v);
        NanoStoreUInt32(target, v);
        break;
      }
      case kNanoFieldInt64:
      case kNanoFieldUInt64: {
        uint64_t v;
        memcpy(&v, it.pData, sizeof v);
        NanoStoreUInt64(target, v);
        break;
      }
      case kNanoFieldFloat: {
        float v;
        memcpy(&v, it.pData, sizeof v);
        NanoStoreFloat(target, v);
        break;
      }
      case kNanoFieldDouble: {
        double v;
        memcpy(&v, it.pData, sizeof v);
        NanoStoreDouble(target, v);
        break;
      }
      default:
        break;
    }
  }
}

// ---- Encoding -----------------------------------------------------------------------

bool fillRecord(const NanoSchema& schema, const NanoMessageInfo* info, void* record,
                CallbackArgs& args);

bool encodeRepeatedRecord(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  auto* a = arg ? static_cast<const RepeatedRecordArg*>(*arg) : nullptr;
  if (a == nullptr || a->array == nullptr || a->schema == nullptr) return false;
  const NanoArray* array = a->array;
  if (array->count == 0) return true;
  if (array->elements == nullptr) return false;
  for (uint32_t i = 0; i < array->count; ++i) {
    auto* element = static_cast<const NanoMessageInfo*>(array->elements[i]);
    if (element == nullptr || element->schema != a->schema) return false;
    RecordPtr elementRecord(calloc(1, a->schema->recordSize));
    if (!elementRecord) return false;
    CallbackArgs elementArgs;
    if (!fillRecord(*a->schema, element, elementRecord.get(), elementArgs)) return false;
    if (!pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, a->schema->descriptor, elementRecord.get())) {
      return false;
    }
  }
  return true;
}

bool writeScalar(uint32_t kind, const void* cell, pb_field_iter_t& it) {
  switch (kind) {
    case kNanoFieldBool: {
      if (it.data_size != sizeof(bool)) return false;
      uint64_t v;
      memcpy(&v, cell, sizeof v);
      *static_cast<bool*>(it.pData) = v != 0;
      return true;
    }
    case kNanoFieldEnum:
    case kNanoFieldInt32:
    case kNanoFieldUInt32: {
      if (it.data_size != sizeof(uint32_t)) return false;
      uint64_t v;
      memcpy(&v, cell, sizeof v);
      uint32_t low = static_cast<uint32_t>(v);
      memcpy(it.pData, &low, sizeof low);
      return true;
    }
    case kNanoFieldInt64:
    case kNanoFieldUInt64:
    case kNanoFieldDouble:
      if (it.data_size != 8) return false;
      memcpy(it.pData, cell, 8);
      return true;
    case kNanoFieldFloat:
      if (it.data_size != 4) return false;
      memcpy(it.pData, cell, 4);
      return true;
    default:
      return false;
  }
}

bool fillRecord(const NanoSchema& schema, const NanoMessageInfo* info, void* record,
                CallbackArgs& args) {
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    uint32_t flags = schema.fieldTypes[slot];
    uint32_t kind = NanoFieldKind(flags);
    void* value = info->fields[slot];
    if (NanoFieldIsRepeated(flags)) {
      auto* array = static_cast<NanoArray*>(value);
      if (array == nullptr) {
        NanoPrint("<ERROR> %s Encoder: '%s' should have been allocated", schema.name,
                  fieldNameOf(schema, slot));
        return false;
      }
      if (array->count == 0) continue;
      pb_field_iter_t it;
      if (!findField(schema, record, slot, &it) || PB_ATYPE(it.type) != PB_ATYPE_CALLBACK) {
        return false;
      }
      auto* callback = static_cast<pb_callback_t*>(it.pData);
      if (isVarintKind(kind)) {
        callback->funcs.encode = &NanoEncodeRepeatedVarint;
        callback->arg = array;
      } else if (isStringKind(kind)) {
        callback->funcs.encode = &NanoEncodeRepeatedString;
        callback->arg = array;
      } else if (kind == kNanoFieldMessage && subSchemaOf(schema, slot) != nullptr) {
        callback->funcs.encode = &encodeRepeatedRecord;
        callback->arg = args.make(array, subSchemaOf(schema, slot));
      } else {
        return false;
      }
      continue;
    }
    if (value == nullptr) continue;
    pb_field_iter_t it;
    if (!findField(schema, record, slot, &it)) return false;
    if (isStringKind(kind)) {
      if (PB_ATYPE(it.type) != PB_ATYPE_CALLBACK) return false;
      auto* callback = static_cast<pb_callback_t*>(it.pData);
      callback->funcs.encode = &NanoEncodeString;
      callback->arg = value;
      continue;
    }
    if (PB_ATYPE(it.type) != PB_ATYPE_STATIC || it.pSize == nullptr) return false;
    if (kind == kNanoFieldMessage) {
      auto* sub = static_cast<const NanoMessageInfo*>(value);
      const NanoSchema* subSchema = subSchemaOf(schema, slot);
      if (subSchema == nullptr || sub->schema != subSchema) return false;
      *static_cast<bool*>(it.pSize) = true;
      // A sub-record that cannot be filled fails the whole encode rather than
      // going out half-written.
      if (!fillRecord(*subSchema, sub, it.pData, args)) return false;
      continue;
    }
    if (!writeScalar(kind, value, it)) return false;
    *static_cast<bool*>(it.pSize) = true;
  }
  return true;
}

}  // namespace

bool NanoSchemaInitMessageInfo(const NanoSchema& schema, NanoMessageInfo* info) {
  if (info == nullptr) return false;
  void** fields =
      static_cast<void**>(calloc(schema.fieldCount == 0 ? 1 : schema.fieldCount, sizeof(void*)));
  if (fields == nullptr) return false;
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    if (!NanoFieldIsRepeated(schema.fieldTypes[slot])) continue;
    fields[slot] = calloc(1, sizeof(NanoArray));
    if (fields[slot] == nullptr) {
      for (uint32_t i = 0; i < slot; ++i) free(fields[i]);
      free(fields);
      return false;
    }
  }
  info->fields = fields;
  info->fieldTypes = schema.fieldTypes;
  info->messageName = schema.name;
  info->schema = &schema;
  return true;
}

NanoMessageInfo* NanoSchemaNewMessageInfo(const NanoSchema& schema) {
  auto* info = static_cast<NanoMessageInfo*>(calloc(1, sizeof(NanoMessageInfo)));
  if (info == nullptr) return nullptr;
  if (!NanoSchemaInitMessageInfo(schema, info)) {
    free(info);
    return nullptr;
  }
  return info;
}

bool NanoSchemaDeallocField(const NanoSchema& schema, NanoMessageInfo* info, int32_t index) {
  if (index < 0 || static_cast<uint32_t>(index) >= schema.fieldCount) {
    NanoPrint("<ERROR> %s: Cannot deallocate field %d: Unknown field", schema.name, index);
    return false;
  }
  if (info == nullptr || info->fields == nullptr) return false;
  uint32_t flags = schema.fieldTypes[index];
  uint32_t kind = NanoFieldKind(flags);
  if (NanoFieldIsRepeated(flags)) {
    auto* array = static_cast<NanoArray*>(info->fields[index]);
    if (array == nullptr) return true;
    if (array->elements != nullptr) {
      for (uint32_t i = 0; i < array->count; ++i) freeValue(kind, array->elements[i]);
    }
    NanoFreeArray(array);
    return true;
  }
  freeValue(kind, info->fields[index]);
  info->fields[index] = nullptr;
  return true;
}

bool NanoSchemaFreeMessageInfo(NanoMessageInfo* info) {
  if (info == nullptr) return true;
  if (info->fields != nullptr && info->schema != nullptr) {
    const NanoSchema& schema = *info->schema;
    for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
      NanoSchemaDeallocField(schema, info, static_cast<int32_t>(slot));
      if (NanoFieldIsRepeated(schema.fieldTypes[slot])) free(info->fields[slot]);
    }
  }
  free(info->fields);
  free(info);
  return true;
}

bool NanoSchemaCopyMessageInfo(const NanoSchema& schema, NanoMessageInfo** destination,
                               const NanoMessageInfo* source) {
  if (destination == nullptr) return false;
  NanoSchemaFreeMessageInfo(*destination);
  *destination = NanoSchemaNewMessageInfo(schema);
  if (*destination == nullptr) return false;
  if (source == nullptr || source->fields == nullptr || source->schema != &schema) return false;
  NanoMessageInfo* copy = *destination;
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    uint32_t flags = schema.fieldTypes[slot];
    uint32_t kind = NanoFieldKind(flags);
    if (!NanoFieldIsRepeated(flags)) {
      if (!copyValue(kind, source->fields[slot], &copy->fields[slot])) return false;
      continue;
    }
    auto* from = static_cast<const NanoArray*>(source->fields[slot]);
    auto* to = static_cast<NanoArray*>(copy->fields[slot]);
    if (from == nullptr || from->count == 0 || from->elements == nullptr) continue;
    to->elements = static_cast<void**>(calloc(from->count, sizeof(void*)));
    if (to->elements == nullptr) return false;
    to->count = from->count;
    for (uint32_t i = 0; i < from->count; ++i) {
      if (!copyValue(kind, from->elements[i], &to->elements[i])) return false;
    }
  }
  return true;
}

bool NanoSchemaDecode(const NanoSchema& schema, const uint8_t* bytes, size_t length,
                      NanoMessageInfo* info) {
  if (info == nullptr || info->fields == nullptr) {
    NanoPrint("<ERROR> %s decoder failed: message_info is NULL", schema.name);
    return false;
  }
  RecordPtr record(calloc(1, schema.recordSize));
  CallbackArgs args;
  if (!record || !prepareDecoders(schema, info, record.get(), args)) {
    NanoPrint("<ERROR> %s decoder failed: Unable to set decoders", schema.name);
    return false;
  }
  pb_istream_t checking = pb_istream_from_buffer(bytes, length);
  if (!checkWireTypes(schema, &checking)) {
    NanoPrint("<ERROR> %s decoder failed: %s", schema.name, PB_GET_ERROR(&checking));
    return false;
  }
  pb_istream_t counting = pb_istream_from_buffer(bytes, length);
  if (!pb_decode_ex(&counting, schema.descriptor, record.get(), PB_DECODE_NOINIT)) {
    NanoPrint("<ERROR> %s decoder failed: %s", schema.name, PB_GET_ERROR(&counting));
    return false;
  }
  if (hasRepeatedDeep(schema)) {
    if (!allocateArrays(schema, info)) {
      NanoPrint("<ERROR> %s decoder failed: Unable to allocate arrays", schema.name);
      return false;
    }
    pb_istream_t filling = pb_istream_from_buffer(bytes, length);
    if (!pb_decode_ex(&filling, schema.descriptor, record.get(), PB_DECODE_NOINIT)) {
      NanoPrint("<ERROR> %s decoder failed: %s", schema.name, PB_GET_ERROR(&filling));
      return false;
    }
  }
  storeDecoded(schema, record.get(), info);
  return true;
}

int32_t NanoSchemaEncodeToBuffer(const NanoMessageInfo* info, uint8_t** buffer) {
  if (buffer != nullptr) *buffer = nullptr;
  if (buffer == nullptr || info == nullptr || info->fields == nullptr || info->schema == nullptr) {
    return -1;
  }
  const NanoSchema& schema = *info->schema;
  RecordPtr record(calloc(1, schema.recordSize));
  CallbackArgs args;
  if (!record || !fillRecord(schema, info, record.get(), args)) return -1;
  return NanoEncodeToBuffer(schema.descriptor, record.get(), buffer);
}
