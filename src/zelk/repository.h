// The local repository store: a transactional key-value store of objects in one
// directory (README, config, data/ segments, index.N, hints.N, integrity.N, nonce,
// lock). Owns its segment log, its index and its lock for the time it is open.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/hashindex.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/value.h"
#include "zelk/loggedio.h"
#include "zelk/platform/base.h"
#include "zelk/repository_lock.h"

namespace zelk {

// One INI section's keys and values, in file order.
using ConfigSection = std::vector<std::pair<std::string, std::string>>;
// A parsed INI text: section name -> keys, in file order.
using ConfigFile = std::vector<std::pair<std::string, ConfigSection>>;
// Parses INI text (no interpolation; continuation lines begin with white space and
// are joined by line feeds). Throws Error on a malformed text.
ConfigFile parse_config(std::string_view text);
// Writes "[section]", "key = value" lines (a multi-line value continues on lines
// beginning with a tab) and an empty line per section.
std::string format_config(const ConfigFile& config);

class Repository {
 public:
  ZELK_ERROR_KIND(DoesNotExist, Error, "Repository.DoesNotExist", "Repository {} does not exist.", false);
  ZELK_ERROR_KIND(AlreadyExists, Error, "Repository.AlreadyExists", "A repository already exists at {}.", false);
  ZELK_ERROR_KIND(PathAlreadyExists, Error, "Repository.PathAlreadyExists", "There is already something at {}.",
                  false);
  ZELK_ERROR_KIND(ParentPathDoesNotExist, Error, "Repository.ParentPathDoesNotExist",
                  "The parent path of the repo directory [{}] does not exist.", false);
  ZELK_ERROR_KIND(InvalidRepository, Error, "Repository.InvalidRepository",
                  "{} is not a valid repository. Check repo config.", false);
  ZELK_ERROR_KIND(InvalidRepositoryConfig, Error, "Repository.InvalidRepositoryConfig",
                  "{} does not have a valid configuration. Check repo config [{}].", false);
  ZELK_ERROR_KIND(CheckNeeded, ErrorWithTraceback, "Repository.CheckNeeded",
                  "Inconsistency detected. Please run \"zelk check {}\".", true);
  ZELK_ERROR_KIND(ObjectNotFound, ErrorWithTraceback, "Repository.ObjectNotFound",
                  "Object with key {} not found in repository {}.", true);
  ZELK_ERROR_KIND(InsufficientFreeSpaceError, Error, "Repository.InsufficientFreeSpaceError",
                  "Insufficient free space to complete transaction (required: {}, available: {}).", false);
  ZELK_ERROR_KIND(StorageQuotaExceeded, Error, "Repository.StorageQuotaExceeded",
                  "The storage quota ({}) has been exceeded ({}). Try deleting some archives.", false);
  // destroy and repair would remove committed data, which append-only mode keeps.
  ZELK_ERROR_KIND(AppendOnlyMode, Error, "Repository.AppendOnlyMode", "{} is in append-only mode", false);
  ZELK_ERROR_KIND(DamagedFile, Error, "Repository.DamagedFile",
                  "The repository file {} is unusable ({}). Please run \"zelk check --repair -r {}\".", false);
  using SegmentNumbersExhausted = zelk::SegmentNumbersExhausted;
  // The COMMIT entry is durable but the index files are not: a warning, since the next
  // command rebuilds them from the segments.
  class IndexNotWritten : public Error {
   public:
    using Error::Error;
    std::string_view name() const override { return "IndexNotWritten"; }
    std::string_view qualname() const override { return "Repository.IndexNotWritten"; }
    std::string_view tmpl() const override {
      return "The transaction is committed, but its index was not written ({}). The next command rebuilds it "
             "from the segments.";
    }
    int exit_code() const override { return EXIT_WARNING; }
  };

  struct Options {
    bool create = false;
    std::optional<bool> exclusive = false;  // none: shared, upgraded when a transaction starts
    std::optional<double> lock_wait;        // seconds; none: wait forever
    bool lock = true;
    bool append_only = false;
    std::optional<int64_t> storage_quota;
    bool make_parent_dirs = false;
  };

  // Touches nothing on disk; enter() creates (when asked) and opens.
  explicit Repository(std::string path, Options options);
  Repository(std::string path) : Repository(std::move(path), Options{}) {}
  // Still holding its lock: rolls back, closes and logs a programming error.
  ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // Scope entry: create once when asked, then open with the requested lock.
  void enter();
  // Scope exit. With an error passing (error non-null), the transaction is rolled
  // back, after a full disk or at the end of the segment numbers with cleanup; then
  // close. Never throws for the rollback.
  void exit(std::exception_ptr error = nullptr);
  // Runs f inside the scope: enter, f(), exit (with the error when f throws).
  template <class F>
  auto with(F&& f) {
    enter();
    try {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        exit();
      } else {
        auto r = f();
        exit();
        return r;
      }
    } catch (...) {
      exit(std::current_exception());
      throw;
    }
  }

