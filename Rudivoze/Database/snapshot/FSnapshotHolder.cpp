/*
 * Starts the root as the empty node, so getNode and updateSnapshot work before any setRootNode.
 */
#include "Rudivoze/Database/snapshot/FSnapshotHolder.h"

FSnapshotHolder::FSnapshotHolder() : rootNode_(FEmptyNode::emptyNode()) {}
