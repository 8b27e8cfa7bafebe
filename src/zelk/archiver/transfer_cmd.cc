#include "zelk/archiver/transfer_cmd.h"

#include <iostream>
#include <map>
#include <memory>

#include "zelk/archive.h"
#include "zelk/archiver/archiver.h"
#include "zelk/cache.h"
#include "zelk/helpers/argerrors.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/manifest.h"
#include "zelk/repoobj.h"
#include "zelk/upgrade.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

const char* const kEpilog = R"(
This command transfers archives from one repository to another repository.
Optionally, it can also upgrade the transferred data.

Suggested use for general purpose archive transfer (not repo upgrades)::

    # initialize DST_REPO reusing key material from SRC_REPO, so that
    # chunking and chunk id generation will work in the same way as before.
    zelk --repo=DST_REPO rcreate --other-repo=SRC_REPO --encryption=DST_ENC

    # transfer archives from SRC_REPO to DST_REPO
    zelk --repo=DST_REPO transfer --other-repo=SRC_REPO --dry-run  # check what it would do
    zelk --repo=DST_REPO transfer --other-repo=SRC_REPO            # do it!
    zelk --repo=DST_REPO transfer --other-repo=SRC_REPO --dry-run  # check! anything left?

The default is to transfer all archives, including checkpoint archives.

You could use the misc. archive filter options to limit which archives it will
transfer, e.g. using the -a option. This is recommended for big
repositories with multiple data sets to keep the runtime per invocation lower.

For repository upgrades (e.g. from a zelk 1.x repo to a zelk 2.0 repo), you will
need to use the upgrader --upgrader=From12To20, which converts the items, the
stored chunks and the archive metadata to the current format::

    zelk --repo=DST_REPO rcreate --other-repo=SRC_REPO --encryption=DST_ENC
    zelk --repo=DST_REPO transfer --other-repo=SRC_REPO --upgrader=From12To20

Chunks are copied in their compressed form: they are decrypted with the source
key and encrypted with the destination key, never decompressed. Chunks that the
destination already holds are only referenced. Each archive is committed on its
own, so an interrupted transfer can be run again: archives already present in
the destination are skipped.
)";

std::string error_text(const Exception& e) { return e.get_message(); }

// The source repository has the version-1 layout when its manifest reads with the legacy codec.
int source_version(Manifest& other_manifest) {
  return dynamic_cast<RepoObj1*>(other_manifest.repo_objs.get()) ? 1 : 2;
}

}  // namespace

