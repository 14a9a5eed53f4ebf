/*
 * Reads and writes the slots of a record by index, and supplies the nanopb callbacks that move
 * strings and repeated values between slots and protobuf bytes. Accessors first look for a usable
 * info, then check the slot's flag word against the kinds they handle, and only then touch its
 * memory, since a slot is an untyped pointer. Setters go through the store and copy functions
 * further down, which own the allocation rules. The repeated decode callbacks have two modes: they
 * count while the array has no element table and fill it once it has one.
 */
#include "platform/nano/NanoRuntime.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/nano/NanoCodec.h"

// ---- Console lines ---------------------------------------------------------------

namespace {

void writeLine(FILE* out, const char* format, va_list args) {
  // One formatted line with a single write, so concurrent lines never mix.
  char stackBuffer[512];
  // vsnprintf uses up the va_list it is given, so the first attempt runs on a copy and `args`
  // stays fresh for a second one.
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(stackBuffer, sizeof stackBuffer, format, copy);
  va_end(copy);
  if (n < 0) return;
  std::string line;
  // vsnprintf answers the full length without the terminator: 511 characters still fit the stack
  // buffer, while 512 were cut short and are formatted again.
  if (static_cast<size_t>(n) < sizeof stackBuffer) {
    line.assign(stackBuffer, static_cast<size_t>(n));
  } else {
    // One extra character gives vsnprintf room for its terminator; the resize after it drops that
    // character again.
    line.resize(static_cast<size_t>(n) + 1);
    vsnprintf(line.data(), line.size(), format, args);
    line.resize(static_cast<size_t>(n));
  }
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  fwrite(line.data(), 1, line.size(), out);
  fflush(out);
}

}  // namespace

void NanoLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLine(stderr, format, args);
  va_end(args);
}

void NanoPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLine(stdout, format, args);
  va_end(args);
}

// ---- Helpers ---------------------------------------------------------------------

namespace {

// The message's info when it is usable, else null.
NanoMessageInfo* usableInfo(const NANOMessageBase* message) {
  NanoMessageInfo* info = message ? message->messageInfo() : nullptr;
  // The later steps rely on all three: `fields` holds the slots, and the schema gives the field
  // count that bounds an index.
  if (info == nullptr || info->fields == nullptr || info->schema == nullptr) return nullptr;
  return info;
}

// A null answer has already been logged, so callers just return their empty result. `operation` is
// the text put into the log line.
NanoMessageInfo* infoOrReport(const NANOMessageBase* message, const char* operation) {
  NanoMessageInfo* info = usableInfo(message);
  if (info == nullptr) {
    NanoLog("ProtocolBuffer message hasn't been initialized. %s can't be performed", operation);
  }
  return info;
}

// Whether slot `index` exists and is of one of `kinds`, single or repeated as
// asked. An index outside the record counts as a slot of no kind.
bool slotIs(const NanoMessageInfo* info, int32_t index, uint32_t kinds, bool repeated) {
  // The bounds test must come before the flag word is read, because the kind table has one entry
  // per field.
  if (index < 0 || static_cast<uint32_t>(index) >= info->schema->fieldCount) return false;
  uint32_t flags = info->fieldTypes[index];
  // `kinds` may combine several bits. A single enum slot has flags 0x42; the mask leaves 0x40,
  // which is part of kInt32Kinds (0x1C0), so the 32-bit accessors take it.
  return (NanoFieldKind(flags) & kinds) != 0 && NanoFieldIsRepeated(flags) == repeated;
}

// Scalar means not repeated here: strings and sub-records are checked through this function too. A
// bad index is reported in the same way as a wrong kind.
bool scalarOrReport(const NanoMessageInfo* info, int32_t index, uint32_t kinds, const char* word) {
  if (slotIs(info, index, kinds, false)) return true;
  NanoLog("<Nano/Failure> Field type isn't a scalar %s. Message: %s, field ID: %d", word,
          info->messageName, index);
  return false;
}

bool repeatedOrReport(const NanoMessageInfo* info, int32_t index) {
  if (slotIs(info, index, kNanoFieldKindMask, true)) return true;
  NanoLog("<Nano/Failure> Field type isn't REPEATED. Message: %s, field ID: %d", info->messageName,
          index);
  return false;
}

// Frees a string record's bytes unless they share its block (a decoded
// string, see NanoMessageInfo.h).
void freeStringData(NanoBytes* record) {
  // Inline bytes lie inside the record's block and are no allocation of their own, so free() must
  // not see them. The record's members keep their old values; every caller overwrites them
  // straight afterwards.
  if (record->reserved != kNanoBytesInlineData) free(record->data);
}

// Reads eight bytes, so it must not be used on a float's cell, which is only four bytes long.
uint64_t cellValue(const void* cell) {
  uint64_t v;
  memcpy(&v, cell, sizeof v);
  return v;
}

bool storeCell(void** slot, const void* value, size_t size) {
  // An existing cell is overwritten in place, so `size` has to match the size the slot's cell was
  // allocated with.
  if (*slot == nullptr) {
    *slot = calloc(1, size);
    if (*slot == nullptr) return false;
  }
  memcpy(*slot, value, size);
  return true;
}

// The bits a platform number object gives for its 64-bit / 32-bit value.
int64_t numberBits64(const os::Value& v) {
  // Unsigned values take their own path so that large ones keep their bits: 18446744073709551615
  // becomes -1 here and turns back into the same number when storeElement casts it to uint64_t.
  if (v.type() == os::Value::Type::Unsigned) return static_cast<int64_t>(v.asUInt64());
  return v.asInt64();
}
uint32_t numberBits32(const os::Value& v) {
  // Keeps the low 32 bits and does no range check: -1 gives 0xFFFFFFFF, and 4294967301 gives 5.
  return static_cast<uint32_t>(numberBits64(v));
}

bool isNumberObject(const os::Value& v) {
  // Booleans count as numbers, so one may be stored in an integer or floating-point element, and a
  // number in a boolean element.
  return v.isBool() || v.isNumber();
}

const char* className(const NanoObject& object) {
  if (object.message) return object.message->messageID();
  return object.value.className();
}

void clearSlot(NANOMessageBase* message, NanoMessageInfo* info, int32_t index) {
  // Goes through the record's own function, which knows how to release each kind of slot. A
  // repeated slot keeps its array record, so pointers to that record stay valid after the call.
  if (NanoDeallocMessageFieldFn fn = message->deallocMessageFieldFn()) fn(info, index);
}

}  // namespace

