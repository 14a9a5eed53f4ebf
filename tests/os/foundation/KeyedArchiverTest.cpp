/*
 * Tests keyed archives, property lists that keep objects in one flat $objects list and link them
 * by index. Two forms are covered: a single object with plain values, and a graph of nodes read
 * back under a chosen key and a list of allowed classes. Python's plistlib acts as the outside
 * judge, either reading archives made here or making good and malformed ones for the reader. Where
 * a script supplies the cases, their number is checked, so a silent script can't pass. A reference
 * builder near the end gives the bytes the archiver must match.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "os/foundation/KeyedArchiver.h"
#include "os/foundation/PropertyList.h"
#include "tests/support/ExternalTool.h"

namespace os {
namespace {

// Takes a string_view so that text with zero bytes can be passed with its length; a bare literal
// would end at its first zero.
Data bytes(std::string_view s) {
  return Data(s.begin(), s.end());
}

TEST(KeyedArchiverTest, RoundTripAndPlistlibReadsTheArchive) {
  // 9007199254740993 is 2^53 + 1, which no double can hold, so the count shows that integers don't
  // pass through floating point. The data value starts with a zero byte, hence its explicit length
  // of 3.
  ArchivedObject object{"FIRInstanceIDTokenInfo",
                        {{"token", Value("tok:en&1")},
                         {"nested", Value(bytes(std::string("\0\1\2", 3)))},
                         {"count", Value(int64_t(9007199254740993))},
                         {"flag", Value(true)},
                         {"cache_time", Value(Date{1700000000.5})}}};
  ErrorPtr error;
  Data archive = KeyedArchiver::archivedData(object, &error);
  ASSERT_FALSE(error);
  auto back = KeyedUnarchiver::unarchive(archive, &error);
  ASSERT_TRUE(back) << (error ? error->localizedDescription() : "");
  EXPECT_EQ(back->className, "FIRInstanceIDTokenInfo");
  EXPECT_EQ(back->values, object.values);

  // plistlib resolves the references by itself and finds the same values.
  std::string script = R"(
import plistlib, sys
a = plistlib.loads(sys.stdin.buffer.read())
assert a['$archiver'] == 'NSKeyedArchiver' and a['$version'] == 100000
objs = a['$objects']
def deref(v): return objs[v['CF$UID']]
root = deref(a['$top']['root'])
cls = deref(root['$class'])
date = deref(root['cache_time'])
print(cls['$classname'], deref(root['token']), deref(root['nested']).hex(), root['count'],
      root['flag'], deref(date['$class'])['$classname'], date['NS.time'] + 978307200)
)";
  std::string input(archive.begin(), archive.end());
  // The script follows each reference from $top by index. NS.time counts from the start of 2001,
  // so it adds 978307200 to get back to seconds since 1970.
  auto judged = morvi_test::runPython(script, {}, input);
  EXPECT_EQ(judged.output,
            "FIRInstanceIDTokenInfo tok:en&1 000102 9007199254740993 True NSDate 1700000000.5\n");
}

TEST(KeyedArchiverTest, DamagedArchivesAreReportedNotCrashedOn) {
  Data good = KeyedArchiver::archivedData({"C", {{"k", Value("v")}}});
  std::string text(good.begin(), good.end());
  std::string outOfRange = text;
  // The search text is 20 characters long, so exactly it is replaced. The reference then points at
  // entry 99, past the end of $objects, in a document that is otherwise well formed.
  outOfRange.replace(outOfRange.find("<integer>2</integer>"), 20, "<integer>99</integer>");
  // These go from nothing at all to a readable property list that lacks $top and $objects, and
  // must end in the same code.
  std::vector<Data> bad = {Data(), bytes("not a plist"),
                           Data(good.begin(), good.begin() + good.size() / 2), bytes(outOfRange),
                           bytes("<plist><dict><key>$archiver</key><string>NSKeyedArchiver</string>"
                                 "</dict></plist>")};
  for (const Data& d : bad) {
    ErrorPtr error;
    EXPECT_FALSE(KeyedUnarchiver::unarchive(d, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kCoderReadCorruptError);
  }
  ErrorPtr error;
  // The single-object form takes no arrays as values, so even an empty one gives no data and an
  // error.
  EXPECT_TRUE(KeyedArchiver::archivedData({"C", {{"a", Value(Array{})}}}, &error).empty());
  EXPECT_TRUE(error);
}

// A graph: nested objects, an array of objects, a dictionary of values, a
// URL and dates, under a top-level key of the caller's.
ArchiveNode sampleGraph() {
  return ArchiveNode::object(
      "Owner",
      {{"name", ArchiveNode::of(Value("Ada"))},
       {"flag", ArchiveNode::of(Value(true))},
       {"count", ArchiveNode::of(Value(int64_t(42)))},
       {"missing", ArchiveNode::null()},
       {"home", ArchiveNode::url("https://example.com/a?b=c")},
       {"born", ArchiveNode::of(Value(Date{1700000000.25}))},
       {"pets", ArchiveNode::array(
                    {ArchiveNode::object("Pet", {{"kind", ArchiveNode::of(Value("cat"))}}),
                     ArchiveNode::object("Pet", {{"kind", ArchiveNode::of(Value("dog"))}})})},
       {"tags", ArchiveNode::dictionary({{"n", ArchiveNode::of(Value(7))},
                                         {"s", ArchiveNode::of(Value("x"))},
                                         {"pet", ArchiveNode::object("Pet")}})}});
}

TEST(KeyedArchiverTest, GraphsRoundTripAndPlistlibReadsThem) {
  ErrorPtr error;
  Data archive = KeyedArchiver::archivedDataWithRootObject("my_key", sampleGraph(), &error);
  ASSERT_FALSE(error);
  // Only Owner and Pet are listed; the arrays, dictionaries, dates and URLs in the graph are read
  // without being named.
  auto back = KeyedUnarchiver::unarchivedObject(archive, "my_key", {"Owner", "Pet"}, &error);
  ASSERT_TRUE(back) << (error ? error->localizedDescription() : "");
  ArchiveNode expected = sampleGraph();
  // The null member is taken out of both sides, so the comparison doesn't depend on how a null
  // comes back.
  expected.members.erase("missing");
  back->members.erase("missing");
  EXPECT_EQ(*back, expected);
  EXPECT_EQ(back->string("name"), "Ada");
  EXPECT_EQ(back->boolean("flag"), true);
  EXPECT_EQ(back->urlText("home"), "https://example.com/a?b=c");
  ASSERT_TRUE(back->date("born"));
  EXPECT_DOUBLE_EQ(back->date("born")->secondsSince1970, 1700000000.25);
  // The archive is rendered piece by piece; it is the very document the
  // property-list writer makes of the same tree.
  EXPECT_EQ(PropertyList::write(PropertyList::read(archive), PropertyListFormat::XML), archive);

  std::string script = R"(
import plistlib, sys
a = plistlib.loads(sys.stdin.buffer.read())
objs = a['$objects']
def d(v): return objs[v['CF$UID']]
def cls(o): return d(o['$class'])['$classname']
root = d(a['$top']['my_key'])
pets = d(root['pets'])
tags = d(root['tags'])
keys = [d(k) for k in tags['NS.keys']]
vals = dict(zip(keys, [d(v) for v in tags['NS.objects']]))
home = d(root['home'])
print(cls(root), d(root['name']), root['flag'], root['count'], d(root['missing']),
      cls(pets), [d(p['kind']) for p in map(d, pets['NS.objects'])], cls(tags),
      vals['n'], vals['s'], cls(vals['pet']), cls(home), d(home['NS.base']), d(home['NS.relative']),
      d(root['born'])['NS.time'] + 978307200)
classes = [o['$classname'] for o in objs if isinstance(o, dict) and '$classname' in o]
print(sorted(classes))
)";
  // The null member and the URL's missing base both show as $null. The graph holds three Pet
  // objects but the printed classes name Pet once, so objects of one class share a class record.
  auto judged = morvi_test::runPython(script, {}, std::string(archive.begin(), archive.end()));
  EXPECT_EQ(judged.output,
            "Owner Ada True 42 $null NSArray ['cat', 'dog'] NSDictionary 7 x Pet NSURL $null "
            "https://example.com/a?b=c 1700000000.25\n"
            "['NSArray', 'NSDate', 'NSDictionary', 'NSURL', 'Owner', 'Pet']\n");
}

// Archives written by plistlib in XML and binary form: the good ones read,
// every malformed one is an error, never a crash.
TEST(KeyedArchiverTest, PlistlibArchivesReadOrAreRefused) {
  // Entry 0 is $null, so the first object given is entry 1, where top points by default. In the
  // good archive entry 1 has class 2, text 3 and list 4, and the list holds entries 3 and 5. The
  // deep case is 200 objects in a row without a cycle, so it is refused for its depth. Each output
  // line holds a name, a verdict and the archive in hex.
  std::string script = R"(
import plistlib
U = plistlib.UID
def archive(objects, top=1, key='k'):
    return {'$archiver': 'NSKeyedArchiver', '$version': 100000, '$top': {key: U(top)},
            '$objects': ['$null'] + objects}
cls = lambda n: {'$classname': n, '$classes': [n, 'NSObject']}
def xml_form(v):  # the XML form writes references as {"CF$UID": n}
    if isinstance(v, U): return {'CF$UID': v.data}
    if isinstance(v, dict): return {k: xml_form(e) for k, e in v.items()}
    if isinstance(v, list): return [xml_form(e) for e in v]
    return v
good = archive([{'$class': U(2), 'a': U(3), 'list': U(4)}, cls('Thing'), 'text',
                {'NS.objects': [U(3), U(5)], '$class': U(6)}, 5, cls('NSMutableArray')])
cases = [
  ('good', good, 'ok'),
  ('cycle', archive([{'$class': U(2), 'self': U(1)}, cls('Thing')]), 'fail'),
  ('cycle through an array', archive([{'$class': U(2), 'l': U(3)}, cls('Thing'),
                                      {'NS.objects': [U(1)], '$class': U(4)}, cls('NSArray')]), 'fail'),
  ('foreign class', archive([{'$class': U(2)}, cls('Stranger')]), 'fail'),
  ('reference out of range', archive([{'$class': U(2), 'a': U(99)}, cls('Thing')]), 'fail'),
  ('no class', archive([{'a': U(0)}]), 'fail'),
  ('other top key', archive([{'$class': U(2)}, cls('Thing')], key='other'), 'fail'),
  ('dictionary with a number key', archive([{'$class': U(2), 'd': U(3)}, cls('Thing'),
      {'NS.keys': [U(4)], 'NS.objects': [U(4)], '$class': U(5)}, 1, cls('NSDictionary')]), 'fail'),
  ('unpaired dictionary', archive([{'$class': U(2), 'd': U(3)}, cls('Thing'),
      {'NS.keys': [], 'NS.objects': [U(0)], '$class': U(4)}, cls('NSDictionary')]), 'fail'),
]
deep = [cls('Thing')]
for i in range(200):
    deep.append({'$class': U(1), 'next': U(len(deep) + 2)})
deep.append('end')
cases.append(('deep', {'$archiver': 'NSKeyedArchiver', '$version': 100000,
                       '$top': {'k': U(2)}, '$objects': ['$null'] + deep}, 'fail'))
for name, a, want in cases:
    for fmt, tag in ((plistlib.FMT_XML, 'xml'), (plistlib.FMT_BINARY, 'binary')):
        data = plistlib.dumps(a if fmt == plistlib.FMT_BINARY else xml_form(a), fmt=fmt)
        print(name + '/' + tag, want, data.hex())
        if name == 'good':
            print('good truncated/' + tag, 'fail', data[:len(data) * 2 // 3].hex())
)";
  auto judged = morvi_test::runPython(script);
  ASSERT_EQ(judged.exitCode(), 0) << judged.output;
  std::istringstream lines(judged.output);
  std::string line;
  int cases = 0;
  while (std::getline(lines, line)) {
    // Names contain spaces, so the line is split from its right end: the last space precedes the
    // hex and the one before it the verdict. For "no class/xml fail 3c" that leaves "no class/xml"
    // as the name.
    size_t a = line.rfind(' ');
    size_t b = line.rfind(' ', a - 1);
    std::string name = line.substr(0, b), want = line.substr(b + 1, a - b - 1);
    std::string hex = line.substr(a + 1);
    Data bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    ErrorPtr error;
    // The key and the one allowed class are what make the archives with another top key and with
    // Stranger fail.
    auto node = KeyedUnarchiver::unarchivedObject(bytes, "k", {"Thing"}, &error);
    ++cases;
    if (want == "ok") {
      ASSERT_TRUE(node) << name << ": " << (error ? error->localizedDescription() : "");
      EXPECT_EQ(node->className, "Thing") << name;
      EXPECT_EQ(node->string("a"), "text") << name;
      ASSERT_TRUE(node->member("list")) << name;
      EXPECT_EQ(node->member("list")->elements.size(), 2u) << name;
    } else {
      EXPECT_FALSE(node) << name;
      ASSERT_TRUE(error) << name;
      EXPECT_EQ(error->code, kCoderReadCorruptError) << name;
    }
  }
  // Ten archives in two formats make 20, and the truncated good one adds 2. The count fails if the
  // loop saw fewer lines than the script should print.
  EXPECT_EQ(cases, 22);
}

// An object referred to from many places is read again at each use, so a
// small archive can stand for trillions of nodes: such a graph is refused
// once it passes what the archive's size allows, a modest one reads whole.
TEST(KeyedArchiverTest, SharedObjectsExpandOnlyWithinTheArchivesSize) {
  // Each object names the next one twice, as a and b, so every level doubles the nodes: depth 6
  // ends in 64 leaves, depth 60 in 2^60, while the archive itself grows by one entry a level.
  std::string script = R"(
import plistlib
U = plistlib.UID
cls = {'$classname': 'Thing', '$classes': ['Thing', 'NSObject']}
def xml_form(v):
    if isinstance(v, U): return {'CF$UID': v.data}
    if isinstance(v, dict): return {k: xml_form(e) for k, e in v.items()}
    if isinstance(v, list): return [xml_form(e) for e in v]
    return v
for depth in (6, 60):
    objects = ['$null', cls]
    for i in range(depth):
        nxt = len(objects) + 1
        objects.append({'$class': U(1), 'a': U(nxt), 'b': U(nxt)})
    objects.append('leaf')
    a = {'$archiver': 'NSKeyedArchiver', '$version': 100000, '$top': {'k': U(2)},
         '$objects': objects}
    for fmt, tag in ((plistlib.FMT_XML, 'xml'), (plistlib.FMT_BINARY, 'binary')):
        data = plistlib.dumps(a if fmt == plistlib.FMT_BINARY else xml_form(a), fmt=fmt)
        print(depth, tag, data.hex())
)";
  auto judged = morvi_test::runPython(script);
  ASSERT_EQ(judged.exitCode(), 0) << judged.output;
  std::istringstream lines(judged.output);
  int depth = 0, cases = 0;
  std::string tag, hex;
  while (lines >> depth >> tag >> hex) {
    ++cases;
    Data archive;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      archive.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    ErrorPtr error;
    auto node = KeyedUnarchiver::unarchivedObject(archive, "k", {"Thing"}, &error);
    if (depth == 6) {
      ASSERT_TRUE(node) << tag << ": " << error->userInfo.at("NSDebugDescription").asString();
      size_t leaves = 0;
      std::vector<const ArchiveNode*> todo{&*node};
      while (!todo.empty()) {
        const ArchiveNode* at = todo.back();
        todo.pop_back();
        if (at->kind == ArchiveNode::Kind::Object) {
          ASSERT_EQ(at->members.size(), 2u) << tag;
          for (const auto& [key, member] : at->members) todo.push_back(&member);
        } else {
          EXPECT_EQ(at->value.asString(), "leaf") << tag;
          ++leaves;
        }
      }
      // Six doublings: the shared leaf is met once for each path to it, 2^6 times.
      EXPECT_EQ(leaves, 64u) << tag;
    } else {
      // 2^60 nodes: refused after a bounded number of them.
      EXPECT_FALSE(node) << tag;
      ASSERT_TRUE(error) << tag;
      EXPECT_EQ(error->code, kCoderReadCorruptError) << tag;
      // Other damage gives the same code, so the text is what shows that the limit on expansion
      // refused it and not another check.
      EXPECT_NE(error->userInfo.at("NSDebugDescription").asString().find("expand to more than"),
                std::string::npos)
          << tag << ": " << error->userInfo.at("NSDebugDescription").asString();
    }
  }
  EXPECT_EQ(cases, 4);
}

TEST(KeyedArchiverTest, GraphsWithUnwritableValuesAreRefused) {
  // An array inside a value node, an empty class name, and a member called $class, which would
  // clash with the key that holds the class reference.
  for (const ArchiveNode& bad :
       {ArchiveNode::object("T", {{"a", ArchiveNode::of(Value(Array{}))}}), ArchiveNode::object(""),
        ArchiveNode::object("T", {{"$class", ArchiveNode::of(Value(1))}})}) {
    ErrorPtr error;
    EXPECT_TRUE(KeyedArchiver::archivedDataWithRootObject("root", bad, &error).empty());
    EXPECT_TRUE(error);
  }
}

// The archive of an object with keyed values built as a property-list graph
// and written whole: the reference for the archiver's bytes.
Value archiveGraph(const std::string& className, const Dictionary& values) {
  // A reference is a dictionary with the one key CF$UID holding an index into $objects.
  auto uid = [](size_t n) { return Value(Dictionary{{"CF$UID", Value(uint64_t{n})}}); };
  auto classRecord = [](const std::string& name) {
    return Value(Dictionary{{"$classname", Value(name)},
                            {"$classes", Value(Array{Value(name), Value("NSObject")})}});
  };
  // Entry 0 stands for null and entry 1 is kept for the root, which can only be filled once the
  // entries it points to have their numbers.
  Array objects{Value("$null"), Value()};
  Dictionary root;
  for (const auto& [key, value] : values) {
    // Strings and data get entries of their own, and the root holds the index just added: the
    // first one is entry 2.
    if (value.isString() || value.isData()) {
      objects.push_back(value);
      root[key] = uid(objects.size() - 1);
    } else if (value.isDate()) {
      // A date takes two entries, itself and then its class. With a date as the first value, at is
      // 2 and its class is 3; the slot is filled after both exist.
      const size_t at = objects.size();
      objects.push_back(Value());
      objects.push_back(classRecord("NSDate"));
      objects[at] = Value(Dictionary{
          {"NS.time", Value(value.getDate()->secondsSince1970 - kReferenceDateSince1970)},
          {"$class", uid(at + 1)}});
      root[key] = uid(at);
    } else {
      root[key] = value;
    }
  }
  objects.push_back(classRecord(className));
  // Set last, so it replaces a value the caller named $class. With values $class and v, "shadowed"
  // keeps entry 2 though nothing refers to it, v is entry 3 and the class is entry 4.
  root["$class"] = uid(objects.size() - 1);
  objects[1] = Value(std::move(root));
  return Value(Dictionary{{"$archiver", Value("NSKeyedArchiver")},
                          {"$version", Value(100000)},
                          {"$top", Value(Dictionary{{"root", uid(1)}})},
                          {"$objects", Value(std::move(objects))}});
}

TEST(KeyedArchiverTest, ArchivesAreTheBytesOfTheirGraphWrittenWhole) {
  Dictionary hit;
  for (int i = 0; i < 20; ++i) hit["&k" + std::to_string(i)] = Value("value-" + std::to_string(i));
  hit["&z"] = Value("9000000000000000042");
  std::string control;
  // Zero is left out of the control characters because a property list can't hold it; the failure
  // cases further down use it.
  for (int c = 1; c < 32; ++c) control += static_cast<char>(c);
  control += '\x7f';
  std::string longUnicode;
  for (int i = 0; i < 35000; ++i) longUnicode += "\xc3\xbc";
  struct Case {
    const char* name;
    std::string className;
    Dictionary values;
    // Control characters stand in the text as they are: no XML reader takes
    // most of them, and a carriage return reads as a line feed.
    bool plistlibReads = true;
  };
  // The keys around the class reference sort just before and after $class: $clas comes before,
  // $class0 and $cm after. They check that the reference is written at its sorted place among the
  // values. Cases marked false skip plistlib but are still compared byte for byte.
  const std::vector<Case> cases = {
      {"empty", "NSDictionary", {}},
      {"a hit", "NSDictionary", hit},
      {"unicode",
       "NSDictionary",
       {{"\xc3\xbc\xe2\x82\xac", Value("\xf0\x9f\x98\x80 gr\xc3\xbc\xc3\x9f\x65")},
        {"k", Value("\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87")}}},
      {"escapes",
       "NSDictionary",
       {{"&a<b>", Value("x & y < z > w")},
        {"amp", Value("&amp; &lt; ]]> \"quoted\" 'single'")},
        {"only", Value("&")},
        {"white", Value(" \t\n ")},
        {"empty", Value("")}}},
      {"control characters", "NSDictionary", {{"c", Value(control)}}, false},
      {"numbers",
       "NSDictionary",
       {{"min", Value(INT64_MIN)},
        {"max", Value(INT64_MAX)},
        {"umax", Value(UINT64_MAX)},
        {"zero", Value(0)},
        {"half", Value(1.5)},
        {"tiny", Value(-2.5e-300)},
        {"third", Value(1.0 / 3)},
        {"negzero", Value(-0.0)},
        {"yes", Value(true)},
        {"no", Value(false)},
        {"text", Value("between")}}},
      {"infinities",
       "NSDictionary",
       {{"inf", Value(INFINITY)}, {"-inf", Value(-INFINITY)}, {"nan", Value(NAN)}},
       false},
      {"long values",
       "NSDictionary",
       {{"long", Value(std::string(100000, 'x') + "&<>")},
        {std::string(5000, 'k'), Value(longUnicode)}}},
      {"text that is no UTF-8", "NSDictionary", {{"bad", Value("\xff\xfe\xc3")}}, false},
      {"keys around the class reference",
       "NSDictionary",
       {{"", Value("empty key")},
        {"!", Value(1)},
        {"#", Value("hash")},
        {"$a", Value("dollar a")},
        {"$clas", Value(2)},
        {"$class0", Value("after")},
        {"$cm", Value(3.5)},
        {"%", Value(false)}}},
      {"data",
       "NSDictionary",
       {{"bytes", Value(bytes(std::string("\0\1\xff", 3)))}, {"s", Value("t")}}},
      {"a class name to escape", "A&B<C>", {{"v", Value("w")}}},
      {"dates",
       "NSDictionary",
       {{"a", Value(Date{1700000000.25})}, {"b", Value("x")}, {"c", Value(Date{1.0})}}},
      {"a value named $class", "NSDictionary", {{"$class", Value("shadowed")}, {"v", Value("w")}}},
  };
  std::string judged;  // archives plistlib reads, each after its length
  Array expected;
  for (const Case& c : cases) {
    ErrorPtr error;
    Data archive = KeyedArchiver::archivedData(c.className, c.values, &error);
    ASSERT_FALSE(error) << c.name;
    Data reference =
        PropertyList::write(archiveGraph(c.className, c.values), PropertyListFormat::XML, &error);
    ASSERT_FALSE(error) << c.name;
    EXPECT_EQ(std::string(archive.begin(), archive.end()),
              std::string(reference.begin(), reference.end()))
        << c.name;
    EXPECT_EQ(archive, KeyedArchiver::archivedData(ArchivedObject{c.className, c.values}))
        << c.name;
    // The script resolves one level of references and drops $class from the root, so a date or a
    // value named $class would not come back as it went in.
    const bool hasDate = std::any_of(c.values.begin(), c.values.end(),
                                     [](const auto& e) { return e.second.isDate(); });
    if (c.plistlibReads && !hasDate && !c.values.count("$class")) {
      // Archives contain line breaks, so the length is what marks where one ends. The expected
      // value is added in the same step, which keeps both lists in the same order.
      judged += std::to_string(archive.size()) + "\n";
      judged.append(archive.begin(), archive.end());
      expected.push_back(Value(Array{Value(c.className), Value(c.values)}));
    }
  }
  // Text no property list can hold fails as the graph's writing fails.
  for (const Dictionary& bad : {Dictionary{{"k", Value(std::string("a\0b", 3))}},
                                Dictionary{{std::string("k\0", 2), Value("v")}}}) {
    // The zero byte makes both writers refuse, whether it stands in a value or in a key. The
    // expected code is taken from the graph's writer, not from a constant.
    ErrorPtr error, graphError;
    EXPECT_TRUE(KeyedArchiver::archivedData("NSDictionary", bad, &error).empty());
    ASSERT_TRUE(error);
    PropertyList::write(archiveGraph("NSDictionary", bad), PropertyListFormat::XML, &graphError);
    ASSERT_TRUE(graphError);
    EXPECT_EQ(error->code, graphError->code);
  }

  // plistlib reads each archive; the root it resolves comes back as a plain
  // property list of the class name and values.
  std::string script = R"(
import plistlib, sys
data, out, i = sys.stdin.buffer.read(), [], 0
while i < len(data):
    j = data.index(b'\n', i)
    n = int(data[i:j])
    a = plistlib.loads(data[j + 1:j + 1 + n])
    i = j + 1 + n
    assert a['$archiver'] == 'NSKeyedArchiver' and a['$version'] == 100000
    objs = a['$objects']
    assert objs[0] == '$null'
    def deref(v): return objs[v['CF$UID']]
    root = deref(a['$top']['root'])
    cls = deref(root['$class'])
    assert cls['$classes'] == [cls['$classname'], 'NSObject']
    out.append([cls['$classname'], {k: deref(v) if isinstance(v, dict) else v
                                    for k, v in root.items() if k != '$class'}])
sys.stdout.buffer.write(plistlib.dumps(out, fmt=plistlib.FMT_XML))
)";
  // The collected archives go through one run of Python, which returns its findings as a property
  // list, so PropertyList reads the answer.
  auto result = morvi_test::runPython(script, {}, judged);
  ASSERT_EQ(result.exitCode(), 0) << result.output;
  ErrorPtr error;
  Value back = PropertyList::read(Data(result.output.begin(), result.output.end()), &error);
  ASSERT_FALSE(error) << result.output;
  ASSERT_TRUE(back.isArray());
  // Of the 14 cases three are marked false, and the dates and the $class case are kept back, which
  // leaves 9.
  EXPECT_EQ(back.getArray()->size(), 9u);
  // The size check above doesn't stop the test, so both bounds keep the index valid.
  for (size_t i = 0; i < expected.size() && i < back.getArray()->size(); ++i) {
    EXPECT_EQ((*back.getArray())[i], expected[i])
        << (*back.getArray())[i].description() << " / " << expected[i].description();
  }
}

}  // namespace
}  // namespace os