int do_transfer(Archiver& self, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  Manifest& manifest = manifest_of(ctx);
  ChunkCache& cache = cache_of(ctx);
  RepositoryRef& other_repo = other_repository_of(ctx);
  Manifest& other_manifest = other_manifest_of(ctx);
  const bool dry_run = ns.flag("dry_run");
  const bool progress = ns.flag("progress");

  if (!uses_same_id_hash(*other_manifest.key, *manifest.key)) {
    self.print_error(
        "You must keep the same ID hash ([HMAC-]SHA256 or BLAKE2b) or deduplication will break. "
        "Use a related repository!");
    return EXIT_ERROR;
  }
  if (!uses_same_chunker_secret(*other_manifest.key, *manifest.key)) {
    self.print_error("You must use the same chunker secret or deduplication will break. Use a related repository!");
    return EXIT_ERROR;
  }

  ArchiveListArgs list_args = archive_list_args(ns);
  list_args.consider_checkpoints = true;
  std::vector<ArchiveInfo> selected = other_manifest.archives.list_considering(list_args);
  if (selected.empty()) return self.exit_code;

  std::vector<std::string> name_errors;
  for (const ArchiveInfo& a : selected) {
    try {
      archivename_validator()(a.name);
    } catch (const ArgumentTypeError& e) {
      name_errors.push_back(error_text(e));
    }
  }
  if (!name_errors.empty()) {
    self.print_error("Invalid archive names detected, please rename them before transfer:");
    for (const std::string& e : name_errors) self.print_error(e);
    return EXIT_ERROR;
  }

  std::map<std::string, std::unique_ptr<Archive>> sources;
  std::vector<std::string> comment_errors;
  for (const ArchiveInfo& a : selected) {
    auto archive = std::make_unique<Archive>(other_manifest, a.name);
    try {
      comment_validator()(archive->comment.value_or(std::string()));
    } catch (const ArgumentTypeError& e) {
      comment_errors.push_back(a.name + ": " + error_text(e));
    }
    sources[a.name] = std::move(archive);
  }
  if (!comment_errors.empty()) {
    self.print_error("Invalid archive comments detected, please fix them before transfer:");
    for (const std::string& e : comment_errors) self.print_error(e);
    return EXIT_ERROR;
  }

  const std::string upgrader_name = ns.get<std::string>("upgrader");
  const UpgraderInfo* info = find_upgrader(upgrader_name);
  if (!info) {
    self.print_error("No such upgrader: " + upgrader_name);
    return EXIT_ERROR;
  }
  const int version = source_version(other_manifest);
  if (version == 1 && info->name != "From12To20")
    throw Error("To transfer from a zelk 1.x repo, you need to use: --upgrader=From12To20");
  // From12To20 reads version-1 chunk layouts; applied to version-2 data it would cut two
  // bytes off every copied chunk.
  if (version != info->source_version)
    throw Error("The upgrader " + upgrader_name + " is for version " + std::to_string(info->source_version) +
                " repositories, but the source repository has version " + std::to_string(version) +
                ". Use --upgrader=NoOp for version 2 repositories.");
  std::unique_ptr<Upgrader> upgrader = info->make(&cache);

  for (const ArchiveInfo& a : selected) {
    const std::string& name = a.name;
    int64_t transfer_size = 0, present_size = 0;
    if (!dry_run && manifest.archives.contains(name)) {
      std::cout << name << ": archive is already present in destination repo, skipping." << std::endl;
      continue;
    }
    std::unique_ptr<Archive> archive;
    if (!dry_run) {
      std::cout << name << ": copying archive to destination repo..." << std::endl;
      ArchiveOptions ao;
      ao.create = true;
      ao.progress = progress;
      ao.log_json = ns.flag("log_json");
      ao.iec = ns.flag("iec");
      archive = std::make_unique<Archive>(manifest, name, &cache, ao);
    }
    upgrader->new_archive(archive.get());
    Archive& source = *sources.at(name);
    auto items = source.iter_items();
    while (std::optional<Item> item = items()) {
      if (item->has_part() && item->part()) continue;
      if (item->has_chunks()) {
        ChunkList chunks;
        if (!dry_run) chunks.reserve(item->chunks().size());
        for (const ChunkListEntry& c : item->chunks()) {
          const int64_t size = static_cast<int64_t>(c.size());
          if (cache.seen_chunk(c.id(), size) == 0) {
            if (!dry_run) {
              std::string cdata = other_repo.access->get(c.id());
              auto [meta, data] = other_manifest.repo_objs->parse(c.id(), cdata, false);
              cdata.clear();
              auto [new_meta, new_data] = upgrader->upgrade_compressed_chunk(std::move(meta), std::move(data));
              AddChunkOptions o;
              o.wait = false;
              o.compress = false;
              o.size = size;
              o.ctype = static_cast<int>(new_meta.at(Value("ctype")).as_int());
              o.clevel = static_cast<int>(new_meta.at(Value("clevel")).as_int());
              chunks.push_back(cache.add_chunk(c.id(), new_meta, new_data, archive->stats, o));
              repo.access->async_response(false);
            }
            transfer_size += size;
          } else {
            if (!dry_run) chunks.push_back(cache.chunk_incref(c.id(), archive->stats));
            present_size += size;
          }
        }
        if (!dry_run) {
          item->set_chunks(std::move(chunks));
          archive->stats.nfiles += 1;
        }
      }
      if (!dry_run) {
        Item upgraded = upgrader->upgrade_item(std::move(*item));
        archive->add_item(upgraded, progress);
      }
    }
    if (!dry_run) {
      if (progress) archive->stats.show_progress(std::nullopt, true);
      SaveOptions so;
      so.additional_metadata = upgrader->upgrade_archive_metadata(source.metadata);
      so.stats = &archive->stats;
      archive->save(std::nullopt, so);
      std::cout << name << ": finished. transfer_size: " << format_file_size(double(transfer_size))
                << " present_size: " << format_file_size(double(present_size)) << std::endl;
    } else if (transfer_size == 0) {
      std::cout << name << ": completed" << std::endl;
    } else {
      std::cout << name << ": incomplete, transfer_size: " << format_file_size(double(transfer_size))
                << " present_size: " << format_file_size(double(present_size)) << std::endl;
    }
  }
  return self.exit_code;
}

void build_parser_transfer(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(
      ctx, "transfer",
      {"", "Transfer of archives from another repository", command_epilog(kEpilog), false,
       "transfer of archives from another repository", {}});
  p.add_argument({"-n", "--dry-run"}, Arg().dest("dry_run").store_true()
                                         .help("do not change repository, just check"));
  define_other_repo_option(p, "transfer archives from the other repository");
  p.add_argument({"--upgrader"}, Arg().metavar("UPGRADER").dest("upgrader").default_value(std::string("NoOp"))
                                     .help("use the upgrader to convert transferred data (default: no conversion)"));
  define_archive_filters_group(p);
  OtherRepositoryDecl other;
  other.manifest = true;
  other.compatibility = std::vector<CompatOperation>{CompatOperation::READ};
  // The source key's derivation runs while the destination's key is unlocked.
  other.unlock_alongside = true;
  RepoCommandFunc inner =
      with_other_repository(other, with_repository(command_declaration("transfer"), do_transfer));
  set_handler(p, "transfer", as_command([inner](Archiver& self, Namespace& ns, CommandContext& c) {
                // Without a source there is nothing to open, this repository included.
                if (!other_repository_params(ns, std::nullopt)) throw Error(MISSING_OTHER_REPOSITORY_TEXT);
                return inner(self, ns, c);
              }));
}

}  // namespace zelk