// ---- Field access ----------------------------------------------------------------

bool NanoHasField(const NANOMessageBase* message, int32_t index) {
  NanoMessageInfo* info = usableInfo(message);
  if (info == nullptr) {
    NanoLog(
        "ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. "
        "Message name %s",
        message ? message->messageID() : "(null)");
    return false;
  }
  // An index outside the record is answered with false and no log line, unlike in the typed
  // accessors.
  if (index < 0 || static_cast<uint32_t>(index) >= info->schema->fieldCount) return false;
  // A repeated slot holds its array record even without elements, so the answer is true for an
  // empty field too; it says nothing about the count.
  if (NanoFieldIsRepeated(info->fieldTypes[index])) return true;
  return info->fields[index] != nullptr;
}

void NanoClearField(NANOMessageBase* message, int32_t index) {
  NanoMessageInfo* info = infoOrReport(message, "ClearField");
  if (info == nullptr) return;
  clearSlot(message, info, index);
}

bool NanoGetBool(const NANOMessageBase* message, int32_t index) {
  NanoMessageInfo* info = infoOrReport(message, "GetBool");
  if (info == nullptr || !scalarOrReport(info, index, kNanoFieldBool, "BOOL")) return false;
  void* cell = info->fields[index];
  // Unset and false look the same to the caller; NanoHasField tells them apart.
  return cell != nullptr && cellValue(cell) != 0;
}

void NanoSetBool(NANOMessageBase* message, int32_t index, bool value) {
  NanoMessageInfo* info = infoOrReport(message, "SetBool");
  if (info == nullptr || !scalarOrReport(info, index, kNanoFieldBool, "BOOL")) return;
  NanoStoreBool(&info->fields[index], value);
}

// Enums and both 32-bit integer kinds share one pair of accessors because each keeps its value in
// the low half of an eight-byte cell.
static constexpr uint32_t kInt32Kinds = kNanoFieldEnum | kNanoFieldInt32 | kNanoFieldUInt32;
static constexpr uint32_t kInt64Kinds = kNanoFieldInt64 | kNanoFieldUInt64;

int32_t NanoGetInt32(const NANOMessageBase* message, int32_t index) {
  NanoMessageInfo* info = infoOrReport(message, "GetInt32");
  if (info == nullptr || !scalarOrReport(info, index, kInt32Kinds, "INT32")) return 0;
  void* cell = info->fields[index];
  // The unsigned cast takes the low 32 bits before the sign is restored: -5 is stored as
  // 0x00000000FFFFFFFB and comes back as -5.
  return cell ? static_cast<int32_t>(static_cast<uint32_t>(cellValue(cell))) : 0;
}

void NanoSetInt32(NANOMessageBase* message, int32_t index, int32_t value) {
  NanoMessageInfo* info = infoOrReport(message, "SetInt32");
  if (info == nullptr || !scalarOrReport(info, index, kInt32Kinds, "INT32")) return;
  NanoStoreUInt32(&info->fields[index], static_cast<uint32_t>(value));
}

