// Fuzzes the property-list reader (binary "bplist00" documents read by our
// own reader, XML through libplist).
//
// Checks: a read answers a value or an error, never both; what was read is
// written in both forms, and a written document reads back, and what it
// reads back to is kept through another write and read (nothing the reader
// accepts is changed by the writer past its first normalisation, such as
// dates kept to the microsecond). Values are compared, not bytes: the
// binary writer may share equal objects or not from one run to the next.
// The work per input is bounded by the reader's own expansion limit.
#include <cstdlib>

#include "fuzz/FuzzTarget.h"
#include "os/foundation/PropertyList.h"

MORVI_FUZZ_TARGET(property_list) {
  using os::PropertyList;
  using os::PropertyListFormat;
  const os::Data bytes(data, data + size);
  os::ErrorPtr error;
  os::Value value = PropertyList::read(bytes, &error);
  if (error) {
    if (!value.isNull()) std::abort();
    return 0;
  }
  for (PropertyListFormat format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
    os::ErrorPtr writeError;
    const os::Data written = PropertyList::write(value, format, &writeError);
    if (writeError) continue;  // a date outside the writable range
    os::ErrorPtr readError;
    const os::Value back = PropertyList::read(written, &readError);
    if (readError) std::abort();
    os::ErrorPtr againError;
    const os::Value again = PropertyList::read(PropertyList::write(back, format), &againError);
    if (againError || again.description() != back.description()) std::abort();
  }
  return 0;
}
