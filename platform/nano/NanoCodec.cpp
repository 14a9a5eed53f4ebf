/*
 * Converts between protobuf bytes and in-memory infos whose slots follow a run-time schema, with
 * nanopb doing the wire work. Decoding hooks callbacks into a zeroed record struct, walks the
 * bytes to check wire types and count repeated elements, allocates the arrays, lets nanopb fill
 * them, then moves the scalars from record to info. Encoding puts the info's values into a zeroed
 * record whose callbacks point back at the info, and the sizing code counts that encoding without
 * a record. Layouts and repeated-field answers are cached per thread by schema address, so a
 * schema must stay alive and unchanged once used.
 */
#include "platform/nano/NanoCodec.h"

#include <pb_common.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/nano/NanoRuntime.h"

namespace {

// Float and double are not varints: a repeated field of either kind matches no branch in
// prepareDecoders or fillRecord and is refused there.
bool isVarintKind(uint32_t kind) {
  return (kind & (kNanoFieldBool | kNanoFieldEnum | kNanoFieldInt32 | kNanoFieldUInt32 |
                  kNanoFieldInt64 | kNanoFieldUInt64)) != 0;
}
bool isStringKind(uint32_t kind) {
  return kind == kNanoFieldString || kind == kNanoFieldBytes;
}
// The size of the heap cell that holds one scalar in an info, not of the field in the record
// struct. A bool or a 32-bit integer also takes 8 bytes, and writeScalar relies on that when it
// reads a whole uint64_t from the cell.
size_t cellSize(uint32_t kind) {
  return kind == kNanoFieldFloat ? 4 : 8;
}

// Null when the schema has no sub-schema table or the slot has no entry in it. Callers that need a
// sub-record schema refuse the field in that case.
const NanoSchema* subSchemaOf(const NanoSchema& schema, uint32_t slot) {
  return schema.subSchemas ? schema.subSchemas[slot] : nullptr;
}

// Gives an empty string rather than null, because the result goes straight into a %s.
const char* fieldNameOf(const NanoSchema& schema, uint32_t slot) {
  return schema.fieldNames && schema.fieldNames[slot] ? schema.fieldNames[slot] : "";
}

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using RecordPtr = std::unique_ptr<void, FreeDeleter>;

// Frees one value of a slot or array element.
void freeValue(uint32_t kind, void* value) {
  // Null is ordinary here: an absent field has a null slot, and an array whose decode stopped
  // early has elements that were never filled.
  if (value == nullptr) return;
  if (isStringKind(kind)) {
    // A string value is two blocks, the NanoBytes header and its data (see copyValue), so the
    // header needs its own free afterwards.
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
  // An absent value copies as an absent value, which is a success.
  if (source == nullptr) return true;
  if (isStringKind(kind)) {
    auto* from = static_cast<const NanoBytes*>(source);
    // The header is handed to the destination before its data is allocated, so after a failure the
    // half-made value is already reachable from the copied info and is freed with it. calloc keeps
    // data null and length 0 until the bytes are in place.
    auto* to = static_cast<NanoBytes*>(calloc(1, sizeof(NanoBytes)));
    if (to == nullptr) return false;
    *destination = to;
    if (from->data == nullptr) return true;
    // One byte more than the length, for a closing zero: the three bytes of "abc" take four, and
    // length stays 3. It also means an empty string asks for one byte, so its data is not null and
    // it stays distinct from a value without data.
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
    // The sub-record is copied by the schema it carries. Its result is handed over even when the
    // copy failed, so that the owner of the destination frees the part that was made.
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

// Where each slot's field lies in the record struct, found once per schema
// (per thread, so no lock) instead of walking the nanopb descriptor for every
// field of every record coded.
struct SlotLayout {
  // Stays false when the descriptor has no field with the slot's number; findField and slotLayout
  // then report the slot as missing.
  bool found = false;
  pb_type_t type = 0;
  size_t dataOffset = 0;
  size_t sizeOffset = 0;
  bool hasSize = false;
  size_t dataSize = 0;
};

const std::vector<SlotLayout>& layoutOfUncached(const NanoSchema& schema);

// A record and its sub-records are coded in turn, field by field: the last
// few layouts asked for are remembered in plain per-thread slots, ahead of the
// map.
const std::vector<SlotLayout>& layoutOf(const NanoSchema& schema) {
  struct Recent {
    const NanoSchema* schema;
    const std::vector<SlotLayout>* layout;
  };
  thread_local Recent recent[4] = {};
  thread_local unsigned next = 0;
  // Unused entries hold a null schema, which cannot equal the address of a real one.
  for (const Recent& r : recent) {
    if (r.schema == &schema) return *r.layout;
  }
  const std::vector<SlotLayout>& layout = layoutOfUncached(schema);
  // Entries are replaced in turn: the fifth layout remembered takes index 4 % 4 = 0, the place of
  // the first. The stored pointers stay valid because unordered_map does not move its values when
  // it grows, and nothing is erased from the cache.
  recent[next++ % std::size(recent)] = {&schema, &layout};
  return layout;
}

const std::vector<SlotLayout>& layoutOfUncached(const NanoSchema& schema) {
  thread_local std::unordered_map<const NanoSchema*, std::vector<SlotLayout>> cache;
  auto known = cache.find(&schema);
  if (known != cache.end()) return known->second;
  std::vector<SlotLayout> layout(schema.fieldCount);
  // A scratch record gives nanopb's iterator a real address to work from. The differences from its
  // start are then offsets that hold for other records of this schema. At least one byte is asked
  // for, so a record size of 0 is not taken for a failed allocation.
  RecordPtr record(calloc(1, schema.recordSize == 0 ? 1 : schema.recordSize));
  pb_field_iter_t it;
  if (record && pb_field_iter_begin(&it, schema.descriptor, record.get())) {
    auto* base = static_cast<char*>(record.get());
    do {
      for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
        // Slots and descriptor fields are matched by field number, not by position, so the schema
        // may list its fields in another order than the descriptor.
        if (schema.fieldNumbers[slot] != it.tag) continue;
        SlotLayout& l = layout[slot];
        l.found = true;
        l.type = it.type;
        l.dataOffset = static_cast<size_t>(static_cast<char*>(it.pData) - base);
        // Kept for static fields alone, where storeDecoded and fillRecord use the byte at
        // sizeOffset as the field's bool presence flag.
        l.hasSize = PB_ATYPE(it.type) == PB_ATYPE_STATIC && it.pSize != nullptr;
        if (l.hasSize) l.sizeOffset = static_cast<size_t>(static_cast<char*>(it.pSize) - base);
        l.dataSize = it.data_size;
      }
    } while (pb_field_iter_next(&it));
  }
  return cache.emplace(&schema, std::move(layout)).first->second;
}

// A slot's field inside one record, with the members of nanopb's field
// iterator that the codec uses.
struct SlotField {
  pb_type_t type;
  void* pData;
  void* pSize;
  size_t data_size;
};

bool findField(const std::vector<SlotLayout>& layout, void* record, uint32_t slot,
               SlotField* field) {
  // Offsets may only be used for a slot the descriptor really has: an unfound slot has offset 0
  // and would alias the start of the record.
  if (slot >= layout.size() || !layout[slot].found) return false;
  const SlotLayout& l = layout[slot];
  auto* base = static_cast<char*>(record);
  field->type = l.type;
  field->pData = base + l.dataOffset;
  field->pSize = l.hasSize ? base + l.sizeOffset : nullptr;
  field->data_size = l.dataSize;
  return true;
}

// Callback argument of a repeated sub-record field: its array and the
// element's schema. Owned by the encode or decode call that made it.
struct CallbackArgs;
struct RepeatedRecordArg {
  NanoArray* array;
  const NanoSchema* schema;
  // Encoding only: the elements' records, filled on the first pass over the
  // field and reused by the passes after it (nanopb sizes every sub-record
  // before writing it), with the callback arguments those records point to.
  RecordPtr records;
  std::unique_ptr<CallbackArgs> recordArgs;
  // Set while the records are being filled and cleared at the end. Without it, a later pass would
  // find `records` allocated and encode a half-filled set.
  bool fillFailed = false;
};
struct CallbackArgs {
  // A record has few repeated sub-record fields: the first ones' arguments
  // live here, without an allocation per record coded.
  RepeatedRecordArg local[2];
  size_t localUsed = 0;
  std::vector<std::unique_ptr<RepeatedRecordArg>> owned;
  // The returned pointer is stored in a nanopb callback and must stay valid until coding ends.
  // When `owned` grows it moves the unique_ptrs, not the arguments they hold. The first two
  // arguments lie inside this object, however, so it must not be moved after a call; a third one
  // goes to `owned`.
  RepeatedRecordArg* make(NanoArray* array, const NanoSchema* schema) {
    RepeatedRecordArg* arg;
    if (localUsed < std::size(local)) {
      arg = &local[localUsed++];
    } else {
      owned.push_back(std::make_unique<RepeatedRecordArg>());
      arg = owned.back().get();
    }
    arg->array = array;
    arg->schema = schema;
    return arg;
  }
};

bool hasRepeatedDeepUncached(const NanoSchema& schema);

// No repeated and no sub-record fields.
bool isFlat(const NanoSchema& schema) {
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    uint32_t flags = schema.fieldTypes[slot];
    if (NanoFieldIsRepeated(flags) || NanoFieldKind(flags) == kNanoFieldMessage) return false;
  }
  return true;
}

// Whether decoding needs the counting walk; asked for every record decoded.
bool hasRepeatedDeep(const NanoSchema& schema) {
  thread_local std::unordered_map<const NanoSchema*, bool> known;
  auto found = known.find(&schema);
  if (found != known.end()) return found->second;
  // The recursion may add entries to the same map and rehash it, so `found` is not used after this
  // call and the answer is inserted afresh.
  bool answer = hasRepeatedDeepUncached(schema);
  known.emplace(&schema, answer);
  return answer;
}

bool hasRepeatedDeepUncached(const NanoSchema& schema) {
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    uint32_t flags = schema.fieldTypes[slot];
    // A repeated field settles the answer without a look at its element schema. Repeated
    // sub-records are decoded by their own NanoSchemaDecode call, which asks this question again
    // for them.
    if (NanoFieldIsRepeated(flags)) return true;
    const NanoSchema* sub = subSchemaOf(schema, slot);
    if (NanoFieldKind(flags) == kNanoFieldMessage && sub && hasRepeatedDeep(*sub)) return true;
  }
  return false;
}

// ---- Decoding -----------------------------------------------------------------------

bool decodeRepeatedRecord(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  // nanopb calls this once per element, with a stream limited to that element's bytes, so
  // bytes_left is the element's length.
  auto* a = arg ? static_cast<RepeatedRecordArg*>(*arg) : nullptr;
  if (a == nullptr || a->array == nullptr || a->schema == nullptr) {
    NanoPrint("<ERROR> %s decoder failed: Invalid arg parameter",
              a && a->schema ? a->schema->name : "Record");
    return false;
  }
  const char* name = a->schema->name;
  NanoArray* array = a->array;
  // walkFields has normally counted already, so elements is null here when that walk found nothing
  // for the field. An element that turns up all the same is counted but not stored, and
  // arraysFilled then refuses the decode.
  if (array->elements == nullptr) {
    // Counting pass.
    if (!pb_read(stream, nullptr, stream->bytes_left)) {
      NanoPrint("<ERROR> %s decoder failed: %s", name, PB_GET_ERROR(stream));
      return false;
    }
    ++array->count;
    return true;
  }
  // Taken before the bytes are read, since pb_read brings bytes_left down to 0.
  size_t length = stream->bytes_left;
  // The array has room for exactly the counted elements; one more would be written past its end.
  if (array->fillPosition >= array->count) {
    NanoPrint("<ERROR> %s decoder failed: Unable to decode repeated %s", name, name);
    return false;
  }
  // An element inside a memory buffer is decoded where it lies; from any
  // other stream it is first copied out.
  static const auto bufferRead = pb_istream_from_buffer(nullptr, 0).callback;
  const uint8_t* bytes = nullptr;
  RecordPtr buffer;
  // The state of a memory stream is its read position, so it is saved before pb_read moves it on.
  // Reading into a null destination skips the bytes, which leaves the stream where nanopb expects
  // it after a callback.
  if (stream->callback == bufferRead && stream->state != nullptr) {
    bytes = static_cast<const uint8_t*>(stream->state);
    if (!pb_read(stream, nullptr, length)) {
      NanoPrint("<ERROR> %s decoder failed: Unable to extract buffer from stream", name);
      return false;
    }
  } else {
    buffer.reset(malloc(length == 0 ? 1 : length));
    if (!buffer || !pb_read(stream, static_cast<pb_byte_t*>(buffer.get()), length)) {
      NanoPrint("<ERROR> %s decoder failed: Unable to extract buffer from stream", name);
      return false;
    }
    bytes = static_cast<const uint8_t*>(buffer.get());
  }
  NanoMessageInfo* element = NanoSchemaNewMessageInfo(*a->schema);
  if (element == nullptr) {
    NanoPrint("<ERROR> %s decoder failed: Unable to initialize MessageInfo", name);
    return false;
  }
  // The element gets a complete decode of its own, with its own record, scope, walk and arrays.
  // Repeated fields inside repeated sub-records are therefore counted here and not by the outer
  // walk.
  if (!NanoSchemaDecode(*a->schema, bytes, length, element)) {
    NanoPrint("<ERROR> %s decoder failed: Unable to decode repeated %s", name, name);
    NanoSchemaFreeMessageInfo(element);
    return false;
  }
  // The array owns the element from here on. The position moves after a successful decode, so an
  // element freed on the failure path above is never also in the array.
  array->elements[array->fillPosition++] = element;
  return true;
}

// The first decoding pass, made without nanopb: nanopb checks the wire type
// of every field it stores itself, but hands a callback field (strings, bytes,
// repeated fields) whatever value follows its tag, so a string sent as a varint
// would be read from the varint's bytes. This walk checks the wire type of
// every callback field, down every single sub-record (whose strings are
// callbacks too), and, when `info` is given, counts the elements of every
// repeated field into its array record (packed integers one by one), so the
// arrays can be allocated at their exact size before nanopb's pass fills
// them. Repeated sub-records are walked when their own bytes are decoded.
// Bytes that are malformed in other ways end the walk and are left to
// nanopb, which reports them with its own reason at the same place.
enum class Walk { kDone, kWrongWireType, kMalformed };

// Returns -1 for a number the schema lacks, which walkFields takes as an unknown field.
int32_t slotOfFieldNumber(const NanoSchema& schema, uint32_t number) {
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    if (schema.fieldNumbers[slot] == number) return static_cast<int32_t>(slot);
  }
  return -1;
}