int64_t NanoGetInt64(const NANOMessageBase* message, int32_t index) {
  NanoMessageInfo* info = infoOrReport(message, "GetInt64");
  if (info == nullptr || !scalarOrReport(info, index, kInt64Kinds, "INT64")) return 0;
  void* cell = info->fields[index];
  // Unsigned fields are read through the same function, so a value above the int64_t maximum comes
  // back negative with its bits unchanged.
  return cell ? static_cast<int64_t>(cellValue(cell)) : 0;
}

void NanoSetInt64(NANOMessageBase* message, int32_t index, int64_t value) {
  NanoMessageInfo* info = infoOrReport(message, "SetInt64");
  if (info == nullptr || !scalarOrReport(info, index, kInt64Kinds, "INT64")) return;
  NanoStoreUInt64(&info->fields[index], static_cast<uint64_t>(value));
}

double NanoGetDouble(const NANOMessageBase* message, int32_t index) {
  NanoMessageInfo* info = infoOrReport(message, "GetDouble");
  // Float slots are refused, as the eight-byte copy below would read past their four-byte cell.
  if (info == nullptr || !scalarOrReport(info, index, kNanoFieldDouble, "DOUBLE")) return 0.0;
  void* cell = info->fields[index];
  if (cell == nullptr) return 0.0;
  double d;
  memcpy(&d, cell, sizeof d);
  return d;
}

void NanoSetDouble(NANOMessageBase* message, int32_t index, double value) {
  NanoMessageInfo* info = infoOrReport(message, "SetDouble");
  if (info == nullptr || !scalarOrReport(info, index, kNanoFieldDouble, "DOUBLE")) return;
  NanoStoreDouble(&info->fields[index], value);
}

std::optional<std::string> NanoGetString(const NANOMessageBase* message, int32_t index) {
  NanoMessageInfo* info = infoOrReport(message, "GetString");
  if (info == nullptr || !scalarOrReport(info, index, kNanoFieldString, "STRING")) {
    return std::nullopt;
  }
  auto* record = static_cast<NanoBytes*>(info->fields[index]);
  // A stored empty string has a data pointer, so it comes back as "" and not as nullopt, which
  // stands for an unset field.
  if (record == nullptr || record->data == nullptr) return std::nullopt;
  // The length decides where the string ends, so zero bytes inside the value survive.
  return std::string(reinterpret_cast<const char*>(record->data), record->length);
}

static void setBytesSlot(NANOMessageBase* message, NanoMessageInfo* info, int32_t index,
                         const uint8_t* bytes, size_t length) {
  void** slot = &info->fields[index];
  // The new record is zeroed, so the NanoFreeString call below finds a null data pointer and has
  // nothing to release.
  if (*slot == nullptr) {
    *slot = calloc(1, sizeof(NanoBytes));
    if (*slot == nullptr) return;
  }
  auto* record = static_cast<NanoBytes*>(*slot);
  NanoFreeString(record);
  // If this copy fails, the record remains with null data, which NanoGetString reports as no
  // value.
  NanoCopyData(record, std::span<const uint8_t>(bytes, length));
}

void NanoSetString(NANOMessageBase* message, int32_t index, std::optional<std::string_view> value) {
  NanoMessageInfo* info = infoOrReport(message, "SetString");
  if (info == nullptr || !scalarOrReport(info, index, kNanoFieldString, "STRING")) return;
  // No value unsets the field, whereas an empty string is stored and makes NanoHasField answer
  // true.
  if (!value) {
    clearSlot(message, info, index);
    return;
  }
  setBytesSlot(message, info, index, reinterpret_cast<const uint8_t*>(value->data()),
               value->size());
}

void NanoSetBytes(NANOMessageBase* message, int32_t index,
                  std::optional<std::span<const uint8_t>> value) {
  // String slots are accepted as well because both kinds hold a NanoBytes record. The bytes are
  // stored as given, with no check that they form valid text.
  NanoMessageInfo* info = infoOrReport(message, "SetBytes");
  // A bytes record may only go where the record layout expects one.
  if (info == nullptr ||
      !scalarOrReport(info, index, kNanoFieldBytes | kNanoFieldString, "STRING")) {
    return;
  }
  if (!value) {
    clearSlot(message, info, index);
    return;
  }
  setBytesSlot(message, info, index, value->data(), value->size());
}

std::shared_ptr<NANOMessageBase> NanoGetMessage(const NANOMessageBase* message, int32_t index,
                                                const NanoMessageFactory& elementClass) {
  NanoMessageInfo* info = infoOrReport(message, "GetMessage");
  if (info == nullptr || !scalarOrReport(info, index, kNanoFieldMessage, "MESSAGE")) {
    return nullptr;
  }
  auto* sub = static_cast<const NanoMessageInfo*>(info->fields[index]);
  if (sub == nullptr) return nullptr;
  // Tested after the unset case, so a missing factory is reported only when there is a sub-record
  // to build an object from.
  if (!elementClass) {
    NanoPrint("<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: %s",
              "(nil)");
    return nullptr;
  }
  // The factory receives a pointer to the info still owned by this message. One built on
  // NanoMessageWithInfo makes a deep copy, so later changes to the returned object do not reach
  // the parent.
  return elementClass(sub);
}

