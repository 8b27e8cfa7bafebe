/*
 * Checks the integrity-checked file classes on real files in a temporary directory. Writing yields
 * a small JSON text of digests, and reading with that text either gives back the bytes or ends in
 * FileIntegrityError. The fixture's write and read helpers wrap this round trip, so a test can
 * write a file, alter or rename it behind the class's back and read it again. Further tests cover
 * digests kept in a side file and saving through a temporary while chosen system calls are made to
 * fail.
 */
#include "zelk/crypto/file_integrity.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "zelk/checksums.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/platform/os.h"
#include "log_capture.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;


class FileIntegrity : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelk-fi-XXXXXX";
    // mkdtemp() fills in the X's in place, so the template must be a writable array. The
    // assignment copies the result before the array goes out of scope.
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string p(const std::string& name) const { return dir + "/" + name; }
  // The digest text is taken after close(), because the final digest also covers the total length.
  // A given filename is hashed in place of the path's own name.
  std::string write_file(const std::string& path, std::string_view data,
                         std::optional<std::string> filename = std::nullopt) {
    IntegrityCheckedFile f(path, true, filename);
    f.write(data);
    f.close();
    return *f.integrity_data();
  }
  // The final check happens in close(), so the bytes are returned only if it did not throw.
  std::string read_file(const std::string& path, const std::string& idata,
                        std::optional<std::string> filename = std::nullopt) {
    IntegrityCheckedFile f(path, false, filename, idata);
    std::string out = f.read();
    f.close();
    return out;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir;
};

TEST_F(FileIntegrity, KnownAnswerForTheStoredText) {
  // Name "hints.5", no content: the hash covers the padded name length, the
  // name, the padded part name length, "final" and the length 0.
  std::string idata = write_file(p("hints.5"), "");
  // Lengths are right-aligned in ten columns: nine spaces and "7" for the letters of "hints.5",
  // nine spaces and "5" for those of "final". The closing content length is not padded.
  std::string input = std::string(9, ' ') + "7" + "hints.5" + std::string(9, ' ') + "5" + "final" + "0";
  EXPECT_EQ(idata, "{\"algorithm\": \"XXH64\", \"digests\": {\"final\": \"" + bin_to_hex(xxh64(input)) + "\"}}");

  std::string idata2 = write_file(p("x.tmp"), "abc", "index.12");
  // The explicit name is hashed, not "x.tmp": "index.12" has 8 letters, and the 3 bytes of "abc"
  // give the last "3".
  std::string input2 = std::string(9, ' ') + "8" + "index.12" + "abc" + std::string(9, ' ') + "5final3";
  EXPECT_EQ(idata2, "{\"algorithm\": \"XXH64\", \"digests\": {\"final\": \"" + bin_to_hex(xxh64(input2)) + "\"}}");
}

TEST_F(FileIntegrity, TemporaryNameBindsToFinalName) {
  std::string idata = write_file(p("index.7.tmp"), "payload", "index.7");
  fs::rename(p("index.7.tmp"), p("index.7"));
  EXPECT_EQ(read_file(p("index.7"), idata), "payload");
  // The copy has the same bytes and digest text, so only the name hashed by the reader can make it
  // fail.
  fs::copy_file(p("index.7"), p("index.8"));
  EXPECT_THROW(read_file(p("index.8"), idata), FileIntegrityError);
}

TEST_F(FileIntegrity, ContentAndLengthChangesFail) {
  std::string idata = write_file(p("f"), "0123456789");
  EXPECT_EQ(read_file(p("f"), idata), "0123456789");
  {  // one byte appended: the reader reads only the old length, yet fails
    // The stream is a temporary and closes at the end of the statement, so the extra byte is in
    // the file before the reader opens it.
    std::ofstream(p("f"), std::ios::binary | std::ios::app) << "X";
    IntegrityCheckedFile f(p("f"), false, std::nullopt, idata);
    EXPECT_EQ(f.read(10), "0123456789");
    // The ten bytes read are unchanged, so this failure shows that close() also notices data
    // beyond what was read.
    EXPECT_THROW(f.close(), FileIntegrityError);
  }
  fs::resize_file(p("f"), 9);
  EXPECT_THROW(read_file(p("f"), idata), FileIntegrityError);
  // Opening for output truncates, and the new text again has ten bytes. Only the last digit
  // differs, so the length cannot be what gives it away.
  std::ofstream(p("f"), std::ios::binary) << "0123456788";
  EXPECT_THROW(read_file(p("f"), idata), FileIntegrityError);
}

