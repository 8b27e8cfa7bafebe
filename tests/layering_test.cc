// Checks the dependencies between components against the layer table of docs/design.md.
// A component depends on another when one of its files includes the other's header, and when
// its object code calls a function (or uses data) that the other's object code defines: `nm`
// on the built objects shows what the includes cannot, such as a function declared in one
// component's header but defined in another. No dependency goes up a layer, no two components
// depend on each other, directly or through others, and a call into a component that the caller
// does not reach through includes is listed in the doc as a deliberate seam.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ---- the rules, read from a design document ----

struct Rules {
  std::vector<std::string> layer_names;       // bottom first
  std::map<std::string, int> exact;           // component -> layer
  std::vector<std::pair<std::string, int>> dirs;  // "helpers/" -> layer (from `helpers/*`)
  std::set<std::pair<std::string, std::string>> seams;  // (caller, callee) calls no include shows
  std::map<std::string, std::string> parts;   // file component -> component whose header it implements

  int layer_of(const std::string& c) const {
    if (auto it = exact.find(c); it != exact.end()) return it->second;
    for (const auto& [d, l] : dirs)  // "archiver/" holds "archiver" and "archiver/..."
      if ((c + "/").rfind(d, 0) == 0) return l;
    return -1;
  }
};

std::vector<std::string> backticked(const std::string& cell) {
  std::vector<std::string> out;
  static const std::regex name("`([^`]+)`");
  for (std::sregex_iterator it(cell.begin(), cell.end(), name), end; it != end; ++it) out.push_back((*it)[1].str());
  return out;
}

std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  std::stringstream in(row.substr(1));
  std::string c;
  while (std::getline(in, c, '|')) out.push_back(c);
  return out;
}

// The tables of the "## Layers and components" section: the layers (header "layer ..."), the
// seams (header "caller") and the files that implement another component's header ("file").
Rules read_rules(const fs::path& doc) {
  Rules r;
  std::ifstream in(doc);
  std::string line, table;
  bool in_section = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      in_section = line == "## Layers and components";
      continue;
    }
    if (!in_section || line.rfind("|", 0) != 0) {
      table.clear();
      continue;
    }
    std::vector<std::string> c = cells(line);
    if (c.size() < 2) continue;
    if (table.empty()) {  // the header row names the table
      std::string head = c[0];
      head.erase(0, head.find_first_not_of(' '));
      table = head.substr(0, head.find(' '));
      continue;
    }
    if (c[0].find("---") != std::string::npos) continue;
    if (table == "layer") {
      int l = static_cast<int>(r.layer_names.size());
      r.layer_names.push_back(c[0]);
      for (const auto& n : backticked(c[1])) {
        if (n.ends_with("/*")) r.dirs.emplace_back(n.substr(0, n.size() - 1), l);
        else r.exact[n] = l;
      }
    } else if (table == "caller") {
      auto a = backticked(c[0]), b = backticked(c[1]);
      if (a.size() == 1 && b.size() == 1) r.seams.emplace(a[0], b[0]);
    } else if (table == "file") {
      auto a = backticked(c[0]), b = backticked(c[1]);
      if (a.size() == 1 && b.size() == 1) r.parts[a[0]] = b[0];
    }
  }
  return r;
}

// ---- the dependencies, read from sources and objects ----

struct Tree {
  // component -> components it includes, with one including file each
  std::map<std::string, std::map<std::string, std::string>> includes;
  // component -> components it calls, with one symbol each
  std::map<std::string, std::map<std::string, std::string>> calls;
  std::set<std::string> components;
};

// Where a tree lives: its sources (component = path below `src` without extension, unless
// `component` names it), the prefix of its include lines, and the objects built from it.
struct Source {
  fs::path src;
  std::string include_prefix;
  fs::path objects;
  std::string component;  // all files of this root form one component (empty: by path)
};

// The command layer is one component: its driver and its commands know each other.
std::string component_of(const std::string& stem) {
  return stem.rfind("archiver/", 0) == 0 ? "archiver" : stem;
}

std::string stem_of(const std::string& rel) { return rel.substr(0, rel.find('.')); }

bool skipped(const std::string& rel) {
  static const std::regex re(R"((_test|_slowtest|_bench|_fuzz)\.cc(\.o)?$)");
  return std::regex_search(rel, re);
}

std::string demangle(const std::string& sym) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(sym.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : sym;
}