// Whether `value` carries a usable record of the schema expected in `index`.
static bool recordFitsSlot(const NanoMessageInfo* owner, int32_t index,
                           const NANOMessageBase* value) {
  // Schemas are compared by address, which works because each is one static object. A null value
  // has no usable info and never fits. The caller must have checked `index` already.
  const NanoMessageInfo* valueInfo = usableInfo(value);
  return valueInfo != nullptr && owner->schema->subSchemas != nullptr &&
         owner->schema->subSchemas[index] == valueInfo->schema;
}

void NanoSetMessage(NANOMessageBase* message, int32_t index, const NANOMessageBase* value) {
  NanoMessageInfo* info = infoOrReport(message, "SetMessage");
  if (info == nullptr || !scalarOrReport(info, index, kNanoFieldMessage, "MESSAGE")) return;
  if (value == nullptr) {
    clearSlot(message, info, index);
    return;
  }
  // An uninitialised or mismatched value is refused before the slot is cleared, so the old
  // sub-record stays in place.
  if (usableInfo(value) == nullptr) {
    NanoLog("ProtocolBuffer message hasn't been initialized. %s can't be performed", "SetMessage");
    return;
  }
  if (!recordFitsSlot(info, index, value)) {
    const NanoSchema* expected =
        info->schema->subSchemas ? info->schema->subSchemas[index] : nullptr;
    NanoLog("<ERROR> Invalid object type. Message fields expect %s. Type: %s",
            expected ? expected->name : "NANOMessageBase", value->messageID());
    return;
  }
  // From here on the old sub-record is gone; if an allocation or copy below fails, the field is
  // left unset.
  clearSlot(message, info, index);
  NanoMessageInfo* copy = static_cast<NanoMessageInfo*>(calloc(1, sizeof(NanoMessageInfo)));
  if (copy == nullptr) return;
  // The first call makes the zeroed block a proper empty info, because the copy function frees
  // whatever *destination holds. It then puts a new block there, so `copy` no longer points at the
  // one allocated above.
  if (!value->initMessageInfoFn()(copy) ||
      !value->copyMessageInfoFn()(&copy, value->messageInfo())) {
    NanoSchemaFreeMessageInfo(copy);
    return;
  }
  // The slot takes ownership of the copy; the caller's object keeps its own info.
  info->fields[index] = copy;
}

std::optional<std::vector<NanoObject>> NanoGetRepeated(const NANOMessageBase* message,
                                                       int32_t index,
                                                       const NanoMessageFactory& elementClass) {
  NanoMessageInfo* info = infoOrReport(message, "GetArray");
  // nullopt means that the field could not be read, while a readable field without elements gives
  // an empty vector.
  if (info == nullptr || !repeatedOrReport(info, index)) return std::nullopt;
  auto* record = static_cast<const NanoArray*>(info->fields[index]);
  if (record == nullptr) {
    NanoPrint("<ERROR> Repeated field should have been allocated");
    return std::nullopt;
  }
  std::vector<NanoObject> result;
  if (record->elements == nullptr) return result;
  uint32_t flags = info->fieldTypes[index];
  result.reserve(record->count);
  for (uint32_t i = 0; i < record->count; ++i) {
    void* element = record->elements[i];
    if (element == nullptr) {
      NanoPrint("<ERROR> Unable to convert NULL data to an ObjC object");
      // Skipped elements leave no gap, so the result can be shorter than `count` and its positions
      // can differ from those in the record.
      continue;
    }
    switch (NanoFieldKind(flags)) {
      case kNanoFieldBool:
        result.emplace_back(os::Value(cellValue(element) != 0));
        break;
      case kNanoFieldInt32:
      case kNanoFieldEnum:
        // Only the low 32 bits count, because cells differ by origin: -1 from a ten-byte varint
        // fills all 64 bits, while NanoStoreUInt32 leaves the upper half zero. Both read as -1.
        result.emplace_back(os::Value(
            static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(cellValue(element))))));
        break;
      case kNanoFieldUInt32:
        result.emplace_back(
            os::Value(static_cast<unsigned>(static_cast<uint32_t>(cellValue(element)))));
        break;
      case kNanoFieldInt64:
        result.emplace_back(os::Value(static_cast<long long>(cellValue(element))));
        break;
      case kNanoFieldUInt64:
        result.emplace_back(os::Value(static_cast<unsigned long long>(cellValue(element))));
        break;
      case kNanoFieldFloat: {
        float f;
        // Copied directly, as cellValue would read four bytes too many from a float cell.
        memcpy(&f, element, sizeof f);
        result.emplace_back(os::Value(f));
        break;
      }
      case kNanoFieldDouble: {
        double d;
        memcpy(&d, element, sizeof d);
        result.emplace_back(os::Value(d));
        break;
      }
      case kNanoFieldString: {
        auto* bytes = static_cast<const NanoBytes*>(element);
        result.emplace_back(os::Value(
            bytes->data ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->length)
                        : std::string()));
        break;
      }
      case kNanoFieldBytes: {
        auto* bytes = static_cast<const NanoBytes*>(element);
        result.emplace_back(os::Value(
            bytes->data ? os::Data(bytes->data, bytes->data + bytes->length) : os::Data()));
        break;
      }
      case kNanoFieldMessage: {
        if (!elementClass) {
          NanoPrint(
              "<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: %s",
              "(nil)");
          continue;
        }
        auto object = elementClass(static_cast<const NanoMessageInfo*>(element));
        // The factory may answer null for a record it does not accept; that element is left out.
        if (object) result.emplace_back(std::move(object));
        break;
      }
      default:
        NanoPrint("<ERROR> Unable to convert byte data to an ObjC object. Unknown type. %d",
                  static_cast<int>(flags));
        break;
    }
  }
  return result;
}

