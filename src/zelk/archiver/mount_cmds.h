// The mount and umount commands, and the mount-only parser of the program name zelkfs.
#pragma once

#include "zelk/archiver/argparse.h"
#include "zelk/archiver/parser.h"

namespace zelk {

class Archiver;

// Refuses (exit code 2) without a FUSE binding or a writable mount point, before the
// repository is opened; then mounts and serves until the file system ends.
int do_mount(Archiver& self, argparse::Namespace& ns);
// Runs the system's unmount program; its exit status is the command's exit code.
int do_umount(Archiver& self, argparse::Namespace& ns);

void build_parser_mount_umount(ParserBuildContext& ctx);
// Under the name zelkfs the main parser itself takes mount's arguments and options.
void build_parser_zelkfs(argparse::ArgumentParser& main);

}  // namespace zelk