void read_includes(const Source& s, Tree& t) {
  const std::regex line("^\\s*#\\s*include\\s+\"" + s.include_prefix + "([^\"]+)\\.(h|cc)\"");
  for (const auto& e : fs::recursive_directory_iterator(s.src)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), s.src).string();
    if (!(rel.ends_with(".h") || rel.ends_with(".cc")) || skipped(rel)) continue;
    std::string from = s.component.empty() ? component_of(stem_of(rel)) : s.component;
    t.components.insert(from);
    std::ifstream in(e.path());
    std::string text;
    std::smatch m;
    while (std::getline(in, text)) {
      if (!std::regex_search(text, m, line)) continue;
      std::string to = component_of(m[1].str());
      t.components.insert(to);
      if (to != from) t.includes[from].emplace(to, rel);
    }
  }
}

// Runs nm over the objects of every source and links each undefined symbol to the component
// whose object defines it (strong definitions only: inline code is emitted everywhere it is used).
void read_calls(const std::vector<Source>& sources, Tree& t) {
  std::map<std::string, std::string> component_of_object;
  std::string cmd = "nm -A -P";
  for (const auto& s : sources) {
    if (!fs::is_directory(s.objects)) continue;
    for (const auto& e : fs::recursive_directory_iterator(s.objects)) {
      std::string rel = fs::relative(e.path(), s.objects).string();
      if (!e.is_regular_file() || !rel.ends_with(".o") || skipped(rel)) continue;
      std::string c = s.component.empty() ? component_of(stem_of(rel)) : s.component;
      component_of_object[e.path().string()] = c;
      t.components.insert(c);
      cmd += " '" + e.path().string() + "'";
    }
  }
  ASSERT_FALSE(component_of_object.empty()) << "no objects found; build the tree first";
  cmd += " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  ASSERT_TRUE(p) << cmd;
  std::map<std::string, std::string> defined_in;                 // symbol -> component
  std::vector<std::pair<std::string, std::string>> undefined;  // (component, symbol)
  char buf[8192];
  while (std::fgets(buf, sizeof buf, p.get())) {
    std::string l(buf);
    size_t colon = l.find(": ");
    if (colon == std::string::npos) continue;
    auto it = component_of_object.find(l.substr(0, colon));
    if (it == component_of_object.end()) continue;
    std::istringstream f(l.substr(colon + 2));
    std::string sym, type;
    f >> sym >> type;
    if (type == "U") undefined.emplace_back(it->second, sym);
    else if (type.size() == 1 && std::string("TDBRGS").find(type[0]) != std::string::npos) defined_in[sym] = it->second;
  }
  for (const auto& [from, sym] : undefined) {
    auto d = defined_in.find(sym);
    if (d != defined_in.end() && d->second != from) t.calls[from].emplace(d->second, demangle(sym));
  }
}

// ---- the checker ----

std::vector<std::string> check(const Tree& t, const Rules& r) {
  std::vector<std::string> faults;
  for (const auto& c : t.components)
    if (r.layer_of(c) < 0) faults.push_back(c + ": component without a layer");

  // Every dependency, labelled by how it shows.
  std::map<std::string, std::map<std::string, std::string>> deps;
  for (const auto& [from, tos] : t.includes)
    for (const auto& [to, file] : tos) deps[from].emplace(to, file + " includes " + to);
  for (const auto& [from, tos] : t.calls)
    for (const auto& [to, sym] : tos) deps[from].emplace(to, from + " calls " + sym + " of " + to);

  for (const auto& [from, tos] : deps)
    for (const auto& [to, why] : tos) {
      int lf = r.layer_of(from), lt = r.layer_of(to);
      if (lf >= 0 && lt > lf) faults.push_back(why + ", a higher layer");
    }

  // A call must be visible in the includes (the callee's header, or the header it implements).
  auto reaches = [&](const std::string& from, const std::string& to) {
    std::set<std::string> seen{from};
    std::vector<std::string> todo{from};
    while (!todo.empty()) {
      std::string v = todo.back();
      todo.pop_back();
      if (v == to) return true;
      if (auto it = t.includes.find(v); it != t.includes.end())
        for (const auto& [w, _] : it->second)
          if (seen.insert(w).second) todo.push_back(w);
    }
    return false;
  };
  for (const auto& [from, tos] : t.calls)
    for (const auto& [to, sym] : tos) {
      auto part = r.parts.find(to);
      std::string owner = part == r.parts.end() ? to : part->second;
      if (reaches(from, to) || reaches(from, owner) || r.seams.count({from, to})) continue;
      faults.push_back(from + " calls " + sym + " of " + to +
                       " without including it: declared elsewhere, it is a dependency no include shows");
    }

  // Depth-first search; a component met again while on the path closes a cycle.
  std::map<std::string, int> state;  // 0 new, 1 on the path, 2 done
  std::vector<std::string> path;
  std::set<std::string> reported;
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    state[v] = 1;
    path.push_back(v);
    for (const auto& [w, _] : deps[v]) {
      if (state[w] == 1) {
        std::string cycle, because;
        auto start = std::find(path.begin(), path.end(), w);
        for (auto it = start; it != path.end(); ++it) {
          const std::string& next = it + 1 == path.end() ? w : *(it + 1);
          cycle += *it + " -> ";
          because += "\n  " + deps[*it][next];
        }
        cycle += w;
        if (reported.insert(cycle).second) faults.push_back("dependency cycle: " + cycle + because);
      } else if (state[w] == 0) {
        visit(w);
      }
    }
    path.pop_back();
    state[v] = 2;
  };
  for (const auto& [v, _] : std::map(deps))
    if (state[v] == 0) visit(v);

  std::sort(faults.begin(), faults.end());
  faults.erase(std::unique(faults.begin(), faults.end()), faults.end());
  return faults;
}