Walk walkFields(const NanoSchema& schema, NanoMessageInfo* info, pb_istream_t* stream) {
  while (stream->bytes_left > 0) {
    pb_wire_type_t wireType;
    uint32_t number;
    bool eof = false;
    if (!pb_decode_tag(stream, &wireType, &number, &eof)) return Walk::kMalformed;
    int32_t slot = slotOfFieldNumber(schema, number);
    // Unknown fields are skipped by their wire type, so bytes written with a larger schema still
    // decode.
    if (slot < 0) {
      if (!pb_skip_field(stream, wireType)) return Walk::kMalformed;
      continue;
    }
    uint32_t flags = schema.fieldTypes[slot];
    uint32_t kind = NanoFieldKind(flags);
    bool repeated = NanoFieldIsRepeated(flags);
    // A repeated integer may come unpacked, one varint per tag, or packed, many varints in one
    // length-delimited value, and the two forms may be mixed. Single scalars pass unchecked
    // because nanopb tests their wire type when it stores them.
    if (repeated && isVarintKind(kind)) {
      if (wireType != PB_WT_VARINT && wireType != PB_WT_STRING) return Walk::kWrongWireType;
    } else if (isStringKind(kind) || kind == kNanoFieldMessage) {
      if (wireType != PB_WT_STRING) return Walk::kWrongWireType;
    }
    auto* array =
        repeated && info != nullptr ? static_cast<NanoArray*>(info->fields[slot]) : nullptr;
    if (array != nullptr && isVarintKind(kind) && wireType == PB_WT_STRING) {
      pb_istream_t packed;
      if (!pb_make_string_substream(stream, &packed)) return Walk::kMalformed;
      // For field 1 the bytes 0A 03 01 96 01 are a tag, a length of 3 and the varints 1 and 150,
      // so this loop adds 2 to the count.
      while (packed.bytes_left > 0) {
        uint64_t ignored;
        if (!pb_decode_varint(&packed, &ignored)) return Walk::kMalformed;
        // A count that wrapped round to 0 would lead to an array smaller than the number of
        // elements nanopb delivers.
        if (array->count == UINT32_MAX) return Walk::kMalformed;
        ++array->count;
      }
      if (!pb_close_string_substream(stream, &packed)) return Walk::kMalformed;
      continue;
    }
    // An unpacked integer, a string or a repeated sub-record is one element per tag. Its value is
    // then skipped at the end of the loop.
    if (array != nullptr) {
      if (array->count == UINT32_MAX) return Walk::kMalformed;
      ++array->count;
    }
    const NanoSchema* sub = subSchemaOf(schema, static_cast<uint32_t>(slot));
    if (kind == kNanoFieldMessage && !repeated && sub != nullptr) {
      pb_istream_t substream;
      if (!pb_make_string_substream(stream, &substream)) return Walk::kMalformed;
      // A single sub-record that occurs twice in the bytes is walked twice into the same info, so
      // its arrays are sized for the elements of both occurrences.
      auto* subInfo = info != nullptr ? static_cast<NanoMessageInfo*>(info->fields[slot]) : nullptr;
      Walk inner = walkFields(*sub, subInfo, &substream);
      // The substream is left unclosed here and on the failures inside it, which does no harm as
      // the walk ends and its stream is not used again.
      if (inner != Walk::kDone) return inner;
      if (!pb_close_string_substream(stream, &substream)) return Walk::kMalformed;
      continue;
    }
    if (!pb_skip_field(stream, wireType)) return Walk::kMalformed;
  }
  return Walk::kDone;
}