  const std::string& path() const { return path_; }
  std::string id_str() const;
  const std::string& id() const { return id_; }
  std::optional<int> version() const { return version_; }
  bool append_only() const { return append_only_; }
  std::optional<int64_t> storage_quota() const { return storage_quota_; }
  int64_t storage_quota_use() const { return storage_quota_use_; }
  uint64_t max_segment_size() const { return max_segment_size_; }
  uint64_t segments_per_dir() const { return segments_per_dir_; }
  int64_t additional_free_space() const { return additional_free_space_; }
  bool created() const { return created_; }
  const ConfigFile& config() const { return config_; }
  LoggedIO& io() { return *io_; }

  // True when path holds a repository README. Never throws.
  static bool is_repository(const std::string& path);
  // Throws AlreadyExists / PathAlreadyExists.
  static void check_can_create_repository(const std::string& path);
  void create(const std::string& path);
  // Replaces config, erasing the old one securely (it may hold a key blob).
  void save_config(const std::string& path, const ConfigFile& config);
  void save_key(std::string_view keydata);
  std::string load_key() const;
  // Whether the exclusive lock is held (or locking is off): what the counter calls need.
  bool exclusive_lock_held() const;
  // The next unreserved counter value, or none; needs the exclusive lock.
  std::optional<uint64_t> get_free_nonce();
  void commit_nonce_reservation(uint64_t next_unreserved, std::optional<uint64_t> start_nonce);
  // Refused in append-only mode (AppendOnlyMode); deletes config first, then the whole directory.
  void destroy();
  // Removes a repository this object created in this run, append-only or not (a directory
  // that was there before, empty, stays). Never throws.
  void destroy_created();
  void break_lock();
  void migrate_lock(const platform::ProcessId& old_id, const platform::ProcessId& new_id);
  void open(const std::string& path, bool exclusive, std::optional<double> lock_wait, bool lock);
  // id, version, append_only, storage_quota, storage_quota_use.
  Value::Map info();
  void close();

  // ---- transactions ----
  std::optional<uint64_t> get_index_transaction_id() const;
  // The highest N of any index.N, hints.N or integrity.N: the last transaction whose
  // commit was once durable (their files are written only after it).
  std::optional<uint64_t> latest_state_transaction_id() const;
  // Brings the index in line with the committed segments (replaying when needed).
  void check_transaction();
  std::optional<uint64_t> get_transaction_id();
  void prepare_txn(std::optional<uint64_t> transaction_id, bool do_cleanup = true);
  NSIndex open_index(std::optional<uint64_t> transaction_id, bool auto_recover = true);
  void write_index();
  // Ends the transaction durably: free-space check, COMMIT entry, then (compact, and not
  // in append-only mode) compaction of the segments whose freeable share exceeds
  // threshold, then the index files. Throws InsufficientFreeSpaceError before anything
  // is written when the disk lacks room, StorageQuotaExceeded for a doomed transaction.
  void commit(bool compact = false, double threshold = 0.1);
  // Copies the live entries of sparse segments into new segments and deletes the sources
  // once a COMMIT after the copies is durable. Inside an active transaction, after its COMMIT.
  void compact_segments(double threshold = 0.1);
  // Throws InsufficientFreeSpaceError when the file system lacks the room a commit (and a
  // compaction) needs; rolls back with cleanup first, or destroys a repository this
  // object created. A free-space figure that cannot be read only logs a warning.
  void check_free_space();
  // Forgets the transaction; one doomed by the quota also loses its segment files at once.
  void rollback();
  void replay_segments(std::optional<uint64_t> index_transaction_id, std::optional<uint64_t> segments_transaction_id);

  // ---- check and repair ----
  // Verifies every entry of the committed segments and compares the rebuilt index with the
  // committed one; true when no error was found (or when repairing). With repair, salvages
  // damaged segments, drops uncommitted ones, adds a missing COMMIT and writes the rebuilt
  // index. max_duration > 0 (seconds): a partial check of segment entries only, resumed
  // by the next partial run. Needs no active transaction; repair is refused in
  // append-only mode and together with max_duration.
  bool check(bool repair = false, double max_duration = 0);

  // One segment entry of a low-level scan (id and data none where the entry has none).
  struct LowLevelEntry {
    std::optional<std::string> id;
    std::optional<std::string> data;
    uint8_t tag = 0;
    uint64_t segment = 0;
    uint64_t offset = 0;
  };
  // Every entry of every segment file, committed or not; a damaged segment is logged and
  // skipped.
  class LowLevelScan {
   public:
    std::optional<LowLevelEntry> next();