const fs::path kSource = ZELK_SOURCE_DIR;
const fs::path kBuild = ZELK_TEST_BIN_DIR;

TEST(Layering, TheProgramKeepsTheLayerTableOfTheDesignNotes) {
  Rules rules = read_rules(kSource / "docs" / "design.md");
  ASSERT_GE(rules.layer_names.size(), 5u) << "no layer table in docs/design.md";
  std::vector<Source> sources = {
      {kSource / "src" / "zelk", "zelk/", kBuild / "CMakeFiles" / "zelklib.dir" / "src" / "zelk", ""},
      // The FUSE binding is built into `zelk` only.
      {kSource / "src" / "zelk", "zelk/", kBuild / "CMakeFiles" / "zelk.dir" / "src" / "zelk", ""},
      {kSource / "src" / "main", "zelk/", kBuild / "CMakeFiles" / "zelk.dir" / "src" / "main", "main"},
  };
  Tree tree;
  read_includes(sources[0], tree);
  read_includes(sources[2], tree);
  ASSERT_GT(tree.includes.size(), 50u) << "no sources found below " << sources[0].src;
  read_calls(sources, tree);
  ASSERT_GT(tree.calls.size(), 50u) << "no calls found in the objects below " << kBuild;
  for (const auto& f : check(tree, rules)) ADD_FAILURE() << f;
}

// The checker itself, on two small trees built beside the tests.
Tree fixture(const std::string& shape) {
  Source s{kSource / "tests" / "layering_fixtures" / shape, shape + "/",
           kBuild / "CMakeFiles" / "layering_fixtures.dir" / "tests" / "layering_fixtures" / shape, ""};
  Tree t;
  read_includes(s, t);
  read_calls({s}, t);
  return t;
}

Rules fixture_rules(const std::string& shape) {
  return read_rules(kSource / "tests" / "layering_fixtures" / shape / "layers.md");
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

TEST(Layering, AFunctionDeclaredBelowAndDefinedAboveIsAReportedCycle) {
  Tree t = fixture("hidden_cycle");
  // The includes alone are clean: only upper includes lower.
  ASSERT_EQ(t.includes.size(), 1u);
  std::string faults = joined(check(t, fixture_rules("hidden_cycle")));
  EXPECT_NE(faults.find("dependency cycle: lower -> upper -> lower\n  lower calls upper_hook() of upper\n"
                        "  upper.cc includes lower"),
            std::string::npos)
      << faults;
  EXPECT_NE(faults.find("lower calls upper_hook() of upper, a higher layer"), std::string::npos) << faults;
  EXPECT_NE(faults.find("lower calls upper_hook() of upper without including it"), std::string::npos) << faults;
}

TEST(Layering, ARegisteredSeamIsAcceptedOnlyWhenListed) {
  Tree t = fixture("seam");
  Rules rules = fixture_rules("seam");
  ASSERT_EQ(rules.seams.size(), 1u);
  EXPECT_EQ(joined(check(t, rules)), "");
  // The callback that lower takes from binding is no dependency of lower on binding.
  EXPECT_EQ(t.calls["lower"].count("binding"), 0u);
  rules.seams.clear();
  EXPECT_EQ(joined(check(t, rules)),
            "main calls register_binding() of binding without including it: declared elsewhere, it is a dependency "
            "no include shows\n");
}

}  // namespace
