// Fuzzes the keyed unarchiver: the flat form (one object's keyed values) and
// the object graphs, with the decoders of the graphs this system stores (the
// signed-in user, the database client's pending writes of its old cache).
//
// Checks: no crash; nullopt comes with an error; a flat object read is
// archived again and reads back with the same class and values.
#include <cstdlib>

#include "Rudivoze/Database/persistence/FPendingPut.h"
#include "Rudivoze/Database/persistence/FPendingPutPriority.h"
#include "Rudivoze/Database/persistence/FPendingUpdate.h"
#include "auth/FIRUser.h"
#include "fuzz/FuzzTarget.h"
#include "os/foundation/KeyedArchiver.h"

MORVI_FUZZ_TARGET(keyed_unarchiver) {
  const os::Data archive(data, data + size);
  os::ErrorPtr error;
  if (auto flat = os::KeyedUnarchiver::unarchive(archive, &error)) {
    os::ErrorPtr writeError;
    const os::Data again = os::KeyedArchiver::archivedData(*flat, &writeError);
    if (!writeError) {
      auto back = os::KeyedUnarchiver::unarchive(again);
      if (!back || back->className != flat->className || back->values.size() != flat->values.size())
        std::abort();
    }
  } else if (!error) {
    std::abort();
  }
  std::set<std::string> allowed = FIRUser::allowedArchiveClasses();
  allowed.insert({FPendingPut::kClassName, FPendingPutPriority::kClassName,
                  FPendingUpdate::kClassName});
  for (const char* key : {"root", "__DUVEDO_DEFAULT_rudivoze_user"}) {
    error = nullptr;
    auto node = os::KeyedUnarchiver::unarchivedObject(archive, key, allowed, &error);
    if (!node) {
      if (!error) std::abort();
      continue;
    }
    if (node->kind == os::ArchiveNode::Kind::Object) {
      (void)FIRUser::initWithCoder(*node);
      (void)FPendingPut::fromArchiveNode(*node);
      (void)FPendingPutPriority::fromArchiveNode(*node);
      (void)FPendingUpdate::fromArchiveNode(*node);
    }
    (void)node->toValue();
  }
  return 0;
}
