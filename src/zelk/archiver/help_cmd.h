// The `help` command (help on the program, a command or a help topic), the four help
// topics, and the fallbacks that print a parser's help.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zelk/archiver/argparse.h"
#include "zelk/archiver/parser.h"

namespace zelk {

// Topic name -> text in the help markup, in the topics' own order.
const std::vector<std::pair<std::string, std::string>>& help_topics();

// Prints `parser`'s help on standard output; returns 0.
int do_subcommand_help(const argparse::ArgumentParser& parser);
// The same for the main parser (the main fallback).
int do_maincommand_help(const argparse::ArgumentParser& parser);

// The help command's work: `topic` empty for the main help. Writes to standard output;
// an unknown topic is a usage error of the main parser (throws argparse::ParserExit).
void print_help_for(const argparse::ArgumentParser& main,
                    const std::vector<std::pair<std::string, argparse::ArgumentParser*>>& commands,
                    const std::string& topic, bool epilog_only, bool usage_only);

// Registers the `help` command.
void build_parser_help(ParserBuildContext& ctx);

}  // namespace zelk
