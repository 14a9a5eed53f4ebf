/*
 * Checks how host names turn into addresses: from a hosts file, from the name itself when it is
 * numeric, or not at all for reserved names. Each test writes a small hosts file into its own
 * temporary folder, points the static Resolver at it and compares the answers with a table. The
 * file setting is shared by the whole process, so the fixture clears it after each test. The last
 * tests cover the process-wide resolver object, a missing file and the environment variable that
 * names a file when none is set.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "os/net/HostResolver.h"
#include "os/net/Resolver.h"
#include "os/net/URLSession.h"
#include "tests/os/net/NetTestSupport.h"

namespace {

using os::net::Resolver;

class ResolverTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder.ok()); }
  // The setting is static and would outlive the test, while the file it names goes away with the
  // folder.
  void TearDown() override { Resolver::setHostsFile(""); }
  net_test::TempFolder folder;
};

TEST_F(ResolverTest, HostsFileLinesInEitherOrderWithCommentsAndAnyCase) {
  Resolver::setHostsFile(folder.write("hosts",
                                      "# test hosts\n"
                                      "127.0.0.1 api.vendor.example  # name after address\n"
                                      "Auth.Vendor.Example 127.0.0.2\n"
                                      "\t127.0.0.3\tone.example two.example\n"
                                      "::1 six.example\n"
                                      "[::2] bracketed.example\n"
                                      "not-an-address first.example\n"
                                      "#127.0.0.9 commented.example\n"
                                      "127.0.0.4 api.vendor.example\n"
                                      "trailing.example 127.0.0.5 # 127.0.0.6\n"));
  // One row per rule of the file format. The host column is what a caller asks for, so case and a
  // trailing dot vary here independently of how the file spells the name.
  struct Case {
    const char* host;
    std::optional<std::string> expected;
  } cases[] = {
      {"api.vendor.example", "127.0.0.1"},  // the first line naming it wins
      {"API.VENDOR.EXAMPLE", "127.0.0.1"},
      {"auth.vendor.example", "127.0.0.2"},
      {"one.example", "127.0.0.3"},
      {"two.example", "127.0.0.3"},
      {"six.example", "::1"},
      {"bracketed.example", "::2"},
      {"trailing.example", "127.0.0.5"},
      {"api.vendor.example.", "127.0.0.1"},
      {"first.example", std::nullopt},      // no address on its line
      {"commented.example", std::nullopt},  // inside a comment
      {"vendor.example", std::nullopt},     // no suffix matching
      {"127.0.0.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, Resolver::overrideFor(c.host)) << c.host;
    if (c.expected) {
      EXPECT_EQ(std::vector<std::string>{*c.expected}, Resolver::resolve(c.host)) << c.host;
    }
  }
}

TEST_F(ResolverTest, NamesMayCarryAPortThatTheirEntryAnswers) {
  // The bad ports are 0, 65536 (one past the largest 16-bit value), an empty one and one with a
  // letter after its digits. The last line names zero.example and big.example again without a
  // port, which shows that the bad entries did not claim those names.
  Resolver::setHostsFile(folder.write("hosts",
                                      "127.0.0.1 plain.example api.example:8443\n"
                                      "auth.example:443 127.0.0.2\n"
                                      "::1 six.example:9000\n"
                                      "127.0.0.3 zero.example:0 big.example:65536 empty.example:\n"
                                      "127.0.0.4 letters.example:80a\n"
                                      "127.0.0.5 zero.example big.example\n"));
  using Entry = Resolver::Override;
  // The port belongs to the entry and not to the name: api.example finds 8443, while asking for
  // api.example:8443 finds nothing.
  struct Case {
    const char* host;
    std::optional<Entry> expected;
  } cases[] = {
      {"plain.example", Entry{"127.0.0.1", std::nullopt}},
      {"api.example", Entry{"127.0.0.1", 8443}},
      {"API.Example.", Entry{"127.0.0.1", 8443}},
      {"auth.example", Entry{"127.0.0.2", 443}},
      {"six.example", Entry{"::1", 9000}},
      // A malformed port makes that name unusable on its line; a later line
      // may still name the host.
      {"zero.example", Entry{"127.0.0.5", std::nullopt}},
      {"big.example", Entry{"127.0.0.5", std::nullopt}},
      {"empty.example", std::nullopt},
      {"letters.example", std::nullopt},
      {"api.example:8443", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, Resolver::overrideEntryFor(c.host)) << c.host;
    // overrideFor must agree with the full entry, giving its address and leaving out the port.
    EXPECT_EQ(c.expected ? std::optional<std::string>(c.expected->address) : std::nullopt,
              Resolver::overrideFor(c.host))
        << c.host;
  }
}

TEST_F(ResolverTest, NumericHostsResolveToThemselvesWhateverTheHostsFileSays) {
  Resolver::setHostsFile(folder.write("hosts", "127.0.0.7 127.0.0.1\n"));
  struct Case {
    const char* host;
    const char* expected;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"10.1.2.3", "10.1.2.3"},     {"::1", "::1"},
      {"[::1]", "::1"},           {"[fe80::1:2]", "fe80::1:2"},
  };
  // Brackets around an IPv6 address are accepted and stripped, so [::1] answers ::1.
  for (const auto& c : cases) {
    EXPECT_TRUE(Resolver::isNumericHost(c.host)) << c.host;
    os::ErrorPtr error;
    EXPECT_EQ(std::vector<std::string>{c.expected}, Resolver::resolve(c.host, &error)) << c.host;
    EXPECT_EQ(nullptr, error);
  }
  // Near misses: an IPv4 address with three parts, brackets around IPv4, a closing bracket without
  // its opening one, and plain names.
  for (const char* host : {"localhost", "1.2.3", "[127.0.0.1]", "::1]", "example.com", ""}) {
    EXPECT_FALSE(Resolver::isNumericHost(host)) << host;
  }
}

TEST_F(ResolverTest, UnknownAndReservedNamesFailWithCannotFindHost) {
  Resolver::setHostsFile(folder.write("hosts", "127.0.0.1 known.invalid\n"));
  // The override may still name a reserved host: tests rely on that.
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, Resolver::resolve("known.invalid"));
  // The reserved name counts by itself, in any case, below other labels and with a trailing dot.
  // An empty host fails in the same way.
  for (const char* host : {"nothing.invalid", "INVALID", "deep.name.invalid.", ""}) {
    os::ErrorPtr error;
    EXPECT_TRUE(Resolver::resolve(host, &error).empty()) << host;
    ASSERT_NE(nullptr, error) << host;
    EXPECT_EQ(os::net::kURLErrorDomain, error->domain);
    EXPECT_EQ(os::net::kURLErrorCannotFindHost, error->code);
    EXPECT_EQ("A server with the specified hostname could not be found.",
              error->localizedDescription());
  }
  // Only the last label makes a name reserved, so invalid as the first label does not count.
  EXPECT_FALSE(Resolver::isReservedInvalid("invalid.example"));
}

// The process's resolver object is the lookup above: the override, numeric
// hosts and reserved names answer through it as through Resolver itself.
TEST_F(ResolverTest, TheProcessResolverObjectAnswersAsTheResolver) {
  Resolver::setHostsFile(folder.write("hosts", "127.0.0.3 named.example\n"));
  const auto& resolver = os::net::HostResolver::process();
  ASSERT_NE(nullptr, resolver);
  // Two calls must give the same object, since callers share one resolver for the process.
  EXPECT_EQ(resolver, os::net::HostResolver::process());
  struct Case {
    const char* host;
    std::vector<std::string> expected;
  } cases[] = {
      {"named.example", {"127.0.0.3"}},
      {"[::1]", {"::1"}},
      {"nothing.invalid", {}},
  };
  for (const auto& c : cases) {
    os::ErrorPtr error;
    EXPECT_EQ(c.expected, resolver->resolve(c.host, &error)) << c.host;
    // An error is set exactly when no address came back, so a caller may test either one.
    EXPECT_EQ(c.expected.empty(), error != nullptr) << c.host;
  }
  // A rewritten file is read on the next lookup, as by Resolver.
  Resolver::setHostsFile(folder.write("hosts", "127.0.0.4 named.example\n"));
  // Passing nullptr for the error is allowed when the caller does not want it.
  EXPECT_EQ(std::vector<std::string>{"127.0.0.4"}, resolver->resolve("named.example", nullptr));
}

TEST_F(ResolverTest, MissingFileOverridesNothingAndEnvironmentAppliesWhenNoneIsSet) {
  // A path that does not exist counts as a file without entries and not as a failure.
  Resolver::setHostsFile(folder.file("absent hosts"));
  EXPECT_EQ(std::nullopt, Resolver::overrideFor("api.vendor.example"));

  std::string fromEnv = folder.write("env hosts", "127.0.0.8 env.vendor.example\n");
  std::string set = folder.write("set hosts", "127.0.0.9 env.vendor.example\n");
  const char* previous = getenv("MORVI_HOSTS_FILE");
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  // An empty optional records that the variable was not set at all, which differs from set but
  // empty.
  std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  setenv("MORVI_HOSTS_FILE", fromEnv.c_str(), 1);
  Resolver::setHostsFile(set);
  EXPECT_EQ("127.0.0.9", Resolver::overrideFor("env.vendor.example"));
  Resolver::setHostsFile("");
  EXPECT_EQ("127.0.0.8", Resolver::overrideFor("env.vendor.example"));
  // The file is read on each lookup.
  folder.write("env hosts", "127.0.0.10 env.vendor.example\n");
  EXPECT_EQ("127.0.0.10", Resolver::overrideFor("env.vendor.example"));
  // Puts the environment back for later tests in this process. The checks above are EXPECTs, which
  // do not leave the function, so a failed one still reaches this.
  if (saved) {
    setenv("MORVI_HOSTS_FILE", saved->c_str(), 1);
  } else {
    unsetenv("MORVI_HOSTS_FILE");
  }
}

}  // namespace
