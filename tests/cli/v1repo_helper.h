// Test support: writes a version-1 repository as our own previous format had it, for the
// transfer tests: a store of legacy PUT entries, objects in the single-envelope layout
// (plain 2-byte-header chunks, headerless legacy zlib, size-obfuscated chunks), version-1
// items and archive records, a version-1 manifest; in the legacy counter mode "repokey"
// (key blob in the config) or unencrypted ("none"). Also turns single records of today's
// repositories into their version-1 form (archive records, hints). Not part of the program.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/helpers/value.h"

namespace zelk::test {

enum class V1Layout { Plain, LegacyZlib, Obfuscated, ObfuscatedZlib };

class V1RepoWriter {
 public:
  // Creates the repository at `path` (which must not exist). `mode`: "repokey" or "none".
  // The counter reservation of the legacy mode goes to the store and to a scratch
  // security directory, so that the caller's own records stay untouched.
  V1RepoWriter(std::string path, std::string mode, std::string passphrase = "secret");
  ~V1RepoWriter();
  V1RepoWriter(const V1RepoWriter&) = delete;
  V1RepoWriter& operator=(const V1RepoWriter&) = delete;

  // Stores `data` as one content chunk in `layout` (Plain with `compressor` in its header);
  // returns its version-1 chunk-list entry [id, size, csize].
  Value put_chunk(std::string_view data, V1Layout layout, std::string_view compressor = "lz4");
  // The stored bytes (the envelope) of an object written so far.
  const std::string& stored(std::string_view id) const;
  // Adds an archive of `items` (maps as version 1 packed them; None values kept) with the
  // record keys of `record` (cmdline, time, chunker_params, ...); the item stream is cut
  // into pieces of about `piece_size` bytes.
  void add_archive(const std::string& name, const std::vector<Value::Map>& items, const Value::Map& record,
                   size_t piece_size = 200);
  // Writes the manifest, the segment of PUT entries and the commit, and marks the store as
  // version 1. Nothing may be added afterwards.
  void finish();

  std::string id_hash(std::string_view data) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Stores the record of archive `name` in today's repository at `path` (key mode none) again in
// its version-1 form: "version" 1 and the stream piece ids as "items" in place of "item_ptrs".
// The old record and its pointer chunks are deleted, the manifest is written and the
// transaction committed (the local cache resynchronises when it sees the new manifest).
void store_record_as_version1(const std::string& path, const std::string& name);

// Replaces the hints of the last transaction of the repository at `path` by hints of version
// 1: only "segments" and "compact", with the values they had, unless `edit` changes the map
// before it is written. Their integrity data in integrity.N is brought in line
// (with_integrity) or removed.
void store_hints_as_version1(const std::string& path, bool with_integrity,
                             const std::function<void(Value::Map&)>& edit = {});

}  // namespace zelk::test