namespace {

// Stores one element into `slot` by the field's kind; false (after printing
// the reason) when the element does not fit.
bool storeElement(const NanoMessageInfo* info, int32_t index, const NanoObject& element,
                  void** slot) {
  uint32_t flags = info->fieldTypes[index];
  auto expectNumber = [&](const char* word) {
    // Runs before the conversion in each case below, and && stops there on a mismatch, so nothing
    // is allocated for an element of the wrong type.
    if (!element.message && isNumberObject(element.value)) return true;
    NanoLog("<ERROR> Invalid object type. %s fields expect NSNumber. Type: %s", word,
            className(element));
    return false;
  };
  switch (NanoFieldKind(flags)) {
    case kNanoFieldBool:
      return expectNumber("Boolean") && NanoStoreBool(slot, element.value.asBool());
    case kNanoFieldInt32:
    case kNanoFieldUInt32:
      // Both signs share one path, since the cell stores bits and the field's kind decides on
      // reading how they are understood.
      return expectNumber("Int32") && NanoStoreUInt32(slot, numberBits32(element.value));
    case kNanoFieldEnum:
      return expectNumber("Enum") && NanoStoreUInt32(slot, numberBits32(element.value));
    case kNanoFieldInt64:
    case kNanoFieldUInt64:
      return expectNumber("Int64") &&
             NanoStoreUInt64(slot, static_cast<uint64_t>(numberBits64(element.value)));
    case kNanoFieldFloat:
      return expectNumber("Float") &&
             NanoStoreFloat(slot, static_cast<float>(element.value.asDouble()));
    case kNanoFieldDouble:
      return expectNumber("Double") && NanoStoreDouble(slot, element.value.asDouble());
    case kNanoFieldString:
    case kNanoFieldBytes: {
      bool isString = NanoFieldKind(flags) == kNanoFieldString;
      // An element that carries a record object is never taken as text or bytes, whatever its
      // value member holds.
      const std::string* s = element.message ? nullptr : element.value.getString();
      const os::Data* d = element.message ? nullptr : element.value.getData();
      if (isString ? s == nullptr : d == nullptr) {
        NanoLog("<ERROR> Invalid object type. %s Type: %s",
                isString ? "String fields expect NSString." : "Bytes fields expect NSData.",
                className(element));
        return false;
      }
      auto* record = static_cast<NanoBytes*>(calloc(1, sizeof(NanoBytes)));
      // The record is put into the slot before its bytes are copied, so that after a failed copy
      // the caller's clearSlot still finds it.
      if (record == nullptr) return false;
      *slot = record;
      return isString ? NanoCopyString(record, std::string_view(*s))
                      : NanoCopyData(record, std::span<const uint8_t>(*d));
    }
    case kNanoFieldMessage: {
      // Also refuses an element without a record object, which is what allows element.message to
      // be dereferenced below.
      if (!recordFitsSlot(info, index, element.message.get())) {
        NanoLog("<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: %s",
                className(element));
        return false;
      }
      NanoMessageInfo* copy = nullptr;
      bool ok = element.message->copyMessageInfoFn()(&copy, element.message->messageInfo());
      *slot = copy;
      // The slot already holds whatever the copy function produced, so on failure the caller's
      // clean-up covers that as well.
      return ok;
    }
    default:
      NanoLog("<ERROR> Unable to convert ObjC object to byte data. Unknown type. %d",
              static_cast<int>(flags));
      return false;
  }
}

}  // namespace

