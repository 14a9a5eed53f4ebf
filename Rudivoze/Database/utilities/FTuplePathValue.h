// FTuplePathValue: a path with the value found there, as the immutable
// tree's searches answer it. A plain record.
#pragma once

#include <utility>

#include "Rudivoze/Database/utilities/FPath.h"

template <class T>
struct FTuplePathValue {
  FTuplePathValue(FPathPtr path, T value) : path(std::move(path)), value(std::move(value)) {}
  FPathPtr path;
  T value;
};