// After the filling pass: every counted element is in place, down every
// single sub-record. Guards against a filling pass that met other elements
// than the walk counted.
bool arraysFilled(const NanoSchema& schema, const NanoMessageInfo* info) {
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    uint32_t flags = schema.fieldTypes[slot];
    if (NanoFieldIsRepeated(flags)) {
      auto* array = static_cast<const NanoArray*>(info->fields[slot]);
      if (array == nullptr) continue;
      // A count of 3 with a fill position of 2 fails: the last element would be null. An empty
      // array passes without an elements block.
      if (array->count > 0 && (array->elements == nullptr || array->fillPosition != array->count)) {
        return false;
      }
      continue;
    }
    if (NanoFieldKind(flags) != kNanoFieldMessage) continue;
    auto* sub = static_cast<const NanoMessageInfo*>(info->fields[slot]);
    if (sub != nullptr && sub->schema != nullptr && !arraysFilled(*sub->schema, sub)) return false;
  }
  return true;
}

bool prepareDecoders(const NanoSchema& schema, NanoMessageInfo* info, void* record,
                     CallbackArgs& args) {
  const std::vector<SlotLayout>& layout = layoutOf(schema);
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    uint32_t flags = schema.fieldTypes[slot];
    uint32_t kind = NanoFieldKind(flags);
    bool repeated = NanoFieldIsRepeated(flags);
    // Single scalars need no callback: nanopb writes them into the record, and storeDecoded
    // fetches them from there.
    if (!repeated && !isStringKind(kind) && kind != kNanoFieldMessage) continue;
    SlotField it;
    if (!findField(layout, record, slot, &it)) return false;
    if (kind == kNanoFieldMessage && !repeated) {
      const NanoSchema* sub = subSchemaOf(schema, slot);
      if (sub == nullptr || PB_ATYPE(it.type) != PB_ATYPE_STATIC) return false;
      // The old sub-record is replaced by an empty one now, before the walk, because walkFields
      // counts the sub-record's elements into the arrays of this new info. The sub-record's struct
      // lies inside its parent's, so the recursion gets it.pData as its record.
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
      // A single string has no value yet, so its decoder gets the address of the slot. The
      // repeated decoders below get the array record, which already exists.
      callback->arg = &info->fields[slot];
      continue;
    }
    auto* array = static_cast<NanoArray*>(info->fields[slot]);
    if (array == nullptr) continue;  // reported when the arrays are allocated
    // Frees the elements left by an earlier decode into the same info. The array record stays in
    // its slot, so the pointer taken above is still good.
    NanoSchemaDeallocField(schema, info, slot);
    if (isVarintKind(kind)) {
      callback->funcs.decode = &NanoDecodeRepeatedVarint;
      callback->arg = array;
    } else if (isStringKind(kind)) {
      callback->funcs.decode = &NanoDecodeRepeatedString;
      callback->arg = array;
    } else if (kind == kNanoFieldMessage && subSchemaOf(schema, slot) != nullptr) {
      callback->funcs.decode = &decodeRepeatedRecord;
      // `args` is shared with the nested calls for single sub-records, so the arguments of the
      // whole record tree live as long as the outermost decode.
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
      // The pointers start out null, so if the filling pass stops halfway the whole array can
      // still be freed by its count.
      array->elements = static_cast<void**>(calloc(array->count, sizeof(void*)));
      if (array->elements == nullptr) return false;
    }
    array->fillPosition = 0;
  }
  // Single sub-records are part of the same nanopb pass, so their arrays must be ready too. Those
  // of repeated sub-records are allocated when the elements are decoded.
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
  const std::vector<SlotLayout>& layout = layoutOf(schema);
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    uint32_t flags = schema.fieldTypes[slot];
    uint32_t kind = NanoFieldKind(flags);
    if (NanoFieldIsRepeated(flags) || isStringKind(kind)) continue;
    SlotField it;
    // Without a presence flag there is no telling a received value from a zero in the record, so
    // such a field is not stored.
    if (!findField(layout, record, slot, &it) || it.pSize == nullptr) continue;
    bool present = *static_cast<bool*>(it.pSize);
    void** target = &info->fields[slot];
    if (kind == kNanoFieldMessage) {
      auto* sub = static_cast<NanoMessageInfo*>(*target);
      // prepareDecoders gave the slot an empty info whether or not the bytes hold the sub-record.
      // If they do not, it is freed and the slot set to null, so that a null slot means absent.
      if (present && sub != nullptr && sub->schema != nullptr) {
        storeDecoded(*sub->schema, it.pData, sub);
      } else {
        NanoSchemaFreeMessageInfo(sub);
        *target = nullptr;
      }
      continue;
    }
    // The slot keeps what it held before the decode, which is null in a new info.
    if (!present) continue;
    switch (kind) {
      case kNanoFieldBool:
        NanoStoreBool(target, *static_cast<bool*>(it.pData));
        break;
      case kNanoFieldEnum:
      case kNanoFieldInt32:
      case kNanoFieldUInt32: {
        // The three kinds share a path because the raw 32 bits are what is passed on: an Int32 of
        // -1 goes to NanoStoreUInt32 as 0xFFFFFFFF.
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
  auto* a = arg ? static_cast<RepeatedRecordArg*>(*arg) : nullptr;
  if (a == nullptr || a->array == nullptr || a->schema == nullptr) return false;
  const NanoArray* array = a->array;
  // An empty array writes nothing, not even a tag.
  if (array->count == 0) return true;
  if (array->elements == nullptr || a->fillFailed) return false;
  size_t recordSize = a->schema->recordSize == 0 ? 1 : a->schema->recordSize;
  if (!a->records) {
    // Assumes failure until the last element is filled, so each early return below leaves the mark
    // set for later passes.
    a->fillFailed = true;
    a->records.reset(calloc(array->count, recordSize));
    if (!a->records) return false;
    a->recordArgs = std::make_unique<CallbackArgs>();
    for (uint32_t i = 0; i < array->count; ++i) {
      auto* element = static_cast<const NanoMessageInfo*>(array->elements[i]);
      // Schemas are compared by address. Filling a record of one schema from an info of another
      // would use wrong slots and offsets.
      if (element == nullptr || element->schema != a->schema) return false;
      // The records lie one after another in a single block, element i at i * recordSize, and the
      // encoding loop below uses the same step.
      void* record = static_cast<char*>(a->records.get()) + i * recordSize;
      if (!fillRecord(*a->schema, element, record, *a->recordArgs)) return false;
    }
    a->fillFailed = false;
  }
  for (uint32_t i = 0; i < array->count; ++i) {
    const void* record = static_cast<const char*>(a->records.get()) + i * recordSize;
    // nanopb leaves the tag to the callback. pb_encode_submessage adds the length and the content.
    if (!pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, a->schema->descriptor, record)) {
      return false;
    }
  }
  return true;
}

