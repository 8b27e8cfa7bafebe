/*
 * Pins down how location strings are parsed, normalised and turned into key file names, and how
 * `{name}` placeholders are expanded. The tests share one fixture because both parts depend on
 * process-wide state: the two repository variables, the time zone and the overrides held by the
 * global `replace_placeholders` object. A Location expands placeholders before its path is taken
 * apart, so the placeholder tests also cover text that a Location can contain. Failure tests
 * compare message text and exit codes, so rewording an error means changing them as well.
 */
#include "zelk/helpers/placeholders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "zelk/constants.h"
#include "zelk/platform/base.h"
#include "zelk/platform/posix.h"
#include "zelk/version.h"

namespace zelk {
namespace {

// Gives each test a known environment. Without the unset calls, a repository variable in the
// developer's shell would change what `Location("")` yields, and a test that sets one would leak
// it into the next.
class LocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZELK_REPO");
    unsetenv("ZELK_OTHER_REPO");
    // The zone is fixed to UTC, and `tzset()` makes the C library take up the new TZ value.
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  // Overrides live in a global object, so one left behind by a failed test would alter later
  // expansions.
  void TearDown() override { replace_placeholders.reset(); }
};

// Each row gives the input, the expected parts and the canonical text. In `/srv//a/../b/::arch`
// the `::arch` suffix goes, the double slash collapses, `a/..` cancels out and the trailing slash
// is dropped, leaving `/srv/b`. A leading `/./` survives in ssh paths, `..` cannot climb above the
// root (`/../x` becomes `/x`), and a relative path keeps its surplus `..` (`a/../../b/./` becomes
// `../b`).
TEST_F(LocationTest, ValidForms) {
  struct Case {
    const char* in;
    const char* proto;
    const char* user;  // nullptr: absent
    const char* host;
    int64_t port;      // 0: absent
    const char* path;
    const char* canonical;
  } cases[] = {
      {"ssh://user@[::1]:2222/./repo", "ssh", "user", "::1", 2222, "/./repo", "ssh://user@[::1]:2222/./repo"},
      {"ssh://host:0/x", "ssh", nullptr, "host", 0, "/x", "ssh://host/x"},
      {"ssh://host/~/repo", "ssh", nullptr, "host", 0, "/~/repo", "ssh://host/~/repo"},
      {"ssh://u@host.example:22/srv//a/../b/::arch", "ssh", "u", "host.example", 22, "/srv/b",
       "ssh://u@host.example:22/srv/b"},
      {"ssh://host/./a/../b", "ssh", nullptr, "host", 0, "/./b", "ssh://host/./b"},
      {"ssh://a@b@c/x", "ssh", "a", "b@c", 0, "/x", "ssh://a@b@c/x"},
      {"ssh://192.168.1.2/x:y", "ssh", nullptr, "192.168.1.2", 0, "/x:y", "ssh://192.168.1.2/x:y"},
      {"/srv/repo::arch", "file", nullptr, nullptr, 0, "/srv/repo", "/srv/repo"},
      {"repo", "file", nullptr, nullptr, 0, "repo", "repo"},
      {"a/../../b/./", "file", nullptr, nullptr, 0, "../b", "../b"},
      {"/srv//a/./b/../c/", "file", nullptr, nullptr, 0, "/srv/a/c", "/srv/a/c"},
      {"/../x", "file", nullptr, nullptr, 0, "/x", "/x"},
      {"file://server/share/repo", "file", nullptr, nullptr, 0, "server/share/repo", "server/share/repo"},
      {"file:///srv/repo", "file", nullptr, nullptr, 0, "/srv/repo", "/srv/repo"},
  };
  // Null and 0 in the table become `nullopt`, so an absent part is told apart from an empty one.
  // Port 0 in the input thus counts as no port and is missing from the canonical form.
  for (const auto& c : cases) {
    Location l(c.in);
    ASSERT_TRUE(l.valid) << c.in;
    EXPECT_EQ(l.proto, c.proto) << c.in;
    EXPECT_EQ(l.user, c.user ? std::optional<std::string>(c.user) : std::nullopt) << c.in;
    EXPECT_EQ(l.host(), c.host ? std::optional<std::string>(c.host) : std::nullopt) << c.in;
    EXPECT_EQ(l.port, c.port ? std::optional<int64_t>(c.port) : std::nullopt) << c.in;
    EXPECT_EQ(l.path, c.path) << c.in;
    EXPECT_EQ(l.canonical_path(), c.canonical) << c.in;
    EXPECT_EQ(l.raw, c.in);
  }
  // The brackets of an IPv6 address stay in `host_stored` but not in `host()`; the canonical form
  // needs them to separate the address from the port.
  Location v6("ssh://user@[::1]:2222/./repo");
  EXPECT_EQ(v6.host_stored, "[::1]");
  EXPECT_EQ(v6.str(), "proto='ssh', user='user', host='::1', port=2222, path='/./repo'");
  EXPECT_EQ(Location("repo").repr(), "Location(proto='file', user=None, host=None, port=None, path='repo')");
}

// Each string must fail twice: with ValueError from the constructor and with ArgumentTypeError
// from the validator, both quoting the input in the same message.
TEST_F(LocationTest, InvalidForms) {
  for (const char* bad : {"ssh://host:/x", "ssh://host/", "//host/path", ":x", "ssh://[zz]/x", "ssh://host]/x",
                          "ssh://[::1/x", "ssh://host", "::arch",
                          // an ssh destination beginning with "-" would be read as an option
                          "ssh://-oProxyCommand=touch@x/y", "ssh://-oProxyCommand=x/y", "ssh://u@-host/x",
                          "ssh://-u@host/x"}) {
    try {
      Location l(bad);
      ADD_FAILURE() << bad << " parsed as " << l.str();
    } catch (const ValueError& e) {
      EXPECT_EQ(e.get_message(), std::string("Invalid location format: \"") + bad + "\"");
    }
    try {
      location_validator(bad);
      ADD_FAILURE() << bad;
    } catch (const ArgumentTypeError& e) {
      EXPECT_EQ(e.get_message(), std::string("Invalid location format: \"") + bad + "\"");
    }
  }
}

// An empty string means "take the repository from the environment". An unset variable gives an
// object with `valid` false, a variable set to the empty string is an error, and non-empty text
// given by the caller wins over the environment.
TEST_F(LocationTest, EnvironmentFallback) {
  Location none("");
  EXPECT_FALSE(none.valid);
  EXPECT_FALSE(none.proto);
  EXPECT_FALSE(none.path);
  setenv("ZELK_REPO", "", 1);
  EXPECT_THROW(Location(""), ValueError);
  EXPECT_THROW(location_validator(""), ArgumentTypeError);
  setenv("ZELK_REPO", "/srv/main", 1);
  setenv("ZELK_OTHER_REPO", "ssh://h/srv/other", 1);
  EXPECT_EQ(Location("").path, "/srv/main");
  // The third argument selects ZELK_OTHER_REPO instead of ZELK_REPO.
  EXPECT_EQ(Location("", {}, true).canonical_path(), "ssh://h/srv/other");
  EXPECT_EQ(location_validator("", true).host(), "h");
  EXPECT_EQ(Location("/given").path, "/given");
}

// Host and path are joined by `__`, other punctuation and spaces become `_`, and leading or
// trailing underscores do not remain. Non-ASCII letters are kept.
TEST_F(LocationTest, KeyFileNames) {
  EXPECT_EQ(Location("ssh://user@[::1]:2222/./repo").to_key_filename(), "1__repo");
  EXPECT_EQ(Location("ssh://backup.example.org/srv/zelk-repo").to_key_filename(), "backup_example_org__srv_zelk_repo");
  EXPECT_EQ(Location("/home/u/my repo/").to_key_filename(), "home_u_my_repo");
  EXPECT_EQ(Location("/srv/bäckup_2").to_key_filename(), "srv_bäckup_2");
  std::string longp = "/" + std::string(150, 'x');
  // The name is cut at 100 characters: `h__` takes 3, which leaves 97 of the 150 x's.
  EXPECT_EQ(Location("ssh://h" + longp).to_key_filename(), "h__" + std::string(97, 'x'));
}

// `raw` keeps the template while `processed` holds the expansion, which lets `with_timestamp`
// expand again with another time.
TEST_F(LocationTest, PlaceholdersInLocations) {
  Location l("/srv/{hostname}/{now:%Y}");
  EXPECT_EQ(l.raw, "/srv/{hostname}/{now:%Y}");
  // The 5 is the length of `/srv/`; the year after the host name is not compared because it
  // depends on the clock.
  EXPECT_EQ(l.processed.substr(0, 5 + platform::hostname().size()), "/srv/" + platform::hostname());
  Location t = l.with_timestamp(parse_timestamp("2001-09-09T01:46:40+02:00"));
  EXPECT_EQ(t.path, "/srv/" + platform::hostname() + "/2001");
  EXPECT_THROW(Location("/srv/{nosuch}"), InvalidPlaceholder);
}

TEST_F(LocationTest, PlaceholderTable) {
  EXPECT_EQ(replace_placeholders("{pid}"), std::to_string(getpid()));
  EXPECT_EQ(replace_placeholders("{hostname}|{fqdn}|{user}"),
            platform::hostname() + "|" + platform::fqdn() + "|" + platform::getosusername());
  const VersionTuple& v = program_version();
  const std::string major = std::to_string(v[0]), minor = major + "." + std::to_string(v[1]),
                    patch = minor + "." + std::to_string(v[2]);
  EXPECT_EQ(replace_placeholders("{zelkversion} {zelkmajor} {zelkminor} {zelkpatch}"),
            std::string(VERSION) + " " + major + " " + minor + " " + patch);
  std::string u = replace_placeholders("{uuid4}");
  ASSERT_EQ(u.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group (8 + 1 + 4 + 1),
  // which holds the UUID version.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(u, replace_placeholders("{uuid4}"));
  // {now} and {utcnow} are one instant.
  std::string both = replace_placeholders("{now:%s.%f} {utcnow:%s.%f}");
  // Splitting at the space compares the two halves down to the microsecond, so two separate clock
  // reads would almost surely differ.
  size_t sp = both.find(' ');
  EXPECT_EQ(both.substr(0, sp), both.substr(sp + 1));
  EXPECT_EQ(replace_placeholders("{{hostname}}"), "{hostname}");
  // Two characters for `x-` plus a field padded to 12 make 14, provided the pid has no more than
  // 12 digits.
  EXPECT_EQ(replace_placeholders("x-{pid:>12}").size(), 14u);
  Placeholders o;
  // The half second shows up as `.500000` under `%f`, while a plain `{now}` prints neither
  // fraction nor offset.
  o["now"] = DatetimeWrapper(parse_timestamp("2001-09-09T01:46:40.5+02:00"));
  o["extra"] = FormatArg(Value("e"));
  EXPECT_EQ(replace_placeholders("{now}|{now:%Y-%m-%d %H:%M:%S.%f %z}|{extra}", o),
            "2001-09-09T01:46:40|2001-09-09 01:46:40.500000 +0200|e");
}

TEST_F(LocationTest, ReverseFqdn) {
  std::string fq = platform::fqdn();
  std::string rev = replace_placeholders("{reverse-fqdn}");
  EXPECT_EQ(rev.size(), fq.size());
  size_t dot = fq.find('.');
  // The first label must end up last: for `a.b.c`, `dot` is 1 and the last character of `c.b.a` is
  // `a`. A name without dots has nothing to reverse.
  if (dot != std::string::npos) {
    EXPECT_EQ(rev.substr(rev.size() - dot), fq.substr(0, dot));
  }
}

// Values are looked up in layers: one passed with the call beats a global override, which beats
// the built-in value. `reset()` brings the built-in one back.
TEST_F(LocationTest, OverridesLayer) {
  replace_placeholders.override("hostname", FormatArg(Value("global")));
  EXPECT_EQ(replace_placeholders("{hostname}"), "global");
  Placeholders call;
  call["hostname"] = FormatArg(Value("call"));
  EXPECT_EQ(replace_placeholders("{hostname}", call), "call");
  replace_placeholders.reset();
  EXPECT_EQ(replace_placeholders("{hostname}"), platform::hostname());
}

// Two kinds of failure are kept apart. Unknown names, attribute or index access and conversions
// are invalid placeholders; broken braces, an empty field and a bad format spec are formatting
// errors.
TEST_F(LocationTest, PlaceholderFailures) {
  for (const char* bad : {"{now.year}", "{0}", "{now!r}", "{nosuch}", "a-{hostname}-{now[0]}"}) {
    try {
      replace_placeholders(bad);
      ADD_FAILURE() << bad;
    } catch (const InvalidPlaceholder& e) {
      // `rfind(text, 0)` can match only at position 0, so this is a prefix test.
      EXPECT_EQ(e.get_message().rfind("Invalid placeholder \"", 0), 0u) << e.get_message();
      EXPECT_NE(e.get_message().find(std::string("in string: ") + bad), std::string::npos) << e.get_message();
    }
  }
  try {
    replace_placeholders("{now.year}");
  } catch (const InvalidPlaceholder& e) {
    EXPECT_EQ(e.get_message(), "Invalid placeholder \"now.year\" in string: {now.year}");
    EXPECT_EQ(e.exit_code(), 2);
  }
  for (const char* bad : {"arch{", "arch}", "{}", "{pid:zz}"}) {
    try {
      replace_placeholders(bad);
      ADD_FAILURE() << bad;
    } catch (const InvalidPlaceholder& e) {
      ADD_FAILURE() << bad << ": " << e.get_message();
    } catch (const PlaceholderError& e) {
      EXPECT_EQ(e.get_message().rfind("Formatting Error: ", 0), 0u) << e.get_message();
      EXPECT_EQ(e.exit_code(), 2);
    }
  }
}

// Only fields whose whole name is in the map are filled in. `{names}` is not mistaken for
// `{name}`, and doubled braces stay doubled, so the result can still go through a later formatting
// pass.
TEST_F(LocationTest, PartialFormat) {
  FormatKwargs m = {{"name", FormatArg(Value("x"))}, {"size", FormatArg(Value(int64_t(42)))}};
  EXPECT_EQ(partial_format("{name:<4}|{mtime}|{{name}}|{size:>5}|{size}|{names}", m),
            "x   |{mtime}|{{name}}|   42|42|{names}");
  // An unclosed brace is passed through and does not throw, unlike in `replace_placeholders`.
  EXPECT_EQ(partial_format("{name", m), "{name");
}

}  // namespace
}  // namespace zelk