void NanoSetRepeated(NANOMessageBase* message, int32_t index,
                     const std::vector<NanoObject>* array) {
  NanoMessageInfo* info = infoOrReport(message, "SetArray");
  if (info == nullptr || !repeatedOrReport(info, index)) return;
  auto* record = static_cast<NanoArray*>(info->fields[index]);
  if (record == nullptr) {
    NanoPrint("<ERROR> Repeated field should have been allocated");
    return;
  }
  // Empties the field but keeps `record` itself. A null or empty array therefore ends as a cleared
  // field, and the old elements are gone even if the new ones are refused later.
  clearSlot(message, info, index);
  if (array == nullptr || array->empty()) return;
  if (array->size() > std::numeric_limits<uint32_t>::max()) return;
  // Zeroed entries matter twice: the store functions allocate a cell only where they find null,
  // and clearing a half-filled array meets null instead of stray pointers.
  record->elements = static_cast<void**>(calloc(array->size(), sizeof(void*)));
  if (record->elements == nullptr) {
    NanoPrint("<ERROR> Unable to set NULL data to an ObjC object");
    return;
  }
  // Set before filling so that the record describes the whole table if an element fails. With five
  // elements and a failure at the third, the last two entries are still null.
  record->count = static_cast<uint32_t>(array->size());
  for (size_t i = 0; i < array->size(); ++i) {
    if (!storeElement(info, index, (*array)[i], &record->elements[i])) {
      // All or nothing: a field is never left partly filled.
      clearSlot(message, info, index);
      return;
    }
  }
}

// ---- Slot values -----------------------------------------------------------------

bool NanoStoreBool(void** slot, bool value) {
  if (slot == nullptr) {
    NanoPrint("<ERROR> Unable to set bool. Destination pointer is NULL");
    return false;
  }
  // Normalised to 0 or 1 in a full eight-byte cell, which is the size cellValue reads.
  uint64_t cell = value ? 1 : 0;
  return storeCell(slot, &cell, sizeof cell);
}

bool NanoStoreUInt32(void** slot, uint32_t value) {
  if (slot == nullptr) {
    NanoPrint("<ERROR> Unable to set uint32. Destination pointer is NULL");
    return false;
  }
  // Widened without sign, so the upper half of the cell is zero.
  uint64_t cell = value;
  return storeCell(slot, &cell, sizeof cell);
}

bool NanoStoreUInt64(void** slot, uint64_t value) {
  if (slot == nullptr) {
    NanoPrint("<ERROR> Unable to set uint64. Destination pointer is NULL");
    return false;
  }
  return storeCell(slot, &value, sizeof value);
}

bool NanoStoreFloat(void** slot, float value) {
  if (slot == nullptr) {
    NanoPrint("<ERROR> Unable to set float. Destination pointer is NULL");
    return false;
  }
  return storeCell(slot, &value, sizeof value);
}

bool NanoStoreDouble(void** slot, double value) {
  if (slot == nullptr) {
    NanoPrint("<ERROR> Unable to set double. Destination pointer is NULL");
    return false;
  }
  return storeCell(slot, &value, sizeof value);
}

bool NanoStoreString(void** slot, const uint8_t* bytes, size_t length) {
  if (slot == nullptr) {
    NanoPrint("<ERROR> Unable to set string. Destination array is NULL");
    return false;
  }
  // The length member has 32 bits. A null pointer is accepted only together with length 0.
  if (length > std::numeric_limits<uint32_t>::max() || (bytes == nullptr && length > 0)) {
    return false;
  }
  // The new block is complete before the old bytes are released, so running out of memory keeps
  // the old value.
  auto* data = static_cast<uint8_t*>(malloc(length + 1));
  if (data == nullptr) return false;
  if (length > 0) memcpy(data, bytes, length);
  data[length] = 0;
  if (*slot == nullptr) {
    *slot = calloc(1, sizeof(NanoBytes));
    if (*slot == nullptr) {
      free(data);
      return false;
    }
  }
  auto* record = static_cast<NanoBytes*>(*slot);
  freeStringData(record);
  // Must be reset: with the inline mark of a decoded string still set, this separate block would
  // never be freed.
  record->reserved = 0;
  record->length = static_cast<uint32_t>(length);
  record->data = data;
  return true;
}

bool NanoStoreStringAlias(void** slot, const uint8_t* bytes, size_t length) {
  // Copies the bytes like NanoStoreString; the caller's pointer is not kept.
  return NanoStoreString(slot, bytes, length);
}

bool NanoFreeString(NanoBytes* record) {
  if (record == nullptr) {
    NanoPrint("<ERROR> Unable to dealloc string field. String struct is NULL");
    return false;
  }
  // Releases the bytes but not the record, which stays in its slot. Calling it again does no harm,
  // as data is null by then.
  freeStringData(record);
  record->data = nullptr;
  record->length = 0;
  record->reserved = 0;
  return true;
}