TEST_F(FileIntegrity, IntegrityDataHandling) {
  std::ofstream(p("f"), std::ios::binary) << "data";
  // No data: no verification.
  {
    IntegrityCheckedFile f(p("f"), false);
    EXPECT_EQ(f.read(), "data");
    f.close();
  }
  // Unknown algorithm: warning, unverified read.
  EXPECT_EQ(read_file(p("f"), R"({"algorithm": "MD5", "digests": {"final": "00"}})"), "data");
  // Malformed: FileIntegrityError at construction.
  for (const char* bad : {R"({"algorithm": "XXH64", "digests": {"other": "00"}})", "not json", "[1]",
                          R"({"algorithm": "XXH64"})", R"({"algorithm": "XXH64", "digests": {"final": 5}})"}) {
    EXPECT_THROW(IntegrityCheckedFile(p("f"), false, std::nullopt, std::string(bad)), FileIntegrityError) << bad;
  }
}

TEST_F(FileIntegrity, PartsAndSha512) {
  std::string idata;
  {
    IntegrityCheckedFile f(p("f"), true);
    f.write("head");
    // Records a digest of what has been hashed so far under the name "header". A reader has to
    // make the same call at the same position, here after four bytes.
    f.hash_part("header");
    f.write("body");
    f.close();
    idata = *f.integrity_data();
  }
  auto parsed = parse_integrity_data("f", idata);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->digests.size(), 2u);
  EXPECT_EQ(parsed->digests[0].first, "header");
  EXPECT_EQ(parsed->digests[1].first, "final");
  {
    IntegrityCheckedFile f(p("f"), false, std::nullopt, idata);
    EXPECT_EQ(f.read(4), "head");
    f.hash_part("header");
    EXPECT_EQ(f.read(), "body");
    f.close();
  }
  {  // a reader that skips the part fails
    IntegrityCheckedFile f(p("f"), false, std::nullopt, idata);
    // Reads all eight bytes, so the digest at the following call covers "headbody" and not the
    // "head" that the writer recorded.
    f.read();
    EXPECT_THROW(f.hash_part("header"), FileIntegrityError);
  }
  // A SHA512 text (as another writer may produce) is verified with SHA-512.
  std::ofstream(p("g"), std::ios::binary) << "abc";
  auto make = [&](const std::string& digest) {
    return "{\"algorithm\": \"SHA512\", \"digests\": {\"final\": \"" + digest + "\"}}";
  };
  std::string good;
  {
    // The wrapper needs a file to wrap, but the hash is fed by hand below and nothing is read
    // through it.
    BufferedFile dummy(p("g"), false);
    SHA512FileHashingWrapper h(dummy, false);
    // Same layout as in the known answer test: padded name length 1, "g", the content, padded 5,
    // "final" and the content length 3.
    h.update(std::string(9, ' ') + "1g" + "abc" + std::string(9, ' ') + "5final3");
    good = h.hexdigest();
    EXPECT_EQ(good.size(), 128u);
  }
  EXPECT_EQ(read_file(p("g"), make(good)), "abc");
  // The digest has the right number of digits, so it is refused for its value and not for its
  // form.
  EXPECT_THROW(read_file(p("g"), make(std::string(128, '0'))), FileIntegrityError);
}

