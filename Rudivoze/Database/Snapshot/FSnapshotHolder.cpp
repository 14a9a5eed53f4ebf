/*
 * Starts a holder with the empty node as root, never null.
 */
#include "Rudivoze/Database/Snapshot/FSnapshotHolder.h"

FSnapshotHolder::FSnapshotHolder() : rootNode_(FEmptyNode::emptyNode()) {}