bool NanoFreeArray(NanoArray* record) {
  if (record == nullptr) {
    NanoPrint("<ERROR> Unable to initialize the array. Array pointer is NULL");
    return false;
  }
  // Frees the table of pointers only; the elements must have been released before. With `elements`
  // null and both counters at zero, the record is also back in the counting mode of the decode
  // callbacks.
  free(record->elements);
  record->elements = nullptr;
  record->count = 0;
  record->fillPosition = 0;
  return true;
}

bool NanoCopyData(NanoBytes* record, std::optional<std::span<const uint8_t>> value) {
  // No value counts as success and leaves the record's present content untouched.
  if (!value) return true;
  if (record == nullptr || value->size() > std::numeric_limits<uint32_t>::max()) return false;
  // Never a null data pointer, even for an empty value: the encoder takes a
  // record without data for a value that failed to copy.
  auto* data = static_cast<uint8_t*>(malloc(value->empty() ? 1 : value->size()));
  if (data == nullptr) return false;
  if (!value->empty()) memcpy(data, value->data(), value->size());
  // Released only after the new bytes are in place. Unlike NanoStoreString, this function adds no
  // closing zero byte, so readers must go by the length.
  freeStringData(record);
  record->reserved = 0;
  record->length = static_cast<uint32_t>(value->size());
  record->data = data;
  return true;
}

bool NanoCopyString(NanoBytes* record, std::optional<std::string_view> value) {
  if (!value) return true;
  return NanoCopyData(record, std::span<const uint8_t>(
                                  reinterpret_cast<const uint8_t*>(value->data()), value->size()));
}

// ---- nanopb callbacks ------------------------------------------------------------

namespace {

bool decodeStringInto(pb_istream_t* stream, void** slot) {
  if (NanoDecodeScope* scope = NanoCurrentDecodeScope()) {
    // For a length-delimited field nanopb passes a substream over the original buffer, so its
    // position lies within the scope. Other wire types are first copied to a small local buffer,
    // whose address falls outside. The test must precede any read, and `end` itself is allowed
    // because an empty string may be the last thing in the bytes.
    auto* at = static_cast<const uint8_t*>(stream->state);
    if (at < scope->begin || at > scope->end) {
      scope->wrongWireType = true;
      return false;
    }
  }
  auto* record = static_cast<NanoBytes*>(*slot);
  if (record != nullptr) {
    if (record->data != nullptr) {
      // The first occurrence stays; the filling pass meets strings again here.
      return pb_read(stream, nullptr, stream->bytes_left);
    }
    NanoPrint("<ERROR> String decoder failed: string data is NULL");
    return false;
  }
  // nanopb limits the substream to this one field, so what is left is exactly the string's length.
  size_t length = stream->bytes_left;
  // Checked before the allocation, so a huge length prefix costs no memory.
  if (length > kNanoMaxDecodedStringLength) {
    NanoPrint("Unable to process proto stream. Buffer is too big. %zu > %d", length,
              static_cast<int>(kNanoMaxDecodedStringLength));
    return false;
  }
  // The bytes follow the record in its own block: one allocation per string.
  record = static_cast<NanoBytes*>(malloc(sizeof(NanoBytes) + length + 1));
  if (record == nullptr) return false;
  // The bytes start right behind the record. Where NanoBytes takes 16 bytes, a five-byte string
  // needs one block of 16 + 5 + 1 = 22.
  auto* data = reinterpret_cast<uint8_t*>(record + 1);
  // The slot is assigned only after a complete read, so a failure here leaves it null.
  if (!pb_read(stream, data, length)) {
    free(record);
    return false;
  }
  data[length] = 0;
  record->reserved = kNanoBytesInlineData;
  record->length = static_cast<uint32_t>(length);
  record->data = data;
  *slot = record;
  return true;
}

}  // namespace

// Returns a reference so that a decoder can set the pointer and put the former one back. Each
// thread has its own, so decodes on different threads do not disturb one another; while it is
// null, decodeStringInto skips its position check.
NanoDecodeScope*& NanoCurrentDecodeScope() {
  thread_local NanoDecodeScope* scope = nullptr;
  return scope;
}

bool NanoDecodeRepeatedVarint(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  auto* record = arg ? static_cast<NanoArray*>(*arg) : nullptr;
  if (record == nullptr) return false;
  uint64_t value;
  // One value is read per call. For a packed field nanopb repeats the call until the substream is
  // used up, so three packed values lead to three calls.
  if (!pb_decode_varint(stream, &value)) return false;
  // Without a table this call only counts. Before the filling pass someone has to allocate
  // `elements` with `count` entries.
  if (record->elements == nullptr) {
    if (record->count == std::numeric_limits<uint32_t>::max()) return false;
    ++record->count;
    return true;
  }
  // Guards the table: more values than were counted fail the decode instead of writing past its
  // end.
  if (record->fillPosition >= record->count) return false;
  void* cell = nullptr;
  // The cell starts null, so storeCell allocates a new one. It keeps all 64 bits of the varint;
  // narrowing to the field's kind is left to the reader.
  if (!storeCell(&cell, &value, sizeof value)) return false;
  record->elements[record->fillPosition++] = cell;
  return true;
}