// Moves one heap cell into the record field. The size test in each case keeps a schema kind that
// disagrees with the descriptor from writing over neighbouring fields or leaving part of the field
// unset.
bool writeScalar(uint32_t kind, const void* cell, SlotField& it) {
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
      // Keeps the low 32 bits, so cells of 0x00000000FFFFFFFF and 0xFFFFFFFFFFFFFFFF both give an
      // Int32 of -1.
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
  const std::vector<SlotLayout>& layout = layoutOf(schema);
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    uint32_t flags = schema.fieldTypes[slot];
    uint32_t kind = NanoFieldKind(flags);
    // The record must come in zeroed: a slot skipped below counts as absent because its presence
    // flag stays false or its callback stays null. Callbacks point at the info's own values, so
    // the info must stay alive and unchanged until encoding is done.
    void* value = info->fields[slot];
    if (NanoFieldIsRepeated(flags)) {
      auto* array = static_cast<NanoArray*>(value);
      // A repeated slot holds an array record even when it has no elements, so null here is an
      // error and not an empty field.
      if (array == nullptr) {
        NanoPrint("<ERROR> %s Encoder: '%s' should have been allocated", schema.name,
                  fieldNameOf(schema, slot));
        return false;
      }
      // Checked before the field is looked up, so an empty array is accepted even if the
      // descriptor lacks the field.
      if (array->count == 0) continue;
      SlotField it;
      if (!findField(layout, record, slot, &it) || PB_ATYPE(it.type) != PB_ATYPE_CALLBACK) {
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
    SlotField it;
    if (!findField(layout, record, slot, &it)) return false;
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
      // The sub-record's slots are read by this schema, so it must be the very one the sub-record
      // was made with.
      if (subSchema == nullptr || sub->schema != subSchema) return false;
      *static_cast<bool*>(it.pSize) = true;
      // A sub-record that cannot be filled fails the whole encode rather than
      // going out half-written.
      if (!fillRecord(*subSchema, sub, it.pData, args)) return false;
      continue;
    }
    // The presence flag is set after the value is stored, and a value of 0 or false that has a
    // cell is still sent.
    if (!writeScalar(kind, value, it)) return false;
    *static_cast<bool*>(it.pSize) = true;
  }
  return true;
}

