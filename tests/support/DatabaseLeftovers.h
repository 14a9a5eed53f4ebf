// Test support: what stopped acts leave beside a store's database, planted
// in its folder for the cases that fail the folder's listings. The
// database's own leftovers (the hidden names of its files' stopped
// removals, a stopped write's temporary) are what the SQLite file layer
// takes away at the database's first open in a process; beside them stand
// entries that are not its own (another database's leftovers, files of
// others), which stay whatever happens. Each holds random bytes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace morvi_test {

struct PlantedLeftovers {
  std::set<std::string> own;     // the database's: taken away at its first open
  std::set<std::string> others;  // not the database's: they stay
};

// `each` leftovers of each kind beside the database `database` in `folder`:
// the hidden removal names of the database and of its journal, log and
// index, and its temporaries; as many of another database's, and files of
// others.
inline PlantedLeftovers plantDatabaseLeftovers(const std::string& folder,
                                               const std::string& database, size_t each,
                                               std::mt19937_64& random) {
  PlantedLeftovers planted;
  auto plant = [&](const std::string& name) {
    std::string bytes(512, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
    std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
  };
  for (size_t i = 0; i < each; ++i) {
    char token[16], tail[8];
    std::snprintf(token, sizeof token, "k%07zu", i);
    std::snprintf(tail, sizeof tail, "t%05zu", i);
    for (const char* side : {"", "-journal", "-wal", "-shm"}) {
      planted.own.insert("." + database + side + ".removing." + token);
      planted.others.insert(".other-" + database + side + ".removing." + token);
    }
    planted.own.insert("." + database + ".tmp." + tail);
    planted.others.insert("notes-" + std::to_string(i) + ".bin");
  }
  for (const auto* names : {&planted.own, &planted.others})
    for (const auto& name : *names) plant(name);
  return planted;
}

// The names in `folder`, hidden ones too.
inline std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// The names of `wanted` that are not in `names`, and those of `unwanted`
// that are, as one line ("" when none).
inline std::string namesAmiss(const std::set<std::string>& names,
                              const std::set<std::string>& wanted,
                              const std::set<std::string>& unwanted = {}) {
  std::string amiss;
  size_t missing = 0, there = 0;
  for (const auto& name : wanted)
    if (!names.count(name) && missing++ == 0) amiss += "gone: " + name + " ";
  for (const auto& name : unwanted)
    if (names.count(name) && there++ == 0) amiss += "still there: " + name + " ";
  if (missing + there == 0) return "";
  return amiss + "(" + std::to_string(missing) + " gone, " + std::to_string(there) +
         " still there)";
}

// How many lines of `text` hold every one of `words`.
inline size_t linesHolding(const std::string& text, const std::vector<std::string>& words) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& word : words) all = all && line.find(word) != std::string::npos;
    n += all ? 1 : 0;
  }
  return n;
}

// The file's identity (device and inode), to tell it was not made anew.
inline std::string identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "absent";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace morvi_test
