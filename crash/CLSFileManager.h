// CLSFileManager: the crash reporter's on-disk layout and the file operations
// on it. Every launch writes its record files into a report directory of its
// own under the active stage; a report then moves through processing (where
// it is symbolicated and packed) to prepared (one packed upload file) and is
// deleted once uploaded.
//
// Layout: <Caches>/com.morvi.crash.data/<escaped bundle identifier>/v3 with
// the stages active, pending, processing and prepared, and the launch marker
// file v3/launchmarker. A legacy layout is recognised by a "sendable"
// directory directly under the root.
//
// What a caller may rely on:
//  - Every walk over a directory (and contentsOfDirectory()) skips entries
//    whose names begin with ".", so files being written under such a name are
//    never taken for reports.
//  - Nothing below the Caches folder (or the root a caller gave) is reached
//    through a symbolic link: a folder is made or checked step by step
//    (os::OwnFolder), a stage or report folder that is a link, or a file,
//    is named on the console and left as it is, never listed or entered. In
//    a stage only folders and files of our own are taken; anything else (a
//    link, a FIFO, a file another name shares) is named and left.
//  - v3 and its stages are held open from prepareForNewLaunch() (or their
//    first use) on, each reached from the one above it without following a
//    link: every listing, claim, move, package and removal goes through the
//    folders held, never by a stage's path again, so a stage swapped for a
//    link (or a folder on another disk) leads nothing outside; the first
//    listing of a stage whose path no longer gives the folder held says so
//    in one line.
//  - Only what the reporter made is removed: a regular file with one link,
//    or its own folder, emptied entry by entry through the folder held and
//    then removed by its name while that name still gives it. Anything else
//    is named in one line and left with its links.
//  - A report folder in a stage that is done (packaged, or being removed)
//    first takes the hidden name ".NAME.done.TOKEN" in one rename, so a kill
//    at any later moment leaves nothing a walk takes for a report; a later
//    start takes such folders away (hideReportFolder(),
//    prepareForNewLaunch()), except one whose package it cannot name
//    whole: that one keeps the report's records, to be packaged again.
//  - Failures are answered by result and logged to the console with the
//    path and the system's reason; nothing is retried here.
//  - A move (moveItemAtPath) is followed by a sync of the folder it left
//    and the folder it entered, so a report folder that moved on between
//    stages stays moved after a power cut.
//  - Several processes of one program may share the layout. A launch's own
//    folder is made under a hidden name, held (CLSReportClaim) and only then
//    given its name, so no other process ever sees it unheld while the
//    launch lives; removeContentsOfAllPaths() leaves held items alone.
//  - The bytes of a package and the start of each compression go through
//    writeBytes() and beginCompression() (write(2) and zlib's deflateInit2);
//    a subclass may stand for a disk or a compressor that refuses them. The class has no lock: one
//    thread at a time (the reporting controller's work queue, or the starting thread at start).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crash/CLSReportClaim.h"
#include "os/foundation/OwnFile.h"

class CLSInternalReport;

class CLSFileManager {
 public:
  // The root under the app's Caches folder of the running container.
  CLSFileManager();
  // A file manager whose root is `rootPath` (for a caller that keeps its
  // reports elsewhere).
  explicit CLSFileManager(std::string rootPath);
  virtual ~CLSFileManager() = default;

  const std::string& rootPath() const { return rootPath_; }
  static std::string pathNamespace();
  std::string structurePath() const;
  std::string activePath() const;
  std::string pendingPath() const;
  std::string processingPath() const;
  std::string preparedPath() const;
  std::string launchMarkerPath() const;

  // Whether `code` is an error that passes (no memory, no descriptor left,
  // an I/O error, an interrupted call): what it leaves unknown is tried
  // again, never taken for an answer.
  static bool passingError(int code);