// ---- Sizing -------------------------------------------------------------------------
// The length of the encoding, counted from the info itself: the same fields
// and the same refusals as fillRecord and nanopb's encoder, without filling a
// record or writing a byte.

size_t tagLength(uint32_t fieldNumber) {
  // The three low bits hold the wire type and cannot change the length, so they are left 0. Field
  // 15 gives 120 and one byte, field 16 gives 128 and two. Widening first keeps large field
  // numbers from overflowing in the shift.
  return NanoVarintLength(static_cast<uint64_t>(fieldNumber) << 3);
}

// A length-delimited value of `length` bytes after its tag.
size_t delimitedLength(uint32_t fieldNumber, size_t length) {
  // A value of 300 bytes in field 1 takes 1 + 2 + 300 = 303 bytes.
  return tagLength(fieldNumber) + NanoVarintLength(length) + length;
}

uint64_t cellBits(const void* cell) {
  uint64_t bits;
  memcpy(&bits, cell, sizeof bits);
  return bits;
}

// The slot's field in the record struct, when the descriptor has it.
const SlotLayout* slotLayout(const std::vector<SlotLayout>& layout, uint32_t slot) {
  return slot < layout.size() && layout[slot].found ? &layout[slot] : nullptr;
}

// One set scalar, as nanopb writes the record field fillRecord stores it in.
int64_t scalarLength(uint32_t kind, const void* cell, const SlotLayout& l) {
  // The value goes through writeScalar into a stand-alone buffer instead of a record, so it is
  // narrowed and refused exactly as in a real encode. The result leaves out the tag, and -1 means
  // the field cannot be encoded.
  alignas(8) unsigned char stored[8] = {};
  SlotField it{l.type, stored, nullptr, l.dataSize};
  if (!writeScalar(kind, cell, it)) return -1;
  // The schema's kind does not settle the length: the descriptor's type decides whether an integer
  // goes out as a varint, zigzag or fixed width.
  switch (PB_LTYPE(it.type)) {
    case PB_LTYPE_BOOL:
      return 1;
    case PB_LTYPE_FIXED32:
      return it.data_size == 4 ? 4 : -1;
    case PB_LTYPE_FIXED64:
      return it.data_size == 8 ? 8 : -1;
    case PB_LTYPE_VARINT:
    case PB_LTYPE_UVARINT:
    case PB_LTYPE_SVARINT:
      break;
    default:
      return -1;
  }
  int64_t value;
  uint64_t bits;
  if (it.data_size == 8) {
    memcpy(&bits, stored, 8);
    value = static_cast<int64_t>(bits);
  } else if (it.data_size == 4) {
    uint32_t low;
    memcpy(&low, stored, 4);
    // Both readings of the 32 bits are kept, as the length depends on the sign. For -1 an unsigned
    // field has 0xFFFFFFFF and takes 5 bytes, while a plain signed one is extended to 64 bits and
    // takes 10.
    bits = low;
    value = static_cast<int32_t>(low);
  } else if (it.data_size == 1) {
    bits = stored[0];
    value = static_cast<int8_t>(stored[0]);
  } else {
    return -1;
  }
  if (PB_LTYPE(it.type) == PB_LTYPE_UVARINT) return static_cast<int64_t>(NanoVarintLength(bits));
  if (PB_LTYPE(it.type) == PB_LTYPE_SVARINT) {
    // Zigzag folds the sign into the lowest bit so that small negative numbers stay short: -1
    // becomes 1 and takes one byte, and -64 becomes 127, still one byte.
    uint64_t zigzag = (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
    return static_cast<int64_t>(NanoVarintLength(zigzag));
  }
  return static_cast<int64_t>(NanoVarintLength(static_cast<uint64_t>(value)));
}

int64_t encodedSizeOf(const NanoSchema& schema, const NanoMessageInfo* info);

int64_t repeatedLength(const NanoSchema& schema, uint32_t slot, const NanoArray* array) {
  uint32_t kind = NanoFieldKind(schema.fieldTypes[slot]);
  uint32_t number = schema.fieldNumbers[slot];
  // Called with a count above 0, so missing elements mean the array was counted but never filled.
  if (array->elements == nullptr) return -1;
  const NanoSchema* sub = subSchemaOf(schema, slot);
  if (!isVarintKind(kind) && !isStringKind(kind) && !(kind == kNanoFieldMessage && sub)) {
    return -1;
  }
  int64_t total = 0;
  for (uint32_t i = 0; i < array->count; ++i) {
    const void* element = array->elements[i];
    if (element == nullptr) return -1;
    if (isVarintKind(kind)) {
      // Each integer is counted with a tag of its own, the unpacked form: 1 and 150 in field 1
      // make 2 + 3 = 5 bytes. The full 64 bits of the cell are measured.
      total += static_cast<int64_t>(tagLength(number) + NanoVarintLength(cellBits(element)));
    } else if (isStringKind(kind)) {
      auto* bytes = static_cast<const NanoBytes*>(element);
      if (bytes->data == nullptr) return -1;
      total += static_cast<int64_t>(delimitedLength(number, bytes->length));
    } else {
      auto* record = static_cast<const NanoMessageInfo*>(element);
      if (record->schema != sub) return -1;
      int64_t length = encodedSizeOf(*sub, record);
      if (length < 0) return -1;
      total += static_cast<int64_t>(delimitedLength(number, static_cast<size_t>(length)));
    }
  }
  return total;
}

int64_t encodedSizeOf(const NanoSchema& schema, const NanoMessageInfo* info) {
  // -1 stands for an info that cannot be encoded; 0 is a valid answer for one with nothing set.
  if (info->fields == nullptr) return -1;
  const std::vector<SlotLayout>& layout = layoutOf(schema);
  int64_t total = 0;
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    uint32_t flags = schema.fieldTypes[slot];
    uint32_t kind = NanoFieldKind(flags);
    const void* value = info->fields[slot];
    uint32_t number = schema.fieldNumbers[slot];
    const SlotLayout* l = slotLayout(layout, slot);
    int64_t length;
    if (NanoFieldIsRepeated(flags)) {
      auto* array = static_cast<const NanoArray*>(value);
      if (array == nullptr) {
        NanoPrint("<ERROR> %s Encoder: '%s' should have been allocated", schema.name,
                  fieldNameOf(schema, slot));
        return -1;
      }
      if (array->count == 0) continue;
      if (l == nullptr || PB_ATYPE(l->type) != PB_ATYPE_CALLBACK) return -1;
      length = repeatedLength(schema, slot, array);
    } else if (value == nullptr) {
      // Tested before the layout, as in fillRecord: an absent value is fine even when the
      // descriptor does not have the field.
      continue;
    } else if (l == nullptr) {
      return -1;
    } else if (isStringKind(kind)) {
      auto* bytes = static_cast<const NanoBytes*>(value);
      if (PB_ATYPE(l->type) != PB_ATYPE_CALLBACK || bytes->data == nullptr) return -1;
      length = static_cast<int64_t>(delimitedLength(number, bytes->length));
    } else if (PB_ATYPE(l->type) != PB_ATYPE_STATIC || !l->hasSize) {
      return -1;
    } else if (kind == kNanoFieldMessage) {
      auto* sub = static_cast<const NanoMessageInfo*>(value);
      const NanoSchema* subSchema = subSchemaOf(schema, slot);
      if (subSchema == nullptr || sub->schema != subSchema) return -1;
      // The sub-record's length is needed before its own prefix can be sized. An empty one still
      // costs its tag and a length byte, and a -1 from below skips the addition and is caught at
      // the end of the loop.
      length = encodedSizeOf(*subSchema, sub);
      if (length >= 0) {
        length = static_cast<int64_t>(delimitedLength(number, static_cast<size_t>(length)));
      }
    } else {
      length = scalarLength(kind, value, *l);
      if (length >= 0) length += static_cast<int64_t>(tagLength(number));
    }
    if (length < 0) return -1;
    total += length;
  }
  return total;
}

}  // namespace

