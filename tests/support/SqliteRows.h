// Test support: python3's sqlite3 as the judge of a database's rows, the
// file opened read-only so that judging it changes nothing in it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/ExternalTool.h"

namespace morvi_test {

// The rows of every table of the database at `path`, one JSON object: each
// table's rows as sorted texts.
inline std::string sqliteRows(const std::string& path) {
  auto result = runPython(
      "import sqlite3, sys, json\n"
      "db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
      "tables = [r[0] for r in db.execute(\"SELECT name FROM sqlite_master WHERE type='table'\")]\n"
      "print(json.dumps({t: sorted(repr(r) for r in db.execute('SELECT * FROM \"%s\"' % t)) "
      "for t in tables}, sort_keys=True))\n",
      {path});
  EXPECT_EQ(0, result.exitCode()) << result.output;
  return result.output;
}

// "" when every row of `before` (sqliteRows()) is in the database at `path`
// and the file is sound; otherwise what is missing.
inline std::string sqliteRowsLost(const std::string& path, const std::string& before) {
  auto result = runPython(
      "import sqlite3, sys, json\n"
      "before = json.loads(sys.stdin.read())\n"
      "db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
      "out = []\n"
      "for table, rows in sorted(before.items()):\n"
      "    try:\n"
      "        now = set(repr(r) for r in db.execute('SELECT * FROM \"%s\"' % table))\n"
      "    except Exception as e:\n"
      "        out.append('%s: %s' % (table, e))\n"
      "        continue\n"
      "    lost = [r for r in rows if r not in now]\n"
      "    if lost:\n"
      "        out.append('%s: %d of %d rows lost' % (table, len(lost), len(rows)))\n"
      "check = db.execute('PRAGMA integrity_check').fetchone()[0]\n"
      "if check != 'ok':\n"
      "    out.append('integrity: ' + check)\n"
      "print('; '.join(out), end='')\n",
      {path}, before);
  EXPECT_EQ(0, result.exitCode()) << result.output;
  return result.output;
}

}  // namespace morvi_test