   private:
    friend class Repository;
    LowLevelScan(LoggedIO& io, std::vector<std::pair<uint64_t, std::string>> segments,
                 std::optional<uint64_t> offset)
        : io_(&io), segments_(std::move(segments)), offset_(offset) {}
    LoggedIO* io_;
    std::vector<std::pair<uint64_t, std::string>> segments_;
    std::optional<uint64_t> offset_;
    size_t pos_ = 0;
    std::optional<SegmentEntryIterator> it_;
    bool single_done_ = false;
  };
  // All segments, or only `segment`; with an offset exactly the one entry there.
  LowLevelScan scan_low_level(std::optional<uint64_t> segment = std::nullopt,
                              std::optional<uint64_t> offset = std::nullopt);

  // ---- key-value operations ----
  size_t len();
  bool contains(std::string_view id);
  std::vector<std::string> list(std::optional<size_t> limit = std::nullopt,
                                std::optional<std::string> marker = std::nullopt, uint32_t mask = 0,
                                uint32_t value = 0);
  struct ScanState {
    uint64_t segment = 0, offset = 0, end_segment = 0;
  };
  // Live ids in on-disk order, at most `limit`, and the state to resume from.
  std::pair<std::vector<std::string>, ScanState> scan(size_t limit, std::optional<ScanState> state = std::nullopt);
  uint32_t flags(std::string_view id, uint32_t mask = 0xFFFFFFFFu, std::optional<uint32_t> value = std::nullopt);
  std::vector<uint32_t> flags_many(const std::vector<std::string>& ids, uint32_t mask = 0xFFFFFFFFu,
                                   std::optional<uint32_t> value = std::nullopt);
  // The object's data (read_data false: its metadata prefix). ObjectNotFound when absent.
  std::string get(std::string_view id, bool read_data = true);
  // An object's entry found on the calling thread, to be read on another: read() gives what
  // get() would have given, with the same checks and errors. It holds a descriptor of its own,
  // so the store may go on (and close its descriptors) meanwhile.
  class LocatedObject {
   public:
    // The stored size of the object (its data, without the entry header).
    uint64_t size() const { return size_; }
    // Safe on any thread, also beside other reads of the same object's segment.
    std::string read() const;

   private:
    friend class Repository;
    struct Segment;
    std::shared_ptr<const Segment> segment_;
    std::string id_;
    uint64_t offset_ = 0, size_ = 0;
  };
  // Where get(id) reads: ObjectNotFound and DamagedFile as get() throws them.
  LocatedObject locate(std::string_view id);
  // Lazily yields get() results in the order of the ids.
  class GetMany {
   public:
    GetMany(Repository& repo, std::vector<std::string> ids, bool read_data)
        : repo_(repo), ids_(std::move(ids)), read_data_(read_data) {}
    std::optional<std::string> next() {
      if (pos_ >= ids_.size()) return std::nullopt;
      return repo_.get(ids_[pos_++], read_data_);
    }

   private:
    Repository& repo_;
    std::vector<std::string> ids_;
    bool read_data_;
    size_t pos_ = 0;
  };
  GetMany get_many(std::vector<std::string> ids, bool read_data = true, bool is_preloaded = false);
  void put(std::string_view id, std::string_view data, bool wait = true);
  // put of data handed over: it may still be being written when this returns (a failure is
  // raised by a later call of the transaction, at the latest by commit).
  void put_owned(std::string_view id, std::string data, bool wait = true);
  void delete_(std::string_view id, bool wait = true);
  // The local store works synchronously: always none.
  std::optional<Value> async_response(bool wait = true);
  void preload(const std::vector<std::string>& ids);

  // Transaction state, for inspection.
  const std::map<uint64_t, int64_t>& segments() const { return segments_; }
  const std::map<uint64_t, int64_t>& compact_map() const { return compact_; }
  const std::map<std::string, std::vector<uint64_t>>& shadow_index() const { return shadow_index_; }
  bool transaction_active() const { return transaction_active_; }