namespace {

// Puts an empty NanoArray into every repeated slot; false (nothing left
// allocated) when memory runs out.
bool allocateArrayRecords(const NanoSchema& schema, void** fields) {
  for (uint32_t slot = 0; slot < schema.fieldCount; ++slot) {
    if (!NanoFieldIsRepeated(schema.fieldTypes[slot])) continue;
    fields[slot] = calloc(1, sizeof(NanoArray));
    if (fields[slot] == nullptr) {
      // `fields` must come in zeroed: the slots of non-repeated fields are then null, and freeing
      // them does nothing. The freed pointers stay in the block, so the caller discards it at
      // once.
      for (uint32_t i = 0; i < slot; ++i) free(fields[i]);
      return false;
    }
  }
  return true;
}

// An info made by NanoSchemaNewMessageInfo holds its slot array in the same
// block, right after itself.
static_assert(sizeof(NanoMessageInfo) % alignof(void*) == 0);
// The assertion above guarantees that the address just past the info is aligned for pointers.
void** inlineFields(NanoMessageInfo* info) {
  return reinterpret_cast<void**>(info + 1);
}

}  // namespace

bool NanoSchemaInitMessageInfo(const NanoSchema& schema, NanoMessageInfo* info) {
  if (info == nullptr) return false;
  // This info belongs to the caller, so its slots get a block of their own. One slot is allocated
  // even for a schema without fields, because calloc may return null for a size of 0. The info is
  // written after all allocations succeed and is untouched on failure.
  void** fields =
      static_cast<void**>(calloc(schema.fieldCount == 0 ? 1 : schema.fieldCount, sizeof(void*)));
  if (fields == nullptr) return false;
  if (!allocateArrayRecords(schema, fields)) {
    free(fields);
    return false;
  }
  info->fields = fields;
  info->fieldTypes = schema.fieldTypes;
  info->messageName = schema.name;
  info->schema = &schema;
  return true;
}

