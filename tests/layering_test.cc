// Reads the #include lines of src/zelk and checks them against the layer table of
// docs/design.md: no file includes a component of a higher layer, and no two components
// include each other, directly or through others.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Bottom to top; keep in step with the layer table in docs/design.md.
enum Layer { Base, Services, Store, Manifest, Caches, Archive, Commands };

// Components named by their path below src/zelk without the extension; the directories
// helpers/ and platform/ sit at the bottom, crypto/ with the services, archiver/ on top.
int layer_of(const std::string& c) {
  static const std::map<std::string, int> table = {
      {"constants", Base}, {"platformflags", Base}, {"chunker", Base}, {"compress", Base}, {"hashindex", Base},
      {"hashindex_sync", Base}, {"item", Base}, {"checksums", Base}, {"version", Base},
      {"logger", Services}, {"progress", Services}, {"statistics", Services}, {"locking", Services}, {"patterns", Services}, {"xattr", Services},
      {"repository", Store}, {"repository_check", Store}, {"repository_lock", Store},
      {"repository_interface", Store}, {"loggedio", Store}, {"store_os", Store}, {"remote", Store},
      {"remote_cache", Store}, {"repoobj", Store}, {"remote_protocol", Store}, {"remote_server", Store},
      {"manifest", Manifest},
      {"cache", Caches}, {"adhoc_cache", Caches}, {"cache_security", Caches}, {"chunk_cache", Caches},
      {"files_cache", Caches},
      {"archive", Archive}, {"archive_check", Archive}, {"archive_processors", Archive},
      {"archive_stats", Archive}, {"extract", Archive}, {"fs_prefetch", Archive}, {"upgrade", Archive},
      {"selftest", Archive}, {"fuse", Archive}, {"fuse_impl", Archive},
      {"fuse_impl_fuse", Archive}, {"archive_tar_processors", Archive}, {"archive_recreater", Archive},
  };
  auto dir_is = [&](const char* d) { return c.rfind(d, 0) == 0; };
  if (dir_is("helpers/") || dir_is("platform/")) return Base;
  if (dir_is("crypto/")) return Services;
  if (dir_is("archiver/")) return Commands;
  auto it = table.find(c);
  return it == table.end() ? -1 : it->second;
}

// The command layer is one component: its driver and its commands know each other.
std::string component_of(const std::string& c) { return c.rfind("archiver/", 0) == 0 ? "archiver" : c; }

struct Include {
  std::string file, target;  // the including file (relative), the included component
};

std::vector<Include> read_includes(const fs::path& root) {
  static const std::regex line(R"(^\s*#\s*include\s+"zelk/([^"]+)\.(h|cc)\")");
  static const std::regex skipped(R"((_test|_slowtest|_bench|_fuzz)\.cc$)");
  std::vector<Include> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), root).string();
    if (!(rel.ends_with(".h") || rel.ends_with(".cc")) || std::regex_search(rel, skipped)) continue;
    std::ifstream in(e.path());
    std::string text;
    std::smatch m;
    while (std::getline(in, text))
      if (std::regex_search(text, m, line)) out.push_back({rel, m[1].str()});
  }
  return out;
}

std::string stem(const std::string& rel) { return rel.substr(0, rel.rfind('.')); }

const fs::path kRoot = fs::path(ZELK_SOURCE_DIR) / "src" / "zelk";

TEST(Layering, EveryComponentHasALayerAndNoIncludeGoesUp) {
  std::vector<Include> includes = read_includes(kRoot);
  ASSERT_GT(includes.size(), 100u) << "no sources found below " << kRoot;
  std::vector<std::string> faults;
  for (const auto& inc : includes) {
    std::string from = stem(inc.file);
    int lf = layer_of(from), lt = layer_of(inc.target);
    if (lf < 0) faults.push_back(inc.file + ": component without a layer");
    if (lt < 0) faults.push_back(inc.file + ": includes " + inc.target + ", a component without a layer");
    if (lf >= 0 && lt > lf)
      faults.push_back(inc.file + ": includes " + inc.target + " from a higher layer");
  }
  std::sort(faults.begin(), faults.end());
  faults.erase(std::unique(faults.begin(), faults.end()), faults.end());
  for (const auto& f : faults) ADD_FAILURE() << f;
}

TEST(Layering, NoCycleBetweenComponents) {
  std::map<std::string, std::set<std::string>> graph;
  for (const auto& inc : read_includes(kRoot)) {
    std::string from = stem(inc.file);
    std::string a = component_of(from), b = component_of(inc.target);
    if (a != b) graph[a].insert(b);
  }
  // Depth-first search; a component met again while on the path closes a cycle.
  std::map<std::string, int> state;  // 0 new, 1 on the path, 2 done
  std::vector<std::string> path;
  std::set<std::string> reported;
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    state[v] = 1;
    path.push_back(v);
    for (const auto& w : graph[v]) {
      if (state[w] == 1) {
        std::string cycle;
        for (auto it = std::find(path.begin(), path.end(), w); it != path.end(); ++it) cycle += *it + " -> ";
        cycle += w;
        if (reported.insert(cycle).second) ADD_FAILURE() << "include cycle: " << cycle;
      } else if (state[w] == 0) {
        visit(w);
      }
    }
    path.pop_back();
    state[v] = 2;
  };
  for (const auto& [v, _] : std::map(graph))
    if (state[v] == 0) visit(v);
}

}  // namespace
