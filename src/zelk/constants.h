// Values the whole program shares: the program version, repository, chunking,
// key-derivation and cache limits and defaults, record key sets, manifest constants.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace zelk {

// Program version text and its leading release numbers.
constexpr std::string_view VERSION = "2.0.0b5";
// (major, minor, patch) from VERSION; throws InternalError if not all integers.
std::tuple<int, int, int> version_release();

constexpr int64_t MAX_DATA_SIZE = 20971479;
constexpr int64_t MAX_OBJECT_SIZE = MAX_DATA_SIZE + 41 + 8;
constexpr int DEFAULT_SEGMENTS_PER_DIR = 1000;
constexpr int64_t DEFAULT_MAX_SEGMENT_SIZE = 524288000;
constexpr int64_t MAX_SEGMENT_SIZE_LIMIT = (int64_t{1} << 32) - MAX_OBJECT_SIZE;
constexpr int IDS_PER_CHUNK = 3;
constexpr int64_t BUFSIZE = 10485760;
constexpr int MAX_ARCHIVES = 400000;
constexpr int LIST_SCAN_LIMIT = 100000;
constexpr int FD_MAX_AGE = 240;
constexpr int UMASK_DEFAULT = 0077;
constexpr int STDIN_MODE_DEFAULT = 0660;
// Seconds between the checkpoints of commands that write archives, unless asked otherwise.
constexpr int64_t CHECKPOINT_INTERVAL = 1800;

// A shared block of MAX_DATA_SIZE zero bytes (allocated on first use).
std::string_view zeros();

constexpr std::string_view CH_BUZHASH = "buzhash";
constexpr std::string_view CH_FIXED = "fixed";
constexpr std::string_view CH_FAIL = "fail";
constexpr int CHUNK_MIN_EXP = 19;
constexpr int CHUNK_MAX_EXP = 23;
constexpr int HASH_MASK_BITS = 21;
constexpr int HASH_WINDOW_SIZE = 4095;

struct ChunkerParamsConst {
  std::string_view algo;
  int min_exp, max_exp, mask_bits, window_size;
};
constexpr ChunkerParamsConst CHUNKER_PARAMS{CH_BUZHASH, CHUNK_MIN_EXP, CHUNK_MAX_EXP, HASH_MASK_BITS,
                                            HASH_WINDOW_SIZE};
constexpr ChunkerParamsConst ITEMS_CHUNKER_PARAMS{CH_BUZHASH, 15, 19, 17, 4095};

constexpr int CH_DATA = 0;
constexpr int CH_ALLOC = 1;
constexpr int CH_HOLE = 2;

constexpr std::string_view FILES_CACHE_MODE_UI_DEFAULT = "ctime,size,inode";
constexpr std::string_view FILES_CACHE_MODE_DISABLED = "d";
constexpr std::string_view ISO_FORMAT_NO_USECS = "%Y-%m-%dT%H:%M:%S";
constexpr std::string_view DASHES =
    "------------------------------------------------------------------------------";

constexpr int PBKDF2_ITERATIONS = 100000;
struct Argon2Args {
  int time_cost, memory_cost, parallelism;
  std::string_view type;
};
constexpr Argon2Args ARGON2_ARGS{3, 65536, 4, "id"};
constexpr int ARGON2_SALT_BYTES = 16;

constexpr std::string_view CACHE_TAG_NAME = "CACHEDIR.TAG";
constexpr std::string_view CACHE_TAG_CONTENTS = "Signature: 8a477f597d28d172789f06886806bc55";
extern const std::string_view REPOSITORY_README;
extern const std::string_view CACHE_README;

const std::vector<std::string>& ITEM_KEYS();
const std::vector<std::string>& REQUIRED_ITEM_KEYS();
const std::vector<std::string>& ARCHIVE_KEYS();
const std::vector<std::string>& REQUIRED_ARCHIVE_KEYS();

// The manifest's object id: 32 zero bytes.
const std::string& MANIFEST_ID();
const std::vector<std::string>& AI_HUMAN_SORT_KEYS();

// Start-up checks the driver runs before a command.
void check_platform_features();   // throws LibcTooOld
void check_extension_modules();   // throws ExtensionModuleError

// Interface versions the native components report, and the ones required.
struct ComponentVersion {
  std::string_view component, reported, required;
};
std::vector<ComponentVersion> extension_module_versions();

}  // namespace zelk