  bool createDirectoryAtPath(const std::string& path);
  // Removes what the reporter made at `path`: a regular file with a single
  // link, or a folder (a report's) with what it holds. Anything else there
  // (a link, a FIFO, a file another name shares, a socket, a device) is not
  // the reporter's own: it is named on the console and left as it is, and
  // the answer is false.
  bool removeItemAtPath(const std::string& path);
  // As removeItemAtPath(), where the reporter keeps a file (the launch
  // marker): a folder there is not its own either, and is left.
  bool removeFileAtPath(const std::string& path);
  bool removeContentsOfDirectoryAtPath(const std::string& path);
  // Removes the package at `path` (in prepared) that the service confirmed.
  // It first leaves its name, in one rename (the folder then synced), for
  // a hidden removal name (".NAME.removing.TOKEN") that no launch sends and
  // that a later start takes away (prepareForNewLaunch()); then it is
  // removed under it. Answers 0 once it is gone or waits under that name
  // (`*line` then says why it waits; "" when it is gone), or the error of
  // the rename when it still has its name (`*line` names the package and
  // the error): the caller tries it again while the error passes. What is
  // not the reporter's own there is left as it is, named in `*line`.
  int removeSentPackage(const std::string& path, std::string* line);
  bool moveItemAtPath(const std::optional<std::string>& path,
                      const std::optional<std::string>& directory);
  bool moveItemsFromDirectory(const std::string& from, const std::string& to);
  // fsync() of a folder (a failure is logged and answered false).
  bool syncDirectoryAtPath(const std::string& path);
  // block(full path, path extension or ""); false when the folder could
  // not be listed (said on the console): a listing that failed is no empty
  // folder.
  bool enumerateFilesInDirectory(
      const std::string& directory,
      const std::function<void(const std::string& path, const std::string& extension)>& block);
  std::vector<std::string> contentsOfDirectory(const std::string& directory);
  // The report folder at `path` (one entry of a stage) claimed through the
  // stage's folder held (CLSReportClaim::takeFolderAt).
  CLSReportClaim::Result claimReportFolder(const std::string& path);
  // The package at `path` (in prepared) claimed, or opened as a file of the
  // reporter's own, through the folder held.
  CLSReportClaim::Result claimPackage(const std::string& path);
  std::shared_ptr<const os::OwnFile> openPackage(const std::string& path,
                                                 os::ErrorPtr* error = nullptr);
  // The prepared stage, held open (null with `error` when it is not a
  // folder of the reporter's own).
  std::shared_ptr<os::HeldFolder> preparedFolder(os::ErrorPtr* error = nullptr);
  // Moves the report folder held as `folder`, now at `path`, into
  // `directory`; only that folder moves (another one exchanged into its
  // place meanwhile is moved back, and the answer is false, said in a
  // line).
  bool moveReportFolder(const os::HeldFolder& folder, const std::string& path,
                        const std::string& directory);
  // Removes the report folder held as `folder`: its own files and folders
  // through it (anything else is named and left with its links), then its
  // name, where it stands in a stage now (at `path`, or where it was moved
  // or exchanged to). Answers whether the folder is gone.
  // Entries in `named` (the report's work named them already) are left
  // without another line.
  // A report folder in a stage is first given a hidden name that says it is
  // done (".NAME.done.TOKEN"), so that a removal stopped half way (a kill)
  // leaves nothing a walk takes for a report: a later start takes the rest
  // away.
  bool removeReportFolder(const os::HeldFolder& folder, const std::string& path,
                          const std::set<std::string>& named = {});
  // Gives the report folder held as `folder` (now at `path`) the hidden
  // name ".NAME.done.TOKEN" in the stage where it stands, and syncs the
  // stage: from then on nothing of it is packaged again. `token` names the
  // package made of it (its boundary), written whole under the hidden name
  // ".TOKEN.multipartmime" in prepared: a later start that finds both gives
  // the package its name, once its end shows it whole, before it takes the
  // folder away; a package it cannot name (cut short, not the reporter's
  // own) is never sent, and the folder takes the report's name back, to be
  // packaged again from its records. Answers the
  // folder's path now (`path` itself when it stands in no stage), or
  // nullopt (said in a line) when it cannot be renamed.
  std::optional<std::string> hideReportFolder(const os::HeldFolder& folder, const std::string& path,
                                              const std::string& token);
  // Gives a folder hideReportFolder() hid (at `path`) its name `name` back:
  // its package could not be named.
  bool unhideReportFolder(const os::HeldFolder& folder, const std::string& path,
                          const std::string& name);
  // The name a report folder `name` has once it is done (removed or
  // packaged), with `token`; and, for such a name, its token.
  static std::string doneFolderName(const std::string& name, const std::string& token);
  static std::optional<std::string> doneFolderToken(const std::string& name);
  // The name the report folder had before it was done ("" never: nullopt
  // for a name of another form).
  static std::optional<std::string> doneFolderShownName(const std::string& name);
  std::optional<uint64_t> fileSizeAtPath(const std::string& path);
  // write(2) of bytes to a file the reporter writes (a package).
  virtual ssize_t writeBytes(int fd, const void* bytes, size_t length);
  // Readies `stream` (a zlib z_stream, zeroed) to make one gzip stream at
  // zlib's default level, as its gz file functions make; false, with the
  // compressor's reason in `reason`, when it cannot.
  virtual bool beginCompression(void* stream, std::string* reason);

