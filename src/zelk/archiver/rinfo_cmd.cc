/*
 * Collects facts about a repository, its key and its local cache and prints them as text or JSON.
 * The handler gathers the id, security directory and cache statistics first, because both forms
 * need them, and then the JSON branch returns early. The text form is built as one string and
 * written in one go. Nothing in the handler alters the repository.
 */
#include "zelk/archiver/rinfo_cmd.h"

#include <iostream>

#include "zelk/archiver/archiver.h"
#include "zelk/archiver/formatters.h"
#include "zelk/cache.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/item.h"
#include "zelk/manifest.h"
#include "zelk/repository.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

const char* const kEpilog = R"(
This command displays detailed information about the repository.

The "Original size" is the size of the data that all archives hold together,
the "Deduplicated size" the size (before compression) of all chunks in the
repository, each counted once. "Unique chunks" counts the chunks, "Total
chunks" their references. The deduplicated sizes that ``zelk info`` shows
for single archives do not add up to it: a chunk that two archives share counts
in neither of their deduplicated sizes.
)";

}  // namespace

int do_rinfo(Archiver& self, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  Manifest& manifest = manifest_of(ctx);
  // The path and the statistics used below belong to LocalCache, not to the general cache
  // interface. The pointer cast yields null for another cache type, which the check turns into a
  // clear failure.
  auto* cache = dynamic_cast<LocalCache*>(&cache_of(ctx));
  ZELK_CHECK(cache != nullptr, "rinfo opens the local cache");
  const bool iec = ns.flag("iec");
  const std::string id_hex = bin_to_hex(repo.access->repository_id());
  const std::string security_dir = get_security_dir(id_hex);
  LocalCache::Stats stats = cache_stats(*cache);

  if (ns.flag("json")) {
    // The security directory is no part of the repository or cache data, so it is handed over as
    // an extra entry.
    Value::Map extra{{Value("security_dir"), Value(security_dir)}};
    json_print(basic_json_data(json_manifest_info(repo, manifest), json_cache(*cache, stats), Value(std::move(extra))));
    return self.exit_code;
  }

  Value::Map info = repository_info(repo);
  // Searches the pairs one by one and returns a reference into info, which must therefore outlive
  // its uses. A missing name throws instead of falling back to a default, so a renamed entry is
  // noticed at once.
  auto field = [&](const char* name) -> const Value& {
    for (const auto& [k, v] : info)
      if (k.is_str() && k.as_str() == name) return v;
    throw InternalError(std::string("repository info lacks ") + name);
  };
  const Key& key = *manifest.key;
  std::string out;
  out += "Repository ID: " + id_hex + "\n";
  out += "Location: " + repo.canonical_location + "\n";
  out += "Repository version: " + std::to_string(field("version").as_int()) + "\n";
  out += std::string("Append only: ") + (field("append_only").as_bool() ? "True" : "False") + "\n";
  // Authenticated modes protect data against changes but do not hide it, so they are reported as
  // not encrypted. A further key type without encryption has to be added here, or it would show as
  // "Yes" with its name.
  if (key.is(PlaintextKey) || key.is(AuthenticatedKey) || key.is(Blake2AuthenticatedKey))
    out += "Encrypted: No\n";
  else
    out += "Encrypted: Yes (" + std::string(key.NAME()) + ")\n";
  // Only keys stored in a key file get this line. If no target is set, the path is left blank.
  if (key.STORAGE() == KeyBlobStorage::KEYFILE) out += "Key file: " + key.target.value_or("") + "\n";
  int64_t quota = field("storage_quota").as_int();
  out += "Storage quota: " + format_file_size(double(field("storage_quota_use").as_int()), 2, false, iec) + " used";
  // A quota of 0 means that there is no limit, so the line then ends after "used".
  if (quota) out += " out of " + format_file_size(double(quota), 2, false, iec);
  out += "\n";
  out += "Cache: " + cache->path + "\n";
  out += "Security dir: " + security_dir + "\n";
  out += cache->stats_text(stats) + "\n";
  std::cout << out;
  std::cout.flush();
  return self.exit_code;
}

void build_parser_rinfo(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(
      ctx, "rinfo", {"", "Show repository infos", command_epilog(kEpilog), false, "show repository information", {}});
  p.add_argument({"--json"}, Arg().dest("json").store_true().help("format output as JSON"));
  set_handler(p, "rinfo", as_command(with_repository(command_declaration("rinfo"), do_rinfo)));
}

}  // namespace zelk