 private:
  void ensure_index();
  // The hints of a transaction as stored (version 1: only segments, and in `compact` the
  // segments to recount). Throws on a missing or damaged file.
  struct StoredHints {
    int version = 2;
    std::map<uint64_t, int64_t> segments, compact;
    int64_t storage_quota_use = 0;
    std::map<std::string, std::vector<uint64_t>> shadow_index;
    bool shadow_complete = false;
  };
  StoredHints read_hints(uint64_t transaction_id);
  // Makes the stored hints the transaction state; version 1 is upgraded (the listed segments'
  // freeable bytes recounted against the committed index, which is loaded when needed).
  void load_hints(uint64_t transaction_id);
  // Counts the freeable bytes of one segment from its entries and the index.
  void rebuild_sparse(uint64_t segment);
  std::optional<std::string> read_integrity(uint64_t transaction_id, const std::string& key);
  // Entry headers of a segment (no data), every checksum verified; IntegrityError on damage.
  struct EntryHeader {
    uint8_t tag;
    std::string id;
    uint64_t offset;
    uint64_t size;
  };
  std::vector<EntryHeader> read_segment_headers(uint64_t segment);
  void update_index_from_segment(uint64_t segment);
  void update_index_from_entries(uint64_t segment, const std::vector<EntryHeader>& entries);
  void shadow_add(std::string_view id, uint64_t segment);
  void supersede(std::string_view id, const NSIndexEntry& old);
  // put's work; `owned`, when given, holds `data` and is handed to the segment writer.
  void put_entry(std::string_view id, std::string_view data, std::string* owned);
  void complete_xfer(bool intermediate, std::vector<uint64_t>& segments_to_delete);
  // The steps of compact_segments; a Compaction holds what they share.
  struct Compaction;
  void compact_segment(uint64_t segment, Compaction& run);
  void compact_put(const SegmentEntry& e, uint64_t segment, Compaction& run);
  void compact_delete(const std::string& id, uint64_t segment, Compaction& run);
  // Reads index.T. A damaged or unrecognised file gives none, its reason and error; a
  // missing file and unreadable integrity data propagate. No logging, no recovery.
  std::optional<NSIndex> try_read_index(uint64_t transaction_id, std::string& failure, std::exception_ptr& error);
  void rollback_with_cleanup();
  // The steps of check; a CheckRun holds its mode, error flag, transaction and committed index.
  struct CheckRun;
  // Sets the transaction to check up to (none when the repository holds no data) and the
  // committed index to compare with (none when it is missing or unusable).
  void choose_check_transaction(CheckRun& run);
  // Reads index.T and hints.T of the last commit into `run`; reports damage, `failure` its reason.
  void read_committed_index(CheckRun& run, uint64_t transaction_id, std::string& failure);
  // Verifies the segments up to the transaction (the full mode rebuilds the index from them,
  // the partial mode resumes and stops as last_segment_checked says).
  void check_segments(CheckRun& run);
  // One segment's entry headers; a damaged segment is reported and, with repair, recovered
  // and read again (its failure then propagates), else taken as empty.
  std::vector<EntryHeader> check_segment_file(CheckRun& run, uint64_t segment, const std::string& filename);
  // Logs how the rebuilt index differs from the committed one (a count mismatch is an error).
  void compare_committed_index(CheckRun& run);
  // Before the repair writes the index files of `transaction_id`: removes empty directories
  // at their paths; throws DamagedFile for one that is not empty.
  void clear_state_file_obstacles(uint64_t transaction_id);
  // Throws DamagedFile when a directory stands at the path of a state file.
  void refuse_directory(const std::string& fn) const;
  void require_exclusive_lock() const;
  std::string config_value(const std::string& key, const std::string& dflt = {}) const;
  void set_config_value(const std::string& key, std::string value);
  // False when the key was absent.
  bool remove_config_value(const std::string& key);
  Value::Map hints_map() const;

  std::string path_;
  Options opts_;
  std::optional<int> version_;
  std::string id_;
  ConfigFile config_;
  uint64_t max_segment_size_ = 0;
  uint64_t segments_per_dir_ = 0;
  int64_t additional_free_space_ = 0;
  bool append_only_ = false;
  std::optional<int64_t> storage_quota_;
  std::unique_ptr<LoggedIO> io_;
  std::unique_ptr<RepositoryLock> lock_;
  std::optional<NSIndex> index_;
  // The descriptor that locate() handed out last, kept for the next object of that segment.
  std::shared_ptr<const LocatedObject::Segment> located_;
  std::map<uint64_t, int64_t> segments_;
  std::map<uint64_t, int64_t> compact_;
  std::map<std::string, std::vector<uint64_t>> shadow_index_;
  // The shadow index lists every segment holding a superseded put of its ids (true for
  // state this code built from an empty repository or a full replay), so a DELETE whose id
  // it does not list hides nothing and may be dropped. Hints without the mark keep the
  // conservative rule (such DELETE entries are copied forward).
  bool shadow_complete_ = true;
  int64_t storage_quota_use_ = 0;
  bool transaction_active_ = false;
  std::shared_ptr<StorageQuotaExceeded> transaction_doomed_;
  std::optional<bool> exclusive_;
  std::optional<double> lock_wait_;
  bool do_lock_;
  bool do_create_;
  bool created_ = false;
  bool made_dir_ = false;  // create() made the directory (else it filled an empty one)
  // Removes what create() made: the directory it made, or what it put into an empty one.
  void remove_created() noexcept;
};

}  // namespace zelk
