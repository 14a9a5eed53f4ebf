/*
 * Drives the object store from a model description to an SQLite file and back: a dictionary
 * becomes a model, a coordinator adds the file at a path, and a context on top inserts, fetches,
 * saves and rolls back objects. The fixture provides a temporary folder and a helper that opens a
 * further context on the same path, which shows what really reached the file or acts as a second
 * connection. Python's sqlite3 reads the rows independently and puts the file into states the
 * tests need. Contexts close by leaving scope, so the placement of a block decides which
 * connections are alive.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "os/coredata/ManagedObjectContext.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/SqliteLock.h"

namespace os::coredata {
namespace {

// Property comes before Hit, and the key-table check prints the entities in that order. The tests
// store text under type 700, whole numbers under 300, dates under 900, dictionaries under 1800 and
// bytes under 1000. Property's "name" is the one attribute marked as not optional, which the
// failing saves rely on; "number" has no "optional" entry and may be left unset.
Value hitModelDescription() {
  return Value(Dictionary{
      {"entities",
       Array{Dictionary{
                 {"name", "Property"},
                 {"properties", Array{Dictionary{{"name", "name"},
                                                 {"attributeType", 700},
                                                 {"indexed", true},
                                                 {"optional", false}},
                                      Dictionary{{"name", "number"}, {"attributeType", 300}}}}},
             Dictionary{
                 {"name", "Hit"},
                 {"properties", Array{Dictionary{{"name", "timestamp"},
                                                 {"attributeType", 900},
                                                 {"indexed", true},
                                                 {"optional", true}},
                                      Dictionary{{"name", "parameters"},
                                                 {"attributeType", 1800},
                                                 {"attributeValueClassName", "NSDictionary"}},
                                      Dictionary{{"name", "blob"}, {"attributeType", 1000}}}}}}}});
}

class ManagedObjectContextTest : public ::testing::Test {
 protected:
  // The container root has to be replaced before the path is built from it. No store is opened
  // here, so a test can first put something else at path_.
  void SetUp() override {
    root_ = Container::useTemporaryRoot();
    path_ = FileManager::join(root_, "store.sql");
    ErrorPtr error;
    model_ = ManagedObjectModel::modelWithDescription(hitModelDescription(), &error);
    ASSERT_TRUE(model_) << error->localizedDescription();
  }

  // Builds a new coordinator and context per call, so two calls behave as two separate connections
  // that share just the model. The result is null when the store cannot be added, and the cause is
  // then in *error if the caller passed one.
  ManagedObjectContextPtr open(ErrorPtr* error = nullptr) {
    auto coordinator = std::make_shared<PersistentStoreCoordinator>(model_);
    if (!coordinator->addSQLiteStore(path_, error)) return nullptr;
    return std::make_shared<ManagedObjectContext>(coordinator);
  }

  // The insert stays pending until the caller saves. The time counts from 1970, while the file's
  // column holds it less 978307200, so 1 is stored as -978307199. The tag is what tags() reads
  // back to tell the hits apart.
  static ManagedObjectPtr addHit(ManagedObjectContext& c, double when, std::string tag) {
    auto hit = c.insertNewObject("Hit");
    hit->setValue(Value(Date{when}), "timestamp");
    hit->setValue(Value(Dictionary{{"&t", "event"}, {"tag", std::move(tag)}}), "parameters");
    return hit;
  }

  // Keeps the order of the objects, so one comparison checks which hits came back, how many there
  // are and how they are sorted.
  static std::vector<std::string> tags(const std::vector<ManagedObjectPtr>& objects) {
    std::vector<std::string> out;
    for (const auto& o : objects) out.push_back(o->valueForKey("parameters")["tag"].asString());
    return out;
  }

  // open() reads path_ at the time of the call; a test may point it elsewhere to open a different
  // file.
  std::string root_, path_;
  ManagedObjectModelPtr model_;
};

TEST_F(ManagedObjectContextTest, ModelDescriptionsThatCannotBeBuiltAreRefused) {
  struct Case {
    const char* what;
    Value description;
  };
  // Wraps a property list in an otherwise valid description with one entity, so a refusal can come
  // from the properties alone.
  auto entity = [](Value props) {
    return Value(Dictionary{{"entities", Array{Dictionary{{"name", "E"}, {"properties", props}}}}});
  };
  // The repeated names have different types, 700 and 300, which shows that the name by itself must
  // be unique within an entity. Z_PK is the store's own key column, so an attribute of that name
  // would collide with it.
  const Case cases[] = {
      {"no entity list", Value(Dictionary{})},
      {"unknown type", entity(Array{Dictionary{{"name", "a"}, {"attributeType", 500}}})},
      {"repeated name", entity(Array{Dictionary{{"name", "a"}, {"attributeType", 700}},
                                     Dictionary{{"name", "a"}, {"attributeType", 300}}})},
      {"property not a dictionary", entity(Array{Value("a")})},
      {"reserved column", entity(Array{Dictionary{{"name", "Z_PK"}, {"attributeType", 300}}})},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that an error left by the previous case cannot satisfy the
    // checks of this one.
    ErrorPtr error;
    EXPECT_FALSE(ManagedObjectModel::modelWithDescription(c.description, &error)) << c.what;
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->code, kModelDescriptionError) << c.what;
  }
  // The fixture's valid model keeps its properties in the order of the description, hence the
  // access by index, and 900 turns into kDateAttributeType.
  const EntityDescription* hit = model_->entity("Hit");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->properties[0].attributeType, kDateAttributeType);
  EXPECT_TRUE(hit->properties[0].indexed);
  EXPECT_FALSE(model_->entity("Property")->properties[0].optional);
}

TEST_F(ManagedObjectContextTest, FetchSortsLimitsAndIncludesPendingChanges) {
  auto c = open();
  ASSERT_TRUE(c);
  // Inserted against time order, so a fetch that ignored the sort descriptor would not give a, b,
  // c.
  addHit(*c, 300, "c");
  addHit(*c, 100, "a");
  ASSERT_TRUE(c->save());
  auto b = addHit(*c, 200, "b");  // pending
  FetchRequest request("Hit");
  request.sortDescriptors = {{"timestamp", true}};
  auto all = c->executeFetchRequest(request);
  ASSERT_TRUE(all);
  EXPECT_EQ(tags(*all), (std::vector<std::string>{"a", "b", "c"}));
  // The limit counts saved and pending hits together: a is saved, b is pending, and c is the one
  // cut off.
  request.fetchLimit = 2;
  EXPECT_EQ(tags(*c->executeFetchRequest(request)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->countForFetchRequest(FetchRequest("Hit")), 3);

  // Both deletions are pending. The row of "a" is still in the file and has to be hidden from
  // fetches, while "b" was never written and simply drops out.
  c->deleteObject((*all)[0]);  // "a", saved
  c->deleteObject(b);          // never saved
  EXPECT_EQ(tags(*c->executeFetchRequest(request)), (std::vector<std::string>{"c"}));
  EXPECT_EQ(c->countForFetchRequest(FetchRequest("Hit")), 1);
  FetchRequest fileOnly("Hit");
  fileOnly.includesPendingChanges = false;
  // Without pending changes the fetch sees the file as last saved, with a and c, although the
  // merged count above is 1.
  EXPECT_EQ(c->executeFetchRequest(fileOnly)->size(), 2u);
  ASSERT_TRUE(c->save());
  EXPECT_FALSE(c->hasChanges());

  // Descending now: the pending d at 400 has to be merged in ahead of the saved c at 300.
  request.sortDescriptors = {{"timestamp", false}};
  addHit(*c, 400, "d");
  EXPECT_EQ(tags(*c->executeFetchRequest(request)), (std::vector<std::string>{"d", "c"}));

  // Equality predicate over file rows and pending values alike.
  auto p = c->insertNewObject("Property");
  p->setValue(Value("ClientId"), "name");
  p->setValue(Value(7), "number");
  ASSERT_TRUE(c->save());
  // The file holds 7 and the context 8 from here on, so the fetch below shows which of the two
  // wins.
  p->setValue(Value(8), "number");
  FetchRequest byName("Property");
  byName.predicate = {{"name", Value("ClientId")}};
  byName.fetchLimit = 1;
  auto found = c->executeFetchRequest(byName);
  ASSERT_EQ(found->size(), 1u);
  // The fetched row must resolve to the object the context already has; a second object for the
  // same row would carry the saved 7 and lose the pending change.
  EXPECT_EQ(found->front(), p);  // one row, one object
  EXPECT_EQ(found->front()->valueForKey("number").asInt64(), 8);
  byName.predicate = {{"name", Value("other")}};
  EXPECT_TRUE(c->executeFetchRequest(byName)->empty());
  // An entity the model does not know gives a false result, which differs from the empty list
  // returned when nothing matches.
  EXPECT_FALSE(c->executeFetchRequest(FetchRequest("Nope")));
}

TEST_F(ManagedObjectContextTest, PermanentIdentifiersAndValuesSurviveReopening) {
  // Lives outside the block so that the identifier outlasts the first context and can be looked up
  // in a newly opened one.
  ManagedObjectID id;
  {
    auto c = open();
    // The fraction .25 is exact in binary and stays exact when the date is shifted for storage, so
    // the value can be compared for equality after reopening.
    auto hit = addHit(*c, 1700000000.25, "kept");
    hit->setValue(Value(Data{0, 1, 2}), "blob");
    EXPECT_TRUE(hit->objectID().isTemporaryID());
    // Assigns the key before the row is saved. The object must be found under it while still
    // pending, and the save must keep it, since a caller may already have stored the identifier.
    ASSERT_TRUE(c->obtainPermanentIDs({hit}));
    id = hit->objectID();
    EXPECT_FALSE(id.isTemporaryID());
    EXPECT_EQ(c->existingObjectWithID(id), hit);
    ASSERT_TRUE(c->save());
    EXPECT_EQ(hit->objectID(), id);
    auto p = c->insertNewObject("Property");
    p->setValue(Value("x"), "name");
    ASSERT_TRUE(c->save());
    // Changing an already saved object has to update its row. The reopened context checks this by
    // finding one Property with 42, not two rows.
    p->setValue(Value(42), "number");
    ASSERT_TRUE(c->save());
  }
  auto c = open();
  ASSERT_TRUE(c);
  auto again = c->existingObjectWithID(id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->objectID().uriRepresentation(), id.uriRepresentation());
  EXPECT_EQ(ManagedObjectID::fromURIRepresentation(id.uriRepresentation()), id);
  // In turn: empty text, no number after the p, a wrong letter before the number, no entity,
  // characters after the number, and a wrong scheme.
  for (const char* bad : {"", "x-coredata://s/Hit/p", "x-coredata://s/Hit/q1", "x-coredata://s/p1",
                          "x-coredata://s/Hit/p1x", "http://s/Hit/p1"}) {
    EXPECT_FALSE(ManagedObjectID::fromURIRepresentation(bad)) << bad;
  }
  EXPECT_EQ(again->valueForKey("timestamp"), Value(Date{1700000000.25}));
  EXPECT_EQ(again->valueForKey("parameters"), Value(Dictionary{{"&t", "event"}, {"tag", "kept"}}));
  EXPECT_EQ(again->valueForKey("blob"), Value(Data{0, 1, 2}));
  auto props = c->executeFetchRequest(FetchRequest("Property"));
  ASSERT_EQ(props->size(), 1u);
  EXPECT_EQ((*props)[0]->valueForKey("number").asInt64(), 42);
  // A new object never takes the key of an existing one.
  auto fresh = addHit(*c, 1, "fresh");
  // Asking for the key now, while the reopened context still has the old row, shows that numbering
  // continues after the keys already in the file.
  ASSERT_TRUE(c->obtainPermanentIDs({fresh}));
  EXPECT_GT(fresh->objectID().primaryKey, id.primaryKey);
  // The same save deletes the old hit and writes the fresh one, which leaves the single row that
  // the Python check expects.
  c->deleteObject(again);
  ASSERT_TRUE(c->save());
  EXPECT_FALSE(c->existingObjectWithID(id));

  // Python's sqlite3 and plistlib read the file as written.
  auto r = morvi_test::runPython(R"(
import sqlite3, plistlib, sys
db = sqlite3.connect(sys.argv[1])
rows = db.execute('SELECT Z_PK, timestamp, parameters FROM Hit').fetchall()
assert len(rows) == 1, rows
pk, ts, params = rows[0]
assert ts == 1.0 - 978307200.0, ts
archive = plistlib.loads(params)
uid = lambda v: v.data if hasattr(v, 'data') else v['CF$UID']
objs = archive['$objects']
root = objs[uid(archive['$top']['root'])]
values = {k: objs[uid(v)] for k, v in root.items() if k != '$class'}
assert values == {'&t': 'event', 'tag': 'fresh'}, values
assert objs[uid(root['$class'])]['$classname'] == 'NSDictionary'
print(db.execute('PRAGMA journal_mode').fetchone()[0])
)",
                                 {path_});
  // A failed Python assert ends the script with a nonzero code and its message in the output. The
  // journal mode is printed last, so seeing it means that the checks before it passed.
  EXPECT_EQ(r.exitCode(), 0) << r.output;
  EXPECT_EQ(r.output, "wal\n");
}

TEST_F(ManagedObjectContextTest, ASaveIsAllOrNothing) {
  auto c = open();
  // Valid by itself, but it must not reach the file as long as another object in the same save is
  // refused.
  addHit(*c, 1, "one");
  auto bad = c->insertNewObject("Property");  // "name" is required
  ErrorPtr error;
  EXPECT_FALSE(c->save(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 1570);
  auto typed = c->insertNewObject("Hit");
  typed->setValue(Value("not a date"), "timestamp");
  // Removes the first offender, so the next failure can come from the mistyped timestamp alone.
  c->deleteObject(bad);
  EXPECT_FALSE(c->save(&error));
  // The error still held the first failure's 1570, so this code also shows that a new failure
  // replaces it.
  EXPECT_EQ(error->code, kValidationError);
  c->deleteObject(typed);
  EXPECT_TRUE(c->save());
  // A second connection counts what is in the file. One hit means that neither failed save left a
  // partial or repeated copy of "one".
  auto reopened = open();
  EXPECT_EQ(reopened->countForFetchRequest(FetchRequest("Hit")), 1);
}

TEST_F(ManagedObjectContextTest, OpenFailuresCarryTheirCause) {
  // Not a database at all: damage.
  ASSERT_TRUE(FileManager::writeAtomically(path_, std::string(4096, 'x')));
  ErrorPtr error;
  // 4096 bytes of 'x' lack the header an SQLite file starts with, hence SQLITE_NOTADB.
  EXPECT_FALSE(open(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kSQLiteErrorDomain);
  EXPECT_EQ(error->code, SQLITE_NOTADB);
  EXPECT_TRUE(PersistentStoreCoordinator::isCorruptionError(error));
  EXPECT_TRUE(FileManager::exists(path_));  // the caller decides

  // Another model's table: incompatible, not damaged.
  ASSERT_TRUE(FileManager::remove(path_));
  {
    auto r = morvi_test::runPython(
        "import sqlite3,sys\ndb=sqlite3.connect(sys.argv[1])\n"
        "db.execute('CREATE TABLE Hit (Z_PK INTEGER PRIMARY KEY, other TEXT)')\ndb.commit()\n",
        {path_});
    ASSERT_EQ(r.exitCode(), 0) << r.output;
  }
  // The table has the key column but none of Hit's attributes. It is a sound database, so it must
  // be told apart from a damaged one: a caller that discards corrupt files would otherwise lose
  // valid data.
  EXPECT_FALSE(open(&error));
  EXPECT_EQ(error->domain, kCocoaErrorDomain);
  EXPECT_EQ(error->code, kIncompatibleStoreError);
  EXPECT_FALSE(PersistentStoreCoordinator::isCorruptionError(error));

  // A folder that does not exist: cannot open.
  path_ = FileManager::join(root_, "missing/store.sql");
  // The coordinator does not create missing parent folders, and failing to open must not count as
  // corruption either.
  EXPECT_FALSE(open(&error));
  EXPECT_EQ(error->code, SQLITE_CANTOPEN);
  EXPECT_FALSE(PersistentStoreCoordinator::isCorruptionError(error));
}

// The store's file swapped while it is open (a second name given to it, a
// link to it in its place), or its write-ahead log replaced by a FIFO or a
// link before a connection first reads: the save (or the open) that meets
// it fails at once, its error naming the entry and what it is; nothing outside changes,
// and once the entry is gone the next save goes through.
TEST_F(ManagedObjectContextTest, ASaveMeetingAFileNotTheStoresOwnFailsNamingIt) {
  // Serves as the target of the link at the log; its bytes are compared at the end to show that
  // nothing was written through the link.
  const std::string outside = FileManager::join(root_, "outside");
  ASSERT_TRUE(FileManager::writeAtomically(outside, "an outside file\n"));
  const std::string aside = path_ + ".aside";
  // The entry is the path the error has to name and the kind is the wording it has to report.
  // undo() must restore the entry exactly, because the same store is used by the following cases.
  struct Case {
    const char* name;
    std::string entry;
    const char* kind;
    std::function<void()> make;
    std::function<void()> undo;
    bool beforeOpen;
  };
  // A hard link raises the link count to 2 without changing the path. In the second case the path
  // still leads to the same file through the link, so only a look at the entry itself reveals the
  // change.
  const std::vector<Case> cases = {
      {"the store given a second name", path_, "a file with 2 links",
       [&] { ASSERT_EQ(::link(path_.c_str(), aside.c_str()), 0); },
       [&] { ASSERT_EQ(::unlink(aside.c_str()), 0); }, false},
      {"a link to the store in its place", path_, "a symbolic link",
       [&] {
         ASSERT_EQ(::rename(path_.c_str(), aside.c_str()), 0);
         ASSERT_EQ(::symlink(aside.c_str(), path_.c_str()), 0);
       },
       [&] {
         ASSERT_EQ(::unlink(path_.c_str()), 0);
         ASSERT_EQ(::rename(aside.c_str(), path_.c_str()), 0);
       },
       false},
      {"a FIFO at its write-ahead log", path_ + "-wal", "a FIFO",
       [&] { ASSERT_EQ(::mkfifo((path_ + "-wal").c_str(), 0600), 0); },
       [&] { ASSERT_EQ(::unlink((path_ + "-wal").c_str()), 0); }, true},
      {"a link at its write-ahead log", path_ + "-wal", "a symbolic link",
       [&] { ASSERT_EQ(::symlink(outside.c_str(), (path_ + "-wal").c_str()), 0); },
       [&] { ASSERT_EQ(::unlink((path_ + "-wal").c_str()), 0); }, true},
  };
  // Counts the successful saves, so the final check expects as many "after" hits as there were
  // cases.
  int saved = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ErrorPtr error;
    // Local to the loop, so the connection closes before the next case. The FIFO and the link at
    // the log can be created only while nothing has that name.
    ManagedObjectContextPtr c;
    if (k.beforeOpen) {
      // The store's first read (its check) opens the log.
      k.make();
      EXPECT_FALSE(open(&error));
    } else {
      // These cases need a connection that is already open, so that the file changes underneath it
      // and the save is what notices.
      c = open();
      ASSERT_TRUE(c);
      k.make();
      addHit(*c, 1.0, "met");
      EXPECT_FALSE(c->save(&error));
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(filePath(error), k.entry) << error->localizedDescription();
    EXPECT_EQ(fileKind(error), k.kind) << error->localizedDescription();
    k.undo();
    if (c) {
      // Drops the pending "met" hit; otherwise the next save would write it and the final list of
      // tags would have an extra entry.
      c->rollback();
    } else {
      // The refused open left no context, so recovery here means that opening works once the log's
      // entry is gone.
      c = open(&error);
      ASSERT_TRUE(c) << error->localizedDescription();
    }
    addHit(*c, 2.0, "after");
    ASSERT_TRUE(c->save(&error)) << error->localizedDescription();
    ++saved;
  }
  auto c = open();
  ASSERT_TRUE(c);
  auto all = c->executeFetchRequest(FetchRequest("Hit"));
  ASSERT_TRUE(all);
  // Four cases give four "after" hits and no "met", so the failed saves wrote nothing.
  EXPECT_EQ(tags(*all), std::vector<std::string>(saved, "after"));
  std::ifstream in(outside, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "an outside file\n");
}

TEST_F(ManagedObjectContextTest, AFileLockedByAnotherProcessIsBusyNotDamaged) {
  {
    // The block closes this connection before the lock is taken, so the only thing in the way of
    // the next open is the lock.
    auto c = open();
    addHit(*c, 1, "kept");
    ASSERT_TRUE(c->save());
  }
  morvi_test::SqliteLock lock(path_);
  ASSERT_TRUE(lock.held());
  ErrorPtr error;
  EXPECT_FALSE(open(&error));
  ASSERT_TRUE(error);
  // Either code may report the lock. What matters to callers is that neither is taken for
  // corruption, as the row is still there after the release.
  EXPECT_TRUE(error->code == SQLITE_BUSY || error->code == SQLITE_LOCKED) << error->code;
  EXPECT_FALSE(PersistentStoreCoordinator::isCorruptionError(error));
  lock.release();
  auto c = open(&error);
  ASSERT_TRUE(c) << error->localizedDescription();
  EXPECT_EQ(c->countForFetchRequest(FetchRequest("Hit")), 1);
}

// Two connections to one file, as two processes have: the keys come from
// the file's key table inside each writing transaction, so neither takes a
// key the other was given, whether it asked for permanent identifiers first
// or saved at once. A file from before the key table gains it, past its
// largest key; a save that fails gives its keys back with its transaction.
TEST_F(ManagedObjectContextTest, TwoConnectionsNeverShareAKey) {
  {
    // The three saved hits take keys 1 to 3, which the key table has to respect when it is made
    // again.
    auto c = open();
    for (int i = 0; i < 3; ++i) addHit(*c, i, "old");
    ASSERT_TRUE(c->save());
  }
  auto dropped = morvi_test::runPython(
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1])\n"
      "db.execute('DROP TABLE Z_PRIMARYKEY')\n"
      "db.commit()\n",
      {path_});
  ASSERT_EQ(dropped.exitCode(), 0) << dropped.output;

  // Both connections open after the table was dropped, so the largest key already in Hit is what
  // the numbering must continue from.
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  auto early = addHit(*a, 10, "a early");
  ASSERT_TRUE(a->obtainPermanentIDs({early}));
  // The largest old key is 3, so the next is 4. The key is handed out although the row itself is
  // not saved yet, and b must not receive it in the meantime.
  EXPECT_EQ(early->objectID().primaryKey, 4);
  addHit(*b, 11, "b saved");
  ASSERT_TRUE(b->save());
  addHit(*a, 12, "a late");
  ErrorPtr error;
  // Writes two hits at once: the early one under the key it already has, and the late one under a
  // key taken during this save, after b has taken its own.
  ASSERT_TRUE(a->save(&error)) << error->localizedDescription();
  auto named = b->insertNewObject("Property");
  named->setValue(Value("ClientId"), "name");
  ASSERT_TRUE(b->obtainPermanentIDs({named}));
  ASSERT_TRUE(b->save(&error)) << error->localizedDescription();

  // A failed save: its objects are temporary again, and their keys go to
  // the next writer.
  auto retried = addHit(*a, 13, "a retried");
  auto bad = a->insertNewObject("Hit");
  bad->setValue(Value("not a date"), "timestamp");
  EXPECT_FALSE(a->save());
  EXPECT_TRUE(retried->objectID().isTemporaryID());
  // Writes between the failed save and its retry, so any key that a's object had kept from the
  // failed save could clash with this one.
  addHit(*b, 14, "b between");
  ASSERT_TRUE(b->save(&error)) << error->localizedDescription();
  // With the mistyped hit gone, the retried one can be saved and receives a permanent identifier
  // again.
  a->deleteObject(bad);
  ASSERT_TRUE(a->save(&error)) << error->localizedDescription();
  EXPECT_FALSE(retried->objectID().isTemporaryID());

  auto judged = morvi_test::runPython(
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1])\n"
      "keys = [r[0] for r in db.execute('SELECT Z_PK FROM Hit ORDER BY Z_PK')]\n"
      "print('hits', len(keys), 'distinct', len(set(keys)), 'new from', keys[3])\n"
      "for name, top in db.execute('SELECT Z_NAME, Z_MAX FROM Z_PRIMARYKEY ORDER BY Z_ENT'):\n"
      "    table = max(r[0] for r in db.execute('SELECT Z_PK FROM \"%s\"' % name))\n"
      "    print(name, top >= table)\n",
      {path_});
  // Three old hits and five new ones make 8. The fourth smallest key is 4, so the new keys start
  // right after the old. Each entity's Z_MAX must be no smaller than the largest key in its table,
  // or a later insert would repeat a key.
  EXPECT_EQ(judged.output, "hits 8 distinct 8 new from 4\nProperty True\nHit True\n");
}

// A save that fails leaves the file as it was and its changes pending; a
// rollback then leaves the context as its last successful save did: the
// failed insert gone, a changed object with its saved values, a deleted one
// back, and the same objects as before. The next save writes only what
// came after. Three causes: a value that does not fit, a dictionary the
// archive cannot hold (a text with a NUL), and a row the file itself refuses
// (a trigger refuses hits from before 1970). The error says why.
TEST_F(ManagedObjectContextTest, ARollbackAfterAFailedSaveLeavesTheContextAsLastSaved) {
  // insertBad adds one object that the save must refuse; the code and the text identify which
  // stage refused it.
  struct Cause {
    const char* what;
    std::function<void(ManagedObjectContext&)> insertBad;
    int64_t code;
    const char* reason;  // in the error's description
  };
  // The NUL text is given its length of 10 because a plain literal would end at the NUL and be
  // valid. The hit at -1 is stored as -978307201, just below the trigger's limit of -978307200,
  // while the hits at 1, 2 and 3 pass.
  const Cause causes[] = {
      {"a value that does not fit",
       [](ManagedObjectContext& c) {
         c.insertNewObject("Hit")->setValue(Value(Array{Value("not"), Value("a date")}),
                                            "timestamp");
       },
       kValidationError, "The value of timestamp (NSArray) does not fit its attribute"},
      {"a text the archive cannot hold",
       [](ManagedObjectContext& c) { addHit(c, 5, std::string("nul\0inside", 10)); },
       kValidationError,
       "The value of parameters (NSDictionary) cannot be archived: Strings with NUL characters "
       "cannot be written."},
      {"a row the file refuses", [](ManagedObjectContext& c) { addHit(c, -1, "refused"); },
       SQLITE_CONSTRAINT, "refused"},
  };
  for (const auto& cause : causes) {
    SCOPED_TRACE(cause.what);
    // On the first pass there is no file and remove() may fail, which is fine as long as nothing
    // is left.
    ASSERT_TRUE(FileManager::remove(path_) || !FileManager::exists(path_));
    // A log or shared-memory file left from the previous cause would be read as part of the new
    // store.
    for (const char* suffix : {"-wal", "-shm"}) FileManager::remove(path_ + suffix);
    auto c = open();
    ASSERT_TRUE(c);
    auto kept = addHit(*c, 1, "kept");
    auto gone = addHit(*c, 2, "deleted then back");
    auto property = c->insertNewObject("Property");
    property->setValue(Value("volume"), "name");
    property->setValue(Value(1), "number");
    ASSERT_TRUE(c->save());
    auto trigger = morvi_test::runPython(
        "import sqlite3, sys\n"
        "db = sqlite3.connect(sys.argv[1])\n"
        "db.execute(\"CREATE TRIGGER refuse BEFORE INSERT ON Hit \"\n"
        "           \"WHEN NEW.timestamp < -978307200 \"\n"
        "           \"BEGIN SELECT RAISE(ABORT, 'refused'); END\")\n"
        "db.commit()\n",
        {path_});
    ASSERT_EQ(trigger.exitCode(), 0) << trigger.output;

    cause.insertBad(*c);
    property->setValue(Value(2), "number");
    // Two changes in a row: the rollback has to return to the saved 1, not to the 2 in between.
    property->setValue(Value(3), "number");
    kept->setValue(Value(Dictionary{{"&t", "event"}, {"tag", "changed"}}), "parameters");
    c->deleteObject(gone);
    ErrorPtr error;
    EXPECT_FALSE(c->save(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, cause.code);
    EXPECT_NE(error->localizedDescription().find(cause.reason), std::string::npos)
        << error->localizedDescription();
    EXPECT_TRUE(c->hasChanges());  // still pending: the caller decides

    c->rollback();
    EXPECT_FALSE(c->hasChanges());
    EXPECT_EQ(property->valueForKey("number").asInt64(), 1);
    EXPECT_EQ(tags({kept}), (std::vector<std::string>{"kept"}));
    EXPECT_FALSE(gone->isDeleted());
    // Compares pointers: callers that hold these objects must still be holding the ones the
    // context uses after a rollback.
    EXPECT_EQ(c->existingObjectWithID(gone->objectID()), gone);
    EXPECT_EQ(c->existingObjectWithID(property->objectID()), property);
    FetchRequest hits("Hit");
    hits.sortDescriptors = {{"timestamp", true}};
    auto fetched = c->executeFetchRequest(hits);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(*fetched, (std::vector<ManagedObjectPtr>{kept, gone}));

    // The next save writes what came after, and nothing of the failed one.
    addHit(*c, 3, "next");
    ASSERT_TRUE(c->save(&error)) << error->localizedDescription();
    EXPECT_FALSE(c->hasChanges());
    auto judged = morvi_test::runPython(
        "import sqlite3, sys\n"
        "db = sqlite3.connect(sys.argv[1])\n"
        "print([r[0] for r in db.execute('SELECT timestamp + 978307200 FROM Hit ORDER BY 1')],\n"
        "      [r[0] for r in db.execute('SELECT number FROM Property')])\n",
        {path_});
    // The times are shifted back to 1970 in the query. 2.0 shows that the deletion was undone, 3.0
    // is the new hit, and the number 1 shows that neither 2 nor 3 was written later.
    EXPECT_EQ(judged.output, "[1.0, 2.0, 3.0] [1]\n");
  }
}

}  // namespace
}  // namespace os::coredata
