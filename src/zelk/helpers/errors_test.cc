/*
 * Checks the error helpers through their visible results: the exit code, the message texts, the
 * names, and the lookup of error kinds by name. Most cases build an error directly and compare its
 * text. Others throw one and catch it by a base type, which pins the class relations that handlers
 * rely on. The exit code and the registry are shared by the whole process, so the tests touching
 * them reset or register first.
 */
#include "zelk/helpers/errors.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

struct Repository {
  ZELK_ERROR_KIND(DoesNotExist, Error, "Repository.DoesNotExist", "Repository {} does not exist.", false);
};

TEST(ExitCode, OnlyRises) {
  // A code left by an earlier test would show up in the results below, so the test starts from a
  // reset one.
  reset_ec_for_tests();
  EXPECT_EQ(set_ec(2), 2);
  EXPECT_EQ(set_ec(1), 2);
  EXPECT_EQ(set_ec(0), 2);
  reset_ec_for_tests();
  EXPECT_EQ(set_ec(0), 0);
  EXPECT_EQ(set_ec(1), 1);
}

TEST(Errors, TemplatesAndNames) {
  EXPECT_EQ(Error("boom").get_message(), "Error: boom");
  EXPECT_EQ(ExtensionModuleError().get_message(),
            "The Zelk binary extension modules do not seem to be properly installed.");
  Repository::DoesNotExist e("/r");
  EXPECT_EQ(e.get_message(), "Repository /r does not exist.");
  EXPECT_EQ(e.qualname(), "Repository.DoesNotExist");
  EXPECT_EQ(e.name(), "DoesNotExist");
  EXPECT_EQ(e.exit_code(), 2);
  EXPECT_FALSE(e.traceback());
  EXPECT_EQ(ExtensionModuleError().qualname(), "ExtensionModuleError");
}

// A field without an argument stays in the text as it is, and surplus arguments are dropped;
// neither case throws.
TEST(Errors, TemplateFields) {
  struct Case {
    const char* tmpl;
    std::vector<Value> args;
    const char* want;
  } cases[] = {
      {"plain", {}, "plain"},
      {"{} and {}", {Value("a"), Value(3)}, "a and 3"},
      {"{1}-{0}", {Value("a"), Value("b")}, "b-a"},
      {"{!r}", {Value("it's")}, "\"it's\""},
      {"{0!r} {0}", {Value("x")}, "'x' x"},
      {"{} {}", {Value("only")}, "only {}"},
      {"{}", {Value("a"), Value("surplus")}, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_error_template(c.tmpl, c.args), c.want) << c.tmpl;
}

TEST(Errors, IntegrityKindsAreCipherFailures) {
  try {
    throw DecompressionError("bad");
  } catch (const CryptoIntegrityError& e) {
    EXPECT_EQ(e.get_message(), "Decompression error: bad");
    EXPECT_TRUE(e.traceback());
  }
  IntegrityError ie("x");
  // Reading through the base type shows that the values follow the object's real kind.
  const Error& as_error = ie;
  EXPECT_EQ(as_error.exit_code(), 2);
  EXPECT_EQ(as_error.qualname(), "IntegrityError");
}

TEST(Errors, OSErrorText) {
  EXPECT_EQ(OSError(13, std::string("x")).get_message(), "[Errno 13] Permission denied: 'x'");
  EXPECT_EQ(OSError::for_fd(9, 5).get_message(), "[Errno 9] Bad file descriptor: <FD 5>");
  EXPECT_EQ(OSError(2).get_message(), "[Errno 2] No such file or directory");
  EXPECT_EQ(OSError(2, std::string("a\xff")).get_message(),
            "[Errno 2] No such file or directory: 'a\\udcff'");
}

TEST(Errors, RegistryAndTrace) {
  static ErrorRegistration<Repository::DoesNotExist> reg("Repository.DoesNotExist");
  // Found by its last part alone, although it was registered under the dotted name.
  auto e = make_error_by_name("DoesNotExist", {Value("/x")});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->qualname(), "Repository.DoesNotExist");
  EXPECT_EQ(e->get_message(), "Repository /x does not exist.");
  EXPECT_EQ(make_error_by_name("NoSuchKind", {}), nullptr);
  // Raised by name, the error is of its own kind, so that its handlers catch it.
  EXPECT_THROW(raise_error_by_name("Repository.DoesNotExist", {Value("/x")}), Repository::DoesNotExist);
  // An unknown name makes the call return normally, so code after it still runs.
  EXPECT_NO_THROW(raise_error_by_name("NoSuchKind", {}));
  std::string t = Error("m").trace_text();
  // With a start position of 0, rfind tests for a prefix only.
  EXPECT_EQ(t.rfind("Traceback (most recent call last):", 0), 0u);
  EXPECT_NE(t.find("Error: Error: m"), std::string::npos);
}

TEST(Errors, InternalCheckIsNotAnError) {
  try {
    ZELK_CHECK(1 == 2, "math");
    FAIL();
  } catch (const Error&) {
    FAIL() << "internal error must not be an Error";
  } catch (const InternalError& e) {
    EXPECT_NE(std::string(e.what()).find("math"), std::string::npos);
  }
}

}  // namespace
}  // namespace zelk
