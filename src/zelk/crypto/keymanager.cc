/*
 * Moves a repository's key blob between its storage and three backup forms: a key file, a
 * printable page and a paper key with checksums. The constructor learns the key type from the
 * manifest, and that decides whether the blob lives in a key file or in the repository. Exports
 * format the blob already held in keyblob, so it has to be loaded or set first. Both imports fill
 * keyblob and end in store_keyblob, which opens the blob and compares its repository id before
 * anything is written. The paper text and its typed import share the line and checksum helpers and
 * must change together.
 */
#include "zelk/crypto/keymanager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "zelk/crypto/flexikey.h"
#include "zelk/crypto/low_level.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/yes_no.h"
#include "zelk/platform/fd.h"
#include "zelk/platform/os.h"

namespace zelk {

// The page template, embedded at build time from data/paperkey.html.
extern const char kPaperkeyHtml[];
// The array is declared without a bound, so sizeof does not work on it here and the length has to
// come as a symbol of its own.
extern const size_t kPaperkeyHtmlSize;

namespace {

ErrorRegistration<UnencryptedRepo> reg_ur("UnencryptedRepo");
ErrorRegistration<RepoIdMismatch> reg_rim("RepoIdMismatch");
ErrorRegistration<NotAZelkKeyFile> reg_nazk("NotAZelkKeyFile");
ErrorRegistration<KeyBackupUnusable> reg_kbu("KeyBackupUnusable");

// 18 bytes give 36 hexadecimal digits, printed as six groups of six.
constexpr size_t kPaperBytesPerLine = 18;

// Digits in groups of six separated by one blank.
std::string grouped(std::string_view hex) {
  std::string out;
  // The blank goes in front of each group but the first, and the last group may be short: 24252627
  // becomes "242526 27".
  for (size_t i = 0; i < hex.size(); i += 6) {
    if (i) out.push_back(' ');
    out.append(hex.substr(i, 6));
  }
  return out;
}

// Pads to width two with a blank, so 3 gives " 3" and 12 stays as it is. The printout and the
// import prompts both use it, so they look alike.
std::string two_digits(size_t n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? " " + s : s;
}

// The 2-byte big-endian line number followed by the line's bytes: what a line checksum covers.
std::string line_checksum(size_t line, std::string_view piece) {
  std::string data;
  data.push_back(static_cast<char>((line >> 8) & 0xff));
  data.push_back(static_cast<char>(line & 0xff));
  data.append(piece);
  return sha256_truncated(data, 2);
}

// Checksums and the id are produced in lowercase, so typed capitals are folded before they are
// compared.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Dropping the carriage return as well lets lines with CRLF endings through.
std::string without_blanks(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r') out.push_back(c);
  return out;
}

void write_all(int fd, std::string_view data, const std::string& path) {
  // A write may take only part of the data: the view shrinks by what was taken, and an interrupted
  // call is repeated with the same rest.
  while (!data.empty()) {
    ssize_t n = os::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(errno, path);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes `data` to `path` directly ("-" or none: standard output), so that devices and
// FIFOs work; a new file is readable by the owner only.
void write_export(const std::optional<std::string>& path, std::string_view data) {
  if (!path || *path == "-") {
    std::cout << data;
    std::cout.flush();
    // Buffered output may fail only at the flush, so the stream is checked after it; the stream
    // keeps no error number, hence the general EIO.
    if (!std::cout) throw_os_error(EIO, "<stdout>");
    return;
  }
  // The mode counts only when the file is created; an existing file is truncated and keeps its
  // permissions.
  platform::FileDescriptor fd(open_user_file(*path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0600), *path);
  write_all(fd.get(), data, *path);
  fd.close();
}

// Whether the process has a terminal to ask at (a passphrase is read from there, never
// from standard input, which may carry the key backup itself).
bool have_terminal() {
  // Opening /dev/tty fails for a process without a controlling terminal, which is the whole test;
  // the descriptor is not used further.
  int fd = os::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  os::close(fd);
  return true;
}

std::string read_input(const std::string& path) {
  // Stays empty for "-", so standard input is read but not closed on return.
  platform::FileDescriptor owned;
  int fd = 0;
  if (path != "-") {
    // A FIFO waits here for its writer, through any signal that comes meanwhile.
    owned.reset(open_serving_signals(path, O_RDONLY | O_NOCTTY));
    if (!owned) throw_os_error(errno, path);
    fd = owned.get();
  }
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = os::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Past 1 MiB the loop stops and returns what it has, so an endless device cannot fill the
      // memory; judging the text is left to the caller.
      out.append(buf, static_cast<size_t>(n));
      // A key file is a few hundred bytes: anything this large is not one.
      if (out.size() > (size_t{1} << 20)) break;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) {
      check_signals();
      continue;
    }
    throw_os_error(errno, path);
  }
  return out;
}

}  // namespace

// Counts digits, not bytes: 12 digits are 48 bits of the hash, and a `num` above 64 just gives all
// 64.
std::string sha256_truncated(std::string_view data, size_t num) {
  return bin_to_hex(low_level::sha256(data)).substr(0, num);
}

std::string_view paperkey_template() { return std::string_view(kPaperkeyHtml, kPaperkeyHtmlSize); }

// Takes only the key type from the manifest data and decrypts nothing. The repository is not owned
// and must outlive this object; keyblob stays unset until a load or an import.
KeyManager::KeyManager(KeyRepository* repo, std::string_view manifest_data)
    : repository(repo), page_template(paperkey_template()) {
  ZELK_CHECK(repository != nullptr, "key manager without repository");
  cls_ = &identify_key(manifest_data);
  keyblob_storage = cls_->STORAGE;
  if (keyblob_storage == KeyBlobStorage::NO_STORAGE) throw UnencryptedRepo();
  id_hex_ = bin_to_hex(repository->repository_id());
}

void KeyManager::load_keyblob() {
  Key key(*cls_, repository);
  key.repository_id = repository->repository_id();
  if (keyblob_storage == KeyBlobStorage::KEYFILE) {
    std::string text = read_input(FlexiKey::find_key(key));
    size_t nl = text.find('\n');
    // Drops the header line without checking it; a file with no line feed yields an empty blob.
    keyblob = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  } else {
    std::string blob = repository->load_key();
    if (blob.empty()) throw RepoKeyNotFoundError(repository->location_text());
    keyblob = std::move(blob);
  }
}

void KeyManager::check_keyblob() const {
  ZELK_CHECK(keyblob.has_value(), "no key blob to check");
  // A scratch key: what the blob opens to is used for the checks and discarded, and only the text
  // in keyblob is kept.
  Key key(*cls_, repository);
  try {
    // The blob's form is checked before any derivation, so a broken one asks nothing.
    bool opened = FlexiKey::load_blob_text(key, *keyblob, Passphrase::env_passphrase().value_or(Passphrase()));
    // A backup made before a passphrase change opens only with the passphrase of then.
    for (int attempt = 0; !opened && attempt < 3 && have_terminal(); ++attempt)
      opened = FlexiKey::load_blob_text(key, *keyblob, Passphrase::getpass("Enter passphrase for the key backup: "));
    // At most four passphrases have been tried here, one without asking and three typed; with no
    // terminal it was just the first.
    if (!opened) throw KeyBackupUnusable();
  } catch (const UnsupportedKeyFormatError&) {
    throw NotAZelkKeyFile();
  }
  // This id comes from inside the opened blob, so a foreign key under a forged or edited header is
  // still caught.
  if (key.repository_id != repository->repository_id()) throw RepoIdMismatch();
}

void KeyManager::store_keyblob() {
  // Must stay ahead of every branch below, since each of them overwrites the stored key.
  check_keyblob();
  if (keyblob_storage == KeyBlobStorage::KEYFILE) {
    Key key(*cls_, repository);
    key.repository_id = repository->repository_id();
    FlexiKey::write_key_file(FlexiKey::get_existing_or_new_target(key, {}), get_keyfile_data());
  } else if (repository_writer) {
    // The save goes to the repository that the writer passes in. The lambda reads keyblob through
    // this object, so it has to run while the object exists and the blob is unchanged.
    repository_writer([&](KeyRepository& r) { r.save_key(*keyblob); });
  } else {
    repository->save_key(*keyblob);
  }
}

std::string KeyManager::get_keyfile_data() const {
  ZELK_CHECK(keyblob.has_value(), "no key blob loaded");
  std::string out = std::string(FlexiKey::FILE_ID) + " " + id_hex_ + "\n" + *keyblob;
  // Added only when missing: "QUJD" gets a line feed, while a blob that ends in one is not given a
  // second. The header makes `out` non-empty, so back() is valid even for an empty blob.
  if (out.back() != '\n') out.push_back('\n');
  return out;
}


void KeyManager::export_keyfile(const std::optional<std::string>& path) const {
  write_export(path, get_keyfile_data());
}

std::string KeyManager::qr_page() const {
  static constexpr std::string_view kEnd = "</textarea>";
  std::string key_text = get_keyfile_data();
  std::string out;
  size_t pos = 0;
  while (true) {
    // Searches the template and not the output, so inserted key text is not scanned for the end
    // tag.
    size_t at = page_template.find(kEnd, pos);
    if (at == std::string::npos) break;
    out.append(page_template, pos, at - pos);
    out.append(key_text);
    out.append(kEnd);
    pos = at + kEnd.size();
  }
  // Copies the rest after the last end tag; a template without one comes out unchanged.
  out.append(page_template, pos);
  return out;
}

void KeyManager::export_qr(const std::optional<std::string>& path) const { write_export(path, qr_page()); }

std::string KeyManager::paperkey_text() const {
  ZELK_CHECK(keyblob.has_value(), "no key blob loaded");
  // Paper carries the decoded bytes, so the line breaks of the Base64 text are not preserved by a
  // round trip, but the key is.
  std::string binary = FlexiKey::decode_blob_text(*keyblob);
  // Rounds up: 40 bytes give (40 + 17) / 18 = 3 lines, the last with 4 bytes.
  size_t n = (binary.size() + kPaperBytesPerLine - 1) / kPaperBytesPerLine;
  std::string r = grouped(id_hex_.substr(0, 18));
  std::string c = grouped(sha256_truncated(binary, 12));
  // The id line's checksum covers this form without blanks, which is exactly what the import has
  // after it strips and lowercases the typed line.
  std::string ids = std::to_string(n) + "/" + id_hex_.substr(0, 18) + "/" + sha256_truncated(binary, 12);
  std::string out = "To restore key use zelk key import --paper /path/to/repo\n\nZELK PAPER KEY v1\n";
  out += "id: " + std::to_string(n) + " / " + r + " / " + c + " - " + sha256_truncated(ids, 2) + "\n";
  for (size_t i = 0; i < n; ++i) {
    std::string_view piece = std::string_view(binary).substr(i * kPaperBytesPerLine, kPaperBytesPerLine);
    out += two_digits(i + 1) + ": " + grouped(bin_to_hex(piece)) + " - " + line_checksum(i + 1, piece) + "\n";
  }
  return out;
}

void KeyManager::export_paperkey(const std::optional<std::string>& path) const { write_export(path, paperkey_text()); }

void KeyManager::import_keyfile(const std::string& path) {
  import_keyfile_text(user_file([&] { return read_input(path); }));
}

void KeyManager::import_keyfile_text(std::string_view text) {
  std::string header = std::string(FlexiKey::FILE_ID) + " " + id_hex_ + "\n";
  if (text.substr(0, header.size()) != header) {
    // The full header did not match. Text that at least starts with the file marker is taken for
    // another repository's key, even when just the case of the id digits differs.
    if (!text.starts_with(FlexiKey::FILE_ID)) throw NotAZelkKeyFile();
    throw RepoIdMismatch();
  }
  // Replaced before the check, so after a refused import keyblob holds the refused text although
  // nothing was stored.
  keyblob = std::string(text.substr(header.size()));
  store_keyblob();
}

// The outer loop covers a whole attempt, from the id line to the overall checksum; the inner loops
// repeat a single line until it is accepted. Nothing is stored until an attempt is complete.
KeyManager::PaperImport KeyManager::import_paperkey(std::istream& in, std::ostream& out) {
  bool ended = false;
  auto read_line = [&]() -> std::optional<std::string> {
    std::string line;
    // A last line without a line feed still counts as an answer; only a read that yields nothing
    // marks the end of input.
    if (!std::getline(in, line) && line.empty()) {
      ended = true;
      return std::nullopt;
    }
    return line;
  };
  // An empty answer asks whether to abort; true when the import ends here.
  auto abort_asked = [&] {
    YesOptions o;
    o.msg = "Abort import? [yN]:";
    o.ofile = &out;
    o.input = read_line;
    // Input that ends at this question also ends the import, whatever yes() makes of the missing
    // answer.
    return yes(o) || ended;
  };
  // One answer with its blanks removed; none when the import ends.
  auto answer = [&](const std::string& prompt) -> std::optional<std::string> {
    out << prompt << std::flush;
    auto line = read_line();
    if (!line) return std::nullopt;
    std::string a = without_blanks(*line);
    // When the user declines to abort, the empty string is returned and the caller rejects it as a
    // line without '-', which prompts again.
    if (a.empty() && abort_asked()) return std::nullopt;
    return a;
  };
  auto finish_aborted = [&] {
    out << "\n - aborted\n" << std::flush;
    return ended ? PaperImport::InputEnded : PaperImport::Aborted;
  };

  out << "Note: No line editing available due to missing readline support\n";
  while (true) {
    size_t n = 0;
    std::string want_overall;
    while (true) {
      auto a = answer("id: ");
      if (!a) return finish_aborted();
      size_t dash = a->find('-');
      if (dash == std::string::npos || a->find('-', dash + 1) != std::string::npos) {
        out << "each line must contain exactly one '-', try again\n";
        continue;
      }
      std::string data = lower_ascii(a->substr(0, dash)), checksum = lower_ascii(a->substr(dash + 1));
      // The test for npos matters: npos + 1 wraps to 0 and would search from the start again.
      size_t s1 = data.find('/'), s2 = s1 == std::string::npos ? s1 : data.find('/', s1 + 1);
      if (s2 == std::string::npos || data.find('/', s2 + 1) != std::string::npos) {
        out << "the id line must contain exactly three '/', try again\n";
        continue;
      }
      // Checked before the fields are read, so a slip in the count or the id is reported as a
      // typing error and not as a foreign key.
      if (sha256_truncated(data, 2) != checksum) {
        out << "line checksum did not match, try same line again\n";
        continue;
      }
      std::string count = data.substr(0, s1);
      // Real keys take a few dozen lines; a longer count is a typing error.
      if (count.empty() || count.size() > 4 || count.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(count) == 0) {
        out << "internal error while parsing length\n";
        continue;
      }
      // At most four characters, all of them digits, get this far, so stoul neither throws nor
      // overflows and n lies between 1 and 9999.
      n = std::stoul(count);
      // The checksum matched, so typing the line again would not help and the import ends with an
      // error.
      if (data.substr(s1 + 1, s2 - s1 - 1) != id_hex_.substr(0, 18)) throw RepoIdMismatch();
      want_overall = data.substr(s2 + 1);
      break;
    }
    std::string binary;
    for (size_t i = 1; i <= n; ++i) {
      while (true) {
        auto a = answer(two_digits(i) + ": ");
        if (!a) return finish_aborted();
        size_t dash = a->find('-');
        if (dash == std::string::npos || a->find('-', dash + 1) != std::string::npos) {
          out << "each line must contain exactly one '-', try again\n";
          continue;
        }
        auto bytes = hex_to_bin(lower_ascii(a->substr(0, dash)));
        if (!bytes) {
          out << "only characters 0-9 and a-f and '-' are valid, try again\n";
          continue;
        }
        if (line_checksum(i, *bytes) != lower_ascii(a->substr(dash + 1))) {
          out << "line checksum did not match, try line " << i << " again\n";
          continue;
        }
        // Appended only once accepted, so a rejected line leaves the earlier ones in place.
        binary += *bytes;
        break;
      }
    }
    // Catches what the two-digit line checksums let through, such as lines from the printout of
    // another key of this repository. A new attempt starts at the id line with an empty buffer.
    if (sha256_truncated(binary, 12) != want_overall) {
      out << "The overall checksum did not match, retry or enter a blank line to abort.\n";
      continue;
    }
    std::string b64 = base64_encode(binary), blob;
    // Restores the stored form: lines of up to 70 Base64 characters, each with a line feed, so 100
    // characters become lines of 70 and 30.
    for (size_t i = 0; i < b64.size(); i += 70) blob += b64.substr(i, 70) + "\n";
    keyblob = std::move(blob);
    // Matching checksums prove only that the paper was copied correctly; a damaged key on it is
    // still refused here by an exception.
    store_keyblob();
    return PaperImport::Stored;
  }
}

}  // namespace zelk