TEST_F(FileIntegrity, ErrorInWritingScopeProducesNothing) {
  try {
    DetachedIntegrityCheckedFile f(p("d.tmp"), true, "d");
    f.write("x");
    // Unwinding destroys the file object without close(), and that path must leave no side file
    // under either name.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(p("d.integrity")));
  EXPECT_FALSE(fs::exists(p("d.tmp.integrity")));
}

TEST_F(FileIntegrity, DetachedSideFile) {
  {
    DetachedIntegrityCheckedFile f(p("chunks.tmp"), true, "chunks");
    // Even an empty file must get a side file on close(), or a later read would go unverified.
    f.write("");
    f.close();
  }
  fs::rename(p("chunks.tmp"), p("chunks"));
  ASSERT_TRUE(fs::exists(p("chunks.integrity")));
  EXPECT_EQ(slurp(p("chunks.integrity")).substr(0, 36), "{\"algorithm\": \"XXH64\", \"digests\": {\"");
  {
    DetachedIntegrityCheckedFile f(p("chunks"), false);
    EXPECT_EQ(f.read(), "");
    f.close();
  }
  std::ofstream(p("chunks"), std::ios::binary) << "z";
  {
    DetachedIntegrityCheckedFile f(p("chunks"), false);
    f.read();
    EXPECT_THROW(f.close(), FileIntegrityError);
  }
  fs::remove(p("chunks.integrity"));
  {  // no side file: unverified
    DetachedIntegrityCheckedFile f(p("chunks"), false);
    EXPECT_EQ(f.read(), "z");
    f.close();
  }
  // An unreadable side file must not pass for an absent one, since absence means reading without
  // verification.
  fs::create_directory(p("chunks.integrity"));  // exists but unreadable as a file
  EXPECT_THROW(DetachedIntegrityCheckedFile(p("chunks"), false), FileIntegrityError);
}

// Names in the directory, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FileIntegrity, SavedFilesReplaceTheOldOneAndBindTheFinalName) {
  // The returned callback holds its own copy of the text, because the parameter is gone by the
  // time the callback runs.
  auto fill = [](std::string data) { return [data](IntegrityCheckedFile& f) { f.write(data); }; };
  std::string old_idata = save_integrity_checked(p("chunks"), fill("old"));
  std::string idata = save_integrity_checked(p("chunks"), fill("new contents"));
  EXPECT_EQ(read_file(p("chunks"), idata), "new contents");
  EXPECT_THROW(read_file(p("chunks"), old_idata), FileIntegrityError);
  // Detached: the side file is named after the final name, not the temporary.
  std::string d_idata = save_integrity_checked(p("a.compact"), fill("index"), std::nullopt, true);
  EXPECT_EQ(slurp(p("a.compact.integrity")), d_idata);
  // The exact listing also proves that no temporary is left and that the save without the detached
  // option made no side file.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a.compact", "a.compact.integrity", "chunks"}));
  {
    DetachedIntegrityCheckedFile f(p("a.compact"), false);
    EXPECT_EQ(f.read(), "index");
    f.close();
  }
}

TEST_F(FileIntegrity, AFailedSaveLeavesTheOldFileAndNoTemporary) {
  std::string idata = save_integrity_checked(p("files"), [](IntegrityCheckedFile& f) { f.write("kept"); });
  struct Case {
    const char* what;
    os::Op op;  // an operation on the temporary "files-..." that fails
  } cases[] = {{"write", os::Op::Write}, {"sync", os::Op::Fdatasync}, {"rename", os::Op::Rename}};
  for (const auto& c : cases) {
    auto plan = std::make_shared<os::FaultPlan>();
    // The pattern meets the temporary only: the final path ends in "/files" without a dash.
    plan->fail(c.op, "/files-", ENOSPC);
    {
      // The plan ends with this block, so the listing and the read below run on working system
      // calls.
      os::ScopedFaultPlan sp(plan);
      EXPECT_THROW(save_integrity_checked(p("files"), [](IntegrityCheckedFile& f) { f.write("lost"); }), OSError)
          << c.what;
    }
    EXPECT_GE(plan->calls(c.op, "/files-"), 1) << c.what;  // the failure was met
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"files"}) << c.what;
    EXPECT_EQ(read_file(p("files"), idata), "kept") << c.what;
  }
  // A failure of the caller's own writing cleans up the same way.
  EXPECT_THROW(save_integrity_checked(p("files"), [](IntegrityCheckedFile&) { throw Error("stopped"); }), Error);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"files"});
}

}  // namespace
}  // namespace zelk