  // The visible folders and files of our own in a stage; an entry of
  // another kind (a link, a FIFO, a file another name shares) is named on
  // the console and left out.
  std::vector<std::string> activePathContents() { return stageContents(activePath(), true); }
  std::vector<std::string> processingPathContents() {
    return stageContents(processingPath(), true);
  }
  std::vector<std::string> preparedPathContents() { return stageContents(preparedPath(), false); }

  // Creates active, processing and prepared, in that order; stops at the
  // first that cannot be created. Then takes away what a process ended by
  // a kill left, once no process holds it: the report folders it had
  // marked done (hideReportFolder(); a package of one written whole but
  // still hidden is given its name first; one whose hidden package cannot
  // be named keeps the report's records, named in one line), the
  // temporaries and hidden
  // removal names its writes and removals left in the stages (one line
  // per stage), and each hidden package file (".<boundary>.multipartmime"
  // in prepared) whose writer died before it finished
  // (CLSPackageReportOperation holds the file from its creation until it
  // has its final name).
  bool prepareForNewLaunch();
  // Creates <active>/<identifier> and answers it. With `hold`, the folder is
  // made as a hidden <active>/.<identifier>.new, claimed, and renamed into
  // place; the claim is left in `*hold` (a hidden folder a launch left
  // before its rename is removed once no process holds it).
  std::optional<std::string> setupNewPathForExecutionIdentifier(
      const std::string& identifier, std::shared_ptr<CLSReportClaim>* hold = nullptr);
  // With a "sendable" directory under the root, removes the whole root.
  void removeLegacyDirectories();
  bool removeContentsOfProcessingPath();
  bool removeContentsOfPendingPath();
  // Processing, pending, prepared and active, in that order; an entry that a
  // process holds (a live launch's folder, a report or package another
  // launch is sending) is left alone and does not count as a failure.
  bool removeContentsOfAllPaths();
  bool movePendingToProcessing();
  bool moveProcessingContentsToPrepared();
  void enumerateFilesInActiveDirectoryUsingBlock(
      const std::function<void(const std::string& path, const std::string& extension)>& block);
  void enumerateFilesInPreparedDirectoryUsingBlock(
      const std::function<void(const std::string& path, const std::string& extension)>& block);
  // block(report, path) for each entry of processing; the report is null when
  // it cannot be read.
  void enumerateReportsInProcessingDirectoryUsingBlock(
      const std::function<void(const std::shared_ptr<CLSInternalReport>& report,
                               const std::string& path)>& block);