NanoMessageInfo* NanoSchemaNewMessageInfo(const NanoSchema& schema) {
  size_t slots = schema.fieldCount == 0 ? 1 : schema.fieldCount;
  // Header and slots share one zeroed block: with three fields it is the info followed by three
  // pointers. Single fields start as null, that is absent, and repeated ones as empty arrays.
  auto* info =
      static_cast<NanoMessageInfo*>(calloc(1, sizeof(NanoMessageInfo) + slots * sizeof(void*)));
  if (info == nullptr) return nullptr;
  if (!allocateArrayRecords(schema, inlineFields(info))) {
    free(info);
    return nullptr;
  }
  info->fields = inlineFields(info);
  info->fieldTypes = schema.fieldTypes;
  info->messageName = schema.name;
  info->schema = &schema;
  return info;
}

bool NanoSchemaDeallocField(const NanoSchema& schema, NanoMessageInfo* info, int32_t index) {
  // The index is signed, so a negative one is refused here before it is used as a subscript.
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
    // A repeated field is emptied but keeps its array record, while a single field's slot becomes
    // null. prepareDecoders counts on this when it reuses the array afterwards.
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
      // NanoSchemaDeallocField leaves the array record in the slot, so it is freed here.
      if (NanoFieldIsRepeated(schema.fieldTypes[slot])) free(info->fields[slot]);
    }
  }
  // Slots from NanoSchemaNewMessageInfo are part of the info's block and go with the next free;
  // those from NanoSchemaInitMessageInfo are a separate block. The info itself is freed too, so it
  // must have come from the heap.
  if (info->fields != inlineFields(info)) free(info->fields);
  free(info);
  return true;
}

