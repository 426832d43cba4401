#include "tools/corvane_patch/cli_options.hpp"

#include <algorithm>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "engine/files/text.hpp"
#include "tools/corvane_patch/cli_commands.hpp"
#include "tools/corvane_patch/mapped_input.hpp"

namespace tools {
namespace {

// ---- the command table ------------------------------------------------------------------

const char* const kMainHelp =
    "Usage: corvane-patch <command> [options]\n"
    "\n"
    "Makes, inspects and applies Corvane patches (.qzpatch) without the window.\n"
    "\n"
    "Commands:\n"
    "  make3ds    make a 3DS patch from original and translated CIA files\n"
    "  makesteam  make a Steam patch from an original and a translated installation\n"
    "  inspect    show what a patch file holds\n"
    "  apply      apply a patch with the window's checks and outcomes\n"
    "\n"
    "\"corvane-patch <command> --help\" shows a command's options.\n"
    "Exit status: 0 on success, 1 when the work fails, 2 for a bad command line.\n";

// An option that takes one value, "--name VALUE" or "--name=VALUE". Every occurrence is kept, so
// that one given twice is a usage error rather than a silent choice of one.
CLI::Option* value_option(CLI::App& app, const char* name, const char* value, const char* meaning)
{
    return app.add_option(name)
        ->description(meaning)
        ->type_name(value)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

CLI::Option* flag_option(CLI::App& app, const char* name, const char* meaning)
{
    return app.add_flag(name)->description(meaning)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void declare_make3ds(CLI::App& app)
{
    value_option(app, "--original-game", "CIA", "the base-game CIA file that users own")->required();
    value_option(app, "--translated-game", "CIA", "the translated base-game CIA file")->required();
    value_option(app, "--original-dlc", "CIA", "the DLC CIA file that users own");
    value_option(app, "--translated-dlc", "CIA", "the translated DLC CIA file");
    value_option(app, "--settings", "FILE", "release settings to read the key and IV from and to update")->required();
    value_option(app, "--output", "PATCH", "the patch file to write (.qzpatch)")->required();
    value_option(app, "--chat-link", "URL", "chat invitation address, for a new settings FILE");
    value_option(app, "--forum-link", "URL", "forum address, for a new settings FILE");
    value_option(app, "--threads", "N", "threads for the delta (default: one per core)");
    flag_option(app, "--force", "replace an existing PATCH, and digests that FILE holds for another original");
    flag_option(app, "--quiet", "no progress bar, even on a terminal");
}

void declare_makesteam(CLI::App& app)
{
    value_option(app, "--original", "FOLDER", "the installation that users own")->required();
    value_option(app, "--translated", "FOLDER", "the translated installation")->required();
    value_option(app, "--output", "PATCH", "the patch file to write (.qzpatch)")->required();
    value_option(app, "--threads", "N", "threads for the deltas (default: one per core)");
    flag_option(app, "--force", "replace an existing PATCH");
    flag_option(app, "--quiet", "no progress bar, even on a terminal");
}

void declare_inspect(CLI::App& app)
{
    app.add_option("PATCH")->required()->expected(1);
    value_option(app, "--settings", "FILE", "release settings holding the key and IV");
}

void declare_apply(CLI::App& app)
{
    app.add_option("PATCH")->required()->expected(1);
    // Which of these a patch needs depends on its kind, known once the patch is read.
    value_option(app, "--game", "CIA", "the base-game CIA file (3DS)");
    value_option(app, "--dlc", "CIA", "the DLC CIA file (3DS)");
    value_option(app, "--output", "FOLDER", "the folder for the patched CIA files (3DS)");
    value_option(app, "--steam", "FOLDER", "the Steam installation folder");
    value_option(app, "--settings", "FILE", "release settings (default: those shipped with the program)");
    value_option(app, "--catalogue", "FILE", "message catalogue msg.json (default: the shipped one)");
    value_option(app, "--threads", "N", "threads for the work (default: one per core)");
    flag_option(app, "--quiet", "no progress bar, even on a terminal");
}

struct command {
    const char* name;
    // The usage lines and the description, hand-written; the options follow, listed from the
    // parser's own declarations so that the two cannot drift apart.
    const char* usage;
    void (*declare)(CLI::App&);
    int (*run)(const arguments&);
};

const std::vector<command>& commands()
{
    static const std::vector<command> table = {
        {"make3ds",
         "Usage: corvane-patch make3ds --original-game CIA --translated-game CIA\n"
         "           [--original-dlc CIA --translated-dlc CIA] --settings FILE --output PATCH\n"
         "           [--chat-link URL --forum-link URL] [--threads N] [--force] [--quiet]\n"
         "\n"
         "Makes a 3DS patch. Each section (the base game, and the DLC when both DLC files are\n"
         "given) carries the translated CIA file's bytes before and after its RomFS as they are,\n"
         "and a bsdiff 4 delta that turns the original RomFS into the translated one. The base\n"
         "game's RomFS is that of the first content, the DLC's that of the largest content.\n"
         "The pieces are encrypted with the key and IV of the release settings FILE, whose\n"
         "gameromfshash (and, with a DLC, dlcromfshash) are then set to the MD5 of the original\n"
         "RomFS. A FILE that does not exist yet is created with a fresh random key and IV and the\n"
         "two links, which are then required. Ship that FILE with the patcher as its release.ini.\n"
         "Before the patch takes its name, it is read back and applied to the original files, and\n"
         "what it rebuilds must have the translated files' MD5; otherwise nothing is written.\n"
         "Refused without --force: a PATCH that exists already, and a FILE whose digest differs\n"
         "from the original RomFS's (patches made earlier with FILE would refuse the game).\n"
         "Refused always: translated files that are the original ones.\n",
         declare_make3ds, run_make3ds},
        {"makesteam",
         "Usage: corvane-patch makesteam --original FOLDER --translated FOLDER --output PATCH\n"
         "           [--threads N] [--force] [--quiet]\n"
         "\n"
         "Makes a Steam patch from two installation folders: one file entry, with the original\n"
         "file's MD5 and a bsdiff 4 delta, for every file under \"nativeDX11x64\" whose bytes\n"
         "differ, in sorted order. Files outside \"nativeDX11x64\" are not compared. Both folders\n"
         "must hold the same files there, and each name must fit the 72 bytes of an entry.\n"
         "Each entry is checked as make3ds checks its sections. Refused: folders whose files\n"
         "are all the same (the patch would change nothing), and a PATCH that exists already,\n"
         "unless --force is given.\n",
         declare_makesteam, run_makesteam},
        {"inspect",
         "Usage: corvane-patch inspect PATCH [--settings FILE]\n"
         "\n"
         "Shows the patch's kind. For a 3DS patch: its two section descriptors and, with the\n"
         "release settings, whether the payload decrypts and the sizes of the pieces. For a\n"
         "Steam patch: its file table. Without --settings, the release settings that ship with\n"
         "the program are used when there are any. Fails when the payload does not decrypt.\n",
         declare_inspect, run_inspect},
        {"apply",
         "Usage: corvane-patch apply PATCH --game CIA [--dlc CIA] --output FOLDER\n"
         "       corvane-patch apply PATCH --steam FOLDER\n"
         "           [--settings FILE] [--catalogue FILE] [--threads N] [--quiet]\n"
         "\n"
         "Applies PATCH with the window's checks and outcomes.\n"
         "3DS patch: the RomFS of the base-game CIA must have the MD5 gameromfshash (and that of\n"
         "the DLC CIA dlcromfshash); then the patched CIA files are written into FOLDER under the\n"
         "catalogue's names \"gamename\" and \"dlcname\".\n"
         "Steam patch: the installation FOLDER is copied to \"VELDRFRPATCH\" beside it and the\n"
         "listed files whose MD5 matches are patched in the copy; nothing is done when that\n"
         "folder exists already.\n"
         "The patch kind goes to standard output as the window writes it, then the window's\n"
         "success message; a failure or a partial result gives the window's error message on\n"
         "standard error and exit status 1. A progress bar is drawn on a terminal: the stage,\n"
         "and where it counts bytes, the percentage, MiB done of the total, speed and time left.\n",
         declare_apply, run_apply},
    };
    return table;
}

// One command's parser: its options, a help flag of its own, and leftovers (unknown options,
// extra arguments) kept for a message of ours rather than CLI11's.
struct command_parser {
    CLI::App* app = nullptr;
    CLI::Option* help = nullptr;
    CLI::Option* positional = nullptr;  // PATCH, for the commands that take one
};

bool takes_value(const CLI::Option& opt)
{
    return opt.get_expected_max() > 0;
}

// A command's help: the hand-written part, then "Options:" with every option declared, the names
// in a column of 24 characters.
std::string help_text(const command& cmd, const command_parser& parser)
{
    std::string text = std::string(cmd.usage) + "\nOptions:\n";
    for (const CLI::Option* opt : parser.app->get_options()) {
        if (opt == parser.help || opt->get_positional())
            continue;
        std::string name = opt->get_name();
        if (takes_value(*opt))
            name += " " + opt->get_type_name();
        name.resize(std::max<std::size_t>(name.size() + 2, 24), ' ');
        text += "  " + name + opt->get_description() + "\n";
    }
    return text;
}

bool is_option_word(const std::string& word)
{
    return word.size() > 1 && word[0] == '-';
}

// The first thing wrong with what CLI11 made of one command's words, in the order a reader of
// the command line meets them: an unknown option, an option given twice, with no value or with
// one it does not take, then a missing or unexpected argument, then a missing option.
// `handed_back`: words after "--" that CLI11 gave back to the program once the command's
// arguments were all there.
std::optional<std::string> misuse(const command_parser& parser, const std::vector<std::string>& handed_back,
                                  bool value_cut_off, const std::string& last_word)
{
    // Leftovers before "--" that look like options are unknown options; the others, and all
    // those after it, are arguments with no place.
    std::optional<std::string> unexpected;
    bool after_mark = false;
    std::vector<std::string> leftovers = parser.app->remaining();
    if (!handed_back.empty()) {
        leftovers.push_back("--");
        leftovers.insert(leftovers.end(), handed_back.begin(), handed_back.end());
    }
    for (const std::string& word : leftovers) {
        if (!after_mark && word == "--") {
            after_mark = true;
            continue;
        }
        if (!after_mark && is_option_word(word))
            return "unknown option " + word.substr(0, word.find('='));
        if (!unexpected)
            unexpected = "unexpected argument " + word;
    }
    if (value_cut_off)
        return "option " + last_word.substr(0, last_word.find('=')) + " needs a value";

    std::map<const CLI::Option*, std::size_t> seen;
    for (const CLI::Option* opt : parser.app->parse_order()) {
        if (opt->get_positional())
            continue;
        const std::size_t nth = seen[opt]++;
        const std::string name = opt->get_name();
        if (nth == 1)
            return "option " + name + " is given twice";
        if (nth > 1 || nth >= opt->results().size())
            continue;
        const std::string& value = opt->results()[nth];
        if (!takes_value(*opt) && value != "true")
            return "option " + name + " takes no value";
        if (takes_value(*opt) && value.empty())
            return "option " + name + " needs a value";
    }
    if (unexpected)
        return unexpected;
    if (parser.positional && parser.positional->count() == 0)
        return std::string("missing argument");
    for (const CLI::Option* opt : parser.app->get_options())
        if (opt->get_required() && !opt->get_positional() && opt->count() == 0)
            return "missing " + opt->get_name();
    return std::nullopt;
}

arguments arguments_of(const command_parser& parser)
{
    arguments args;
    for (const CLI::Option* opt : parser.app->get_options()) {
        if (opt == parser.help || opt->results().empty())
            continue;
        if (opt == parser.positional)
            args.positionals = opt->results();
        else if (opt->get_name() == "--quiet")
            args.quiet = true;
        else
            args.options[opt->get_name()] = opt->results().front();
    }
    return args;
}

}  // namespace

int run_cli(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << kMainHelp;
        return 2;
    }

    // The program: one subcommand per command, and "help [<command>]". Each keeps its own
    // leftovers, and a command's words are never taken for another command.
    CLI::App program("Makes, inspects and applies Corvane patches", "corvane-patch");
    program.set_help_flag();
    const CLI::Option* main_help = flag_option(program, "-h,--help", "");
    program.allow_extras();
    program.require_subcommand(0, 1);
    std::vector<command_parser> parsers;
    for (const command& cmd : commands()) {
        command_parser parser;
        parser.app = program.add_subcommand(cmd.name);
        parser.app->set_help_flag();
        parser.help = flag_option(*parser.app, "-h,--help", "");
        parser.app->allow_extras();
        cmd.declare(*parser.app);
        for (CLI::Option* opt : parser.app->get_options())
            if (opt->get_positional())
                parser.positional = opt;
        parsers.push_back(parser);
    }
    CLI::App* help_command = program.add_subcommand("help");
    help_command->set_help_flag();
    help_command->allow_extras();

    // Errors are read from the parser's state below, in our words; CLI11's own messages are not
    // shown. A value cut off by the end of the line is the one error it stops at.
    bool value_cut_off = false;
    std::optional<std::string> other_error;
    try {
        program.parse(argc, argv);
    } catch (const CLI::ArgumentMismatch&) {
        value_cut_off = true;
    } catch (const CLI::RequiredError&) {
        // a missing argument or option, found again below with its name
    } catch (const CLI::ParseError& e) {
        other_error = e.what();
    }

    // "--help", "-h" or "help" first shows the help whatever follows; a first word that is no
    // command is an unknown command whatever follows.
    const std::string first = argv[1];
    const std::vector<CLI::App*> chosen = program.get_subcommands();
    const std::vector<std::string> unknown = program.remaining();
    const bool help_first = first == "--help" || first == "-h" || first == "help";
    // Words left to the program after its command were handed back by that command.
    const bool command_first = !chosen.empty() && first == chosen.front()->get_name();
    if (!help_first && (chosen.empty() || (!command_first && !unknown.empty()))) {
        const std::string name = unknown.empty() ? first : unknown.front();
        std::cerr << "corvane-patch: unknown command " << engine::printable_line(name) << " (see corvane-patch --help)\n";
        return 2;
    }
    if (help_first || main_help->count() > 0) {
        const std::vector<std::string> words = help_command->remaining();
        for (std::size_t i = 0; i < commands().size(); ++i)
            if (first == "help" && !words.empty() && words.front() == commands()[i].name) {
                std::cout << help_text(commands()[i], parsers[i]);
                return 0;
            }
        std::cout << kMainHelp;
        return 0;
    }

    std::size_t which = 0;
    while (parsers[which].app != chosen.front())
        ++which;
    const command& cmd = commands()[which];
    const command_parser& parser = parsers[which];
    if (parser.help->count() > 0) {
        std::cout << help_text(cmd, parser);
        return 0;
    }
    const std::string prefix = std::string("corvane-patch ") + cmd.name + ": ";
    // An input that shrinks while it is mapped is told in the same words as the other failures.
    set_mapped_input_prefix(prefix);
    try {
        std::optional<std::string> wrong = misuse(parser, command_first ? unknown : std::vector<std::string>(),
                                                  value_cut_off, argv[argc - 1]);
        if (!wrong && other_error)
            wrong = *other_error;
        if (wrong)
            throw usage_error{*wrong};
        return cmd.run(arguments_of(parser));
    } catch (const usage_error& e) {
        std::cerr << prefix << engine::printable_line(e.text) << " (see corvane-patch " << cmd.name << " --help)\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << prefix << engine::printable_line(e.what()) << "\n";
        return 1;
    }
}

}  // namespace tools