 private:
  bool removeUnheldContentsOfDirectoryAtPath(const std::string& path, bool folders);
  bool removeOwnItemAtPath(const std::string& path, bool folders);
  void removeAbandonedNewFolders();
  // The hidden packages in `said` were named already (with the report
  // folder that made them) and are passed over.
  void removeAbandonedPackageFiles(const std::set<std::string>& said);
  // False when a stage could not be looked at: a done folder there may
  // name a hidden package, so none may be taken for a leftover.
  bool takeAwayDoneReportFolders(std::set<std::string>* said);
  // HeldFolder::takeAwayLeftovers() in v3 (for the launch marker) and each
  // stage, one line each.
  void takeAwayLeftovers();
  // The hidden package ".TOKEN.multipartmime" in prepared of the done
  // report folder `doneName` of `stage` (held as `folder`), whose launch
  // ended before it took the folder away. A package that ends as its
  // writer ends it (the closing boundary of TOKEN once, as its last bytes;
  // synced) is given its name; then, as when there is no such hidden package (it
  // was named before, or the folder was done with a removal), the answer
  // is true: the folder may go. Any other (cut short, with bytes after its
  // closing boundary or another's boundary at its end, not the reporter's
  // own, one that cannot be named) is never named, and the folder keeps
  // the report's records: it takes the report's name back, to be packaged
  // again (a package of the reporter's own is taken away then), or, where
  // it cannot, stays as it is for a later start. One line says which, the
  // hidden name goes into `said`, and the answer is false.
  bool finishHiddenPackage(const os::HeldFolder& prepared, const std::string& token,
                           const os::HeldFolder& stage, const std::string& doneName,
                           const os::HeldFolder& folder, std::set<std::string>* said);
  // The stage folder (active, pending or processing) in which the folder
  // held as `folder` stands now, at `path` or under another name; `*name`
  // is its name there. Null when it stands in none, or when a look failed
  // for now (`*lookError`, 0 otherwise): it may stand where that look was
  // made.
  std::shared_ptr<os::HeldFolder> stageHolding(const os::HeldFolder& folder,
                                               const std::string& path, std::string* name,
                                               int* lookError);
  // Whether `folder` is one of the stages that hold report folders.
  bool isReportStage(const os::HeldFolder& folder);
  // OwnFolder::list of `directory`; a failure other than its absence is said.
  os::Found<std::vector<os::OwnFolder::Entry>> listDirectory(const std::string& directory);
  // block(path) for each visible entry of a stage that is a folder or a file
  // of our own; any other is named (as not a report folder when `folders`,
  // else as not a package) and skipped. False when the stage could not be
  // listed (nothing is handed to `block` then).
  bool enumerateStage(const std::string& stage, bool folders,
                      const std::function<void(const std::string& path)>& block);
  std::vector<std::string> stageContents(const std::string& stage, bool folders);

  enum class Stage : size_t { Structure, Active, Pending, Processing, Prepared };
  std::string stagePath(Stage stage) const;
  // The stage's folder (or v3), held open from its first use: reached step
  // by step from the base, no link followed; null (with `error`) when it
  // is not a folder of the reporter's own.
  std::shared_ptr<os::HeldFolder> heldStage(Stage stage, os::ErrorPtr* error = nullptr);
  std::shared_ptr<os::HeldFolder> holdBelowOwnRoot(const std::string& path, os::ErrorPtr* error);
  // A stage's held folder, or the folder at `path` held now.
  std::shared_ptr<os::HeldFolder> holdFolder(const std::string& path,
                                             os::ErrorPtr* error = nullptr);
  // Removes the entry `name` of `parent` when the reporter made it: a
  // regular file with one link, or (`depth` > 0) a folder whose entries
  // are so, `depth` - 1 folders deep. Anything else is named (unless
  // `named`: the report's work said it already) and left with its links.
  bool removeOwnEntry(const os::HeldFolder& parent, const std::string& name, int depth,
                      bool named = false);
  bool emptyHeldFolder(const os::HeldFolder& folder, int depth,
                       const std::set<std::string>& named = {});
  bool removeFolderThroughHold(const os::HeldFolder& parent, const std::string& name,
                               const os::HeldFolder& folder, int depth,
                               const std::set<std::string>& named = {});
  bool moveEntry(const std::string& path, const std::string& directory,
                 const os::HeldFolder* expected);
  // Once per stage: its path no longer gives the folder held.
  void sayStageNotHeld(const std::string& directory);

  std::mutex mu_;
  std::mutex listing_;  // a held folder's listing reads from a shared position
  std::array<std::shared_ptr<os::HeldFolder>, 5> held_;
  std::array<bool, 5> said_{};
  std::string rootPath_;
  // Where the reporter's folders begin to be its own: the Caches folder, or
  // the root a caller gave. Nothing below it is reached through a link.
  std::string ownRoot_;
};
