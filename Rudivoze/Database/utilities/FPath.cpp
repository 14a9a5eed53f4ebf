/*
 * Implements a slash-separated location as a shared, immutable vector of pieces plus the index
 * where this path starts. Dropping leading pieces just moves the index, so popFront() and
 * relativePathFrom() share the vector, while parent() and the child functions build a new one. The
 * path always ends where its vector ends, and code that reads pieces_ directly has to start at
 * pieceNum_.
 */
#include "Rudivoze/Database/utilities/FPath.h"

#include <algorithm>

#include "Rudivoze/Database/utilities/FUtilities.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Error.h"

namespace {

// Empty pieces are skipped, so "/a//b/" gives "a" and "b", and "" or "/" gives none.
void appendSplit(std::string_view string, FPath::Pieces& out) {
  size_t start = 0;
  while (start <= string.size()) {
    size_t slash = string.find('/', start);
    if (slash == std::string_view::npos) slash = string.size();
    if (slash > start) out.emplace_back(string.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

FPath::FPath(std::string_view string) {
  auto pieces = std::make_shared<Pieces>();
  appendSplit(string, *pieces);
  pieces_ = std::move(pieces);
}

// The clamp reads the member pieces_, as the parameter has been moved from, so pieces_ must be
// initialised before pieceNum_. An index past the end gives an empty path.
FPath::FPath(PiecesPtr pieces, size_t pieceNum)
    : pieces_(pieces ? std::move(pieces) : std::make_shared<const Pieces>()),
      pieceNum_(std::min(pieceNum, pieces_->size())) {}

FPathPtr FPath::pathWithString(std::string_view string) {
  return std::make_shared<const FPath>(string);
}

FPathPtr FPath::withPieces(Pieces pieces) {
  return std::make_shared<const FPath>(std::make_shared<const Pieces>(std::move(pieces)), 0);
}

const FPathPtr& FPath::empty() {
  // Never destroyed: work still running at exit may use it.
  static const FPathPtr* instance = new FPathPtr(std::make_shared<const FPath>(std::string_view{}));
  return *instance;
}

// Strips `outer` from the front of `inner`: "/a" and "/a/b/c" give "/b/c", and equal paths give an
// empty one. An empty `outer` answers `inner` itself.
FPathPtr FPath::relativePathFrom(const FPathPtr& outer, const FPathPtr& inner) {
  // Walk both in step without allocating; only the answer is a new object.
  size_t o = 0, i = 0;
  const size_t outerLength = outer->length(), innerLength = inner->length();
  while (true) {
    if (o == outerLength) {
      if (i == 0) return inner;
      return std::make_shared<const FPath>(inner->pieces_, inner->pieceNum_ + i);
    }
    if (i == innerLength || outer->pieceAt(o) != inner->pieceAt(i)) {
      // The message shows the parts left from the first mismatch on, not the full paths: for outer
      // "/a/b" and inner "/a/c" it names "/c" and "/b".
      FPath innerRest(inner->pieces_, inner->pieceNum_ + i);
      FPath outerRest(outer->pieces_, outer->pieceNum_ + o);
      os::raise("RudivozeDatabaseInternalError", "innerPath (%s) is not within outerPath (%s)",
                innerRest.toString().c_str(), outerRest.toString().c_str());
    }
    ++o;
    ++i;
  }
}

const std::string* FPath::getFront() const {
  return isEmpty() ? nullptr : &(*pieces_)[pieceNum_];
}

// An empty path stays empty, as its index does not move.
FPathPtr FPath::popFront() const {
  size_t next = isEmpty() ? pieceNum_ : pieceNum_ + 1;
  return std::make_shared<const FPath>(pieces_, next);
}

const std::string* FPath::getBack() const {
  return isEmpty() ? nullptr : &pieces_->back();
}

std::string FPath::toStringWithTrailingSlash(bool trailingSlash) const {
  if (isEmpty()) return "/";
  std::string out;
  for (size_t i = pieceNum_; i < pieces_->size(); ++i) {
    out += '/';
    out += (*pieces_)[i];
  }
  if (trailingSlash) out += '/';
  return out;
}

std::string FPath::wireFormat() const {
  if (isEmpty()) return "/";
  std::string out;
  for (size_t i = pieceNum_; i < pieces_->size(); ++i) {
    if (i > pieceNum_) out += '/';
    out += (*pieces_)[i];
  }
  return out;
}

// The root has no parent (nullptr), but the parent of "/a" is the empty path. Losing the last
// piece needs a copy, since there is no end index.
FPathPtr FPath::parent() const {
  if (isEmpty()) return nullptr;
  Pieces pieces(pieces_->begin() + static_cast<std::ptrdiff_t>(pieceNum_), pieces_->end() - 1);
  return withPieces(std::move(pieces));
}

FPathPtr FPath::child(const FPath& other) const {
  Pieces pieces;
  pieces.reserve(length() + other.length());
  pieces.insert(pieces.end(), pieces_->begin() + static_cast<std::ptrdiff_t>(pieceNum_),
                pieces_->end());
  pieces.insert(pieces.end(), other.pieces_->begin() + static_cast<std::ptrdiff_t>(other.pieceNum_),
                other.pieces_->end());
  return withPieces(std::move(pieces));
}

// `string` may hold several pieces: "b/c" goes two levels down, "" none.
FPathPtr FPath::childFromString(std::string_view string) const {
  Pieces pieces(pieces_->begin() + static_cast<std::ptrdiff_t>(pieceNum_), pieces_->end());
  appendSplit(string, pieces);
  return withPieces(std::move(pieces));
}

// A prefix test by whole pieces: "/a" contains "/a" and "/a/b", but not "/ab".
bool FPath::contains(const FPath& other) const {
  if (length() > other.length()) return false;
  for (size_t i = 0, n = length(); i < n; ++i) {
    if (pieceAt(i) != other.pieceAt(i)) return false;
  }
  return true;
}

void FPath::enumerateComponentsUsingBlock(
    const std::function<void(const std::string& piece, bool* stop)>& block) const {
  bool stop = false;
  for (size_t i = pieceNum_; i < pieces_->size(); ++i) {
    // The piece for which the block sets `stop` has already been delivered.
    block((*pieces_)[i], &stop);
    if (stop) break;
  }
}

int FPath::compare(const FPath& other) const {
  const size_t a = length(), b = other.length();
  for (size_t i = 0; i < a && i < b; ++i) {
    int c = FUtilities::compareKey(pieceAt(i), other.pieceAt(i));
    if (c != 0) return c;
  }
  // When the shared pieces tie, the shorter path sorts first: "/a" before "/a/b".
  if (a == b) return 0;
  return a < b ? -1 : 1;
}

bool FPath::isEqual(const FPath& other) const {
  if (this == &other) return true;
  if (length() != other.length()) return false;
  for (size_t i = 0, n = length(); i < n; ++i) {
    if (pieceAt(i) != other.pieceAt(i)) return false;
  }
  return true;
}

// Skips the pieces before pieceNum_, so "/a/b" after popFront() hashes like a fresh "/b", in
// agreement with isEqual().
size_t FPath::hash() const {
  uint64_t h = 0;
  for (size_t i = pieceNum_; i < pieces_->size(); ++i) {
    h = h * 37 + std::hash<std::string>{}((*pieces_)[i]);
  }
  return static_cast<size_t>(h);
}