bool NanoSchemaCopyMessageInfo(const NanoSchema& schema, NanoMessageInfo** destination,
                               const NanoMessageInfo* source) {
  if (destination == nullptr) return false;
  // What the destination held is freed first, so it must be null or a live info, and not the
  // source. If the copy fails later, the destination holds an empty or partial info that the
  // caller still has to free.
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
    // An array that was counted but has no elements block is copied as an empty one.
    if (from == nullptr || from->count == 0 || from->elements == nullptr) continue;
    to->elements = static_cast<void**>(calloc(from->count, sizeof(void*)));
    if (to->elements == nullptr) return false;
    // Set once the zeroed pointers exist, so that if an element fails to copy, the partial array
    // can be freed by its full count.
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
  // Small records (all but the largest) live on the stack.
  alignas(std::max_align_t) unsigned char local[1024];
  RecordPtr heap;
  void* record = local;
  // The record must be zeroed in both cases, because nanopb is told below not to set it up. Each
  // nested element decode has a buffer of its own, so deep nesting adds to the stack.
  if (schema.recordSize <= sizeof local) {
    memset(local, 0, schema.recordSize);
  } else {
    heap.reset(calloc(1, schema.recordSize));
    record = heap.get();
  }
  CallbackArgs args;
  // Runs before the walk because it empties the arrays and makes the sub-infos that the walk
  // counts into.
  if (record == nullptr || !prepareDecoders(schema, info, record, args)) {
    NanoPrint("<ERROR> %s decoder failed: Unable to set decoders", schema.name);
    return false;
  }
  // The string decoders check that a value came length-delimited by where it
  // lies: inside the bytes of the record being decoded.
  NanoDecodeScope scope{bytes, bytes + length, false};
  NanoDecodeScope*& current = NanoCurrentDecodeScope();
  struct Restore {
    NanoDecodeScope*& current;
    NanoDecodeScope* outer;
    ~Restore() { current = outer; }
  } restore{current, current};
  current = &scope;
  bool twoPasses = hasRepeatedDeep(schema);
  // A record of strings and scalars alone needs no walk: nanopb checks the
  // scalars, the string decoders the strings.
  if (!isFlat(schema)) {
    pb_istream_t walking = pb_istream_from_buffer(bytes, length);
    // Without repeated fields the walk gets no info and checks wire types alone. A malformed walk
    // is let through: its counts may be short, but nanopb reads the same bytes next and reports
    // the fault.
    if (walkFields(schema, twoPasses ? info : nullptr, &walking) == Walk::kWrongWireType) {
      NanoPrint("<ERROR> %s decoder failed: wrong wire type", schema.name);
      return false;
    }
  }
  // Has to come between the walk, which supplies the counts, and nanopb's pass, which fills the
  // arrays.
  if (twoPasses && !allocateArrays(schema, info)) {
    NanoPrint("<ERROR> %s decoder failed: Unable to allocate arrays", schema.name);
    return false;
  }
  pb_istream_t filling = pb_istream_from_buffer(bytes, length);
  // PB_DECODE_NOINIT keeps nanopb from setting defaults, so the zeroed record stands and presence
  // flags start as false.
  if (!pb_decode_ex(&filling, schema.descriptor, record, PB_DECODE_NOINIT)) {
    if (scope.wrongWireType) {
      NanoPrint("<ERROR> %s decoder failed: wrong wire type", schema.name);
    } else {
      NanoPrint("<ERROR> %s decoder failed: %s", schema.name, PB_GET_ERROR(&filling));
    }
    return false;
  }
  if (twoPasses && !arraysFilled(schema, info)) {
    NanoPrint("<ERROR> %s decoder failed: Unable to decode repeated fields", schema.name);
    return false;
  }
  // Scalars are moved over after all checks have passed. On a failed decode the info may already
  // hold strings, elements and empty sub-records, which the caller frees with it.
  storeDecoded(schema, record, info);
  return true;
}

int32_t NanoSchemaEncodeToBuffer(const NanoMessageInfo* info, uint8_t** buffer) {
  // Cleared first, so the caller has a null buffer on the early failures below.
  if (buffer != nullptr) *buffer = nullptr;
  if (buffer == nullptr || info == nullptr || info->fields == nullptr || info->schema == nullptr) {
    return -1;
  }
  const NanoSchema& schema = *info->schema;
  RecordPtr record(calloc(1, schema.recordSize));
  // Declared here, and not inside fillRecord, because nanopb's callbacks use these arguments while
  // NanoEncodeToBuffer runs.
  CallbackArgs args;
  if (!record || !fillRecord(schema, info, record.get(), args)) return -1;
  return NanoEncodeToBuffer(schema.descriptor, record.get(), buffer);
}

// A varint carries 7 bits per byte: 127 takes one byte, 128 and 300 take two, and the largest
// 64-bit value takes ten. Zero still takes one, hence the start at 1.
size_t NanoVarintLength(uint64_t value) {
  size_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

int64_t NanoSchemaEncodedSize(const NanoMessageInfo* info) {
  // Invalid input gives -1, so callers must test the sign before using the result as a size.
  if (info == nullptr || info->fields == nullptr || info->schema == nullptr) return -1;
  return encodedSizeOf(*info->schema, info);
}