bool NanoDecodeString(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  if (arg == nullptr || *arg == nullptr) return false;
  // For a single field *arg is the address of the slot, because the string record is created here.
  // The repeated callbacks get the array record itself.
  return decodeStringInto(stream, static_cast<void**>(*arg));
}

bool NanoDecodeBytes(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  // Bytes follow the string rules throughout, including the first occurrence staying, the size
  // limit and the uncounted zero byte.
  return NanoDecodeString(stream, field, arg);
}

bool NanoDecodeRepeatedString(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  auto* record = arg ? static_cast<NanoArray*>(*arg) : nullptr;
  if (record == nullptr) return false;
  if (record->elements == nullptr) {
    // Reading into a null buffer skips the content; even while counting, the field has to be
    // consumed.
    if (!pb_read(stream, nullptr, stream->bytes_left)) return false;
    if (record->count == std::numeric_limits<uint32_t>::max()) return false;
    ++record->count;
    return true;
  }
  if (record->fillPosition >= record->count) return false;
  return decodeStringInto(stream, &record->elements[record->fillPosition++]);
}

bool NanoDecodeRepeatedBytes(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  return NanoDecodeRepeatedString(stream, field, arg);
}

bool NanoEncodeRepeatedVarint(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  auto* record = arg ? static_cast<const NanoArray*>(*arg) : nullptr;
  // A missing array record is an error, while an existing one without elements succeeds and writes
  // nothing.
  if (record == nullptr) return false;
  if (record->count == 0) return true;
  if (record->elements == nullptr) return false;
  for (uint32_t i = 0; i < record->count; ++i) {
    const void* cell = record->elements[i];
    // A null element fails the whole encode, whereas NanoGetRepeated merely skips it.
    if (cell == nullptr) return false;
    // Each element gets its own tag. Values 1 and 300 in a varint field numbered 3 become 18 01 18
    // AC 02 in hexadecimal.
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_varint(stream, cellValue(cell))) {
      return false;
    }
  }
  return true;
}

static bool encodeStringRecord(pb_ostream_t* stream, const pb_field_t* field,
                               const NanoBytes* record) {
  // Null data marks a value that was never stored properly. An empty value does have a data
  // pointer and is written as a tag followed by length 0.
  if (record == nullptr || record->data == nullptr) return false;
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, record->data, record->length);
}

bool NanoEncodeString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  // In encoding *arg is the string record itself, not the address of its slot as in
  // NanoDecodeString; the two must not be mixed up.
  return encodeStringRecord(stream, field, arg ? static_cast<const NanoBytes*>(*arg) : nullptr);
}

bool NanoEncodeBytes(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  return NanoEncodeString(stream, field, arg);
}

bool NanoEncodeRepeatedString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  auto* record = arg ? static_cast<const NanoArray*>(*arg) : nullptr;
  if (record == nullptr) return false;
  if (record->count == 0) return true;
  if (record->elements == nullptr) return false;
  for (uint32_t i = 0; i < record->count; ++i) {
    if (!encodeStringRecord(stream, field, static_cast<const NanoBytes*>(record->elements[i]))) {
      return false;
    }
  }
  return true;
}

bool NanoEncodeRepeatedBytes(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  return NanoEncodeRepeatedString(stream, field, arg);
}

int32_t NanoEncodeToBuffer(const pb_msgdesc_t* fields, const void* source, uint8_t** buffer) {
  if (buffer == nullptr) return -1;
  *buffer = nullptr;
  if (fields == nullptr || source == nullptr) return -1;
  // The first run has no output and just counts bytes, which allows a single allocation of the
  // exact size.
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, fields, source)) return -1;
  size_t length = sizing.bytes_written;
  // The length is returned as an int32_t with -1 for failure, so anything longer cannot be
  // reported.
  if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return -1;
  // One byte at least, so an empty encoding still hands out a buffer.
  auto* bytes = static_cast<uint8_t*>(calloc(length == 0 ? 1 : length, 1));
  if (bytes == nullptr) return -1;
  // The stream is limited to the measured length, so a second run that produced more would fail
  // rather than overrun the buffer.
  pb_ostream_t out = pb_ostream_from_buffer(bytes, length);
  if (!pb_encode(&out, fields, source)) {
    free(bytes);
    return -1;
  }
  *buffer = bytes;
  // The caller now owns the buffer and releases it with free(). On every failure above, *buffer
  // stays null.
  return static_cast<int32_t>(out.bytes_written);
}
