#include "tools/corvane_patch/cli_commands.hpp"

#include <algorithm>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "engine/bsdiff.hpp"
#include "engine/cia.hpp"
#include "engine/ds_patch.hpp"
#include "engine/patch_kind.hpp"
#include "engine/progress.hpp"
#include "engine/release_settings.hpp"
#include "engine/steam.hpp"
#include "engine/steam_table.hpp"
#include "engine/text.hpp"
#include "shipped/catalogue.hpp"
#include "shipped/shipped_files.hpp"
#include "flow/apply_flow.hpp"
#include "flow/digest_check.hpp"
#include "flow/outcome_texts.hpp"
#include "tools/corvane_patch/cli_progress.hpp"
#include "tools/corvane_patch/patch_making.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;

// A command line that cannot be run as given: exit status 2.
struct usage_error {
    std::string text;
};

struct arguments {
    std::map<std::string, std::string> options;
    std::vector<std::string> positionals;

    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::string get(const std::string& name) const
    {
        const auto it = options.find(name);
        return it == options.end() ? std::string() : it->second;
    }
};

struct command {
    const char* name;
    const char* summary;
    const char* help;
    std::vector<std::string> value_options;
    std::size_t min_positionals;
    std::size_t max_positionals;
    int (*run)(const arguments&);
};

arguments parse(const command& cmd, int argc, char** argv, int first)
{
    arguments args;
    bool only_positionals = false;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (only_positionals || arg.size() < 2 || arg.rfind("--", 0) != 0) {
            if (!only_positionals && arg.size() > 1 && arg[0] == '-')
                throw usage_error{"unknown option " + arg};
            args.positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_positionals = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        if (std::find(cmd.value_options.begin(), cmd.value_options.end(), name) == cmd.value_options.end())
            throw usage_error{"unknown option " + name};
        if (!value) {
            if (i + 1 >= argc)
                throw usage_error{"option " + name + " needs a value"};
            value = argv[++i];
        }
        if (value->empty())
            throw usage_error{"option " + name + " needs a value"};
        if (args.has(name))
            throw usage_error{"option " + name + " is given twice"};
        args.options[name] = *value;
    }
    if (args.positionals.size() < cmd.min_positionals)
        throw usage_error{"missing argument"};
    if (args.positionals.size() > cmd.max_positionals)
        throw usage_error{"unexpected argument " + args.positionals[cmd.max_positionals]};
    return args;
}

void require(const arguments& args, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (!args.has(name))
            throw usage_error{std::string("missing ") + name};
}

unsigned threads_of(const arguments& args)
{
    if (!args.has("--threads"))
        return 0;
    const std::string text = args.get("--threads");
    if (text.find_first_not_of("0123456789") != std::string::npos || text.size() > 4 || std::stoul(text) == 0)
        throw usage_error{"--threads takes a whole number from 1 to 9999"};
    return unsigned(std::stoul(text));
}

// One line: the engine's messages name files, which may hold line breaks.
std::string one_line(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// A name as it can be shown: bytes of a name that is not UTF-8 are written as \xNN.
std::string printable(const std::string& name)
{
    if (engine::is_utf8(name))
        return name;
    std::string text;
    for (const char c : name) {
        const std::uint8_t b = static_cast<std::uint8_t>(c);
        if (b < 0x80) {
            text += c;
        } else {
            text += "\\x";
            text += engine::hex_text(engine::byte_view(&b, 1));
        }
    }
    return text;
}

// What a bsdiff 4 delta's header says, for inspect.
std::string delta_summary(engine::byte_view delta)
{
    if (delta.empty())
        return "empty";
    engine::delta_header header;
    try {
        header = engine::read_delta_header(delta);
    } catch (const std::runtime_error&) {
        return std::to_string(delta.size()) + " bytes, not a bsdiff 4 delta";
    }
    return std::to_string(delta.size()) + " bytes, bsdiff 4 delta to " + std::to_string(header.newsize) +
           " new bytes";
}

fs::path settings_path(const arguments& args)
{
    return args.has("--settings") ? fs::path(args.get("--settings")) : shipped::release_settings_file();
}

fs::path catalogue_path(const arguments& args)
{
    if (args.has("--catalogue"))
        return args.get("--catalogue");
    const fs::path package = shipped::package_dir();
    return shipped::catalogue_file(package.empty() ? fs::path(CORVANE_SOURCE_RESOURCES) : package / "resources");
}

// ---- make3ds ----------------------------------------------------------------------------

int run_make3ds(const arguments& args)
{
    require(args, {"--original-game", "--translated-game", "--settings", "--output"});
    if (args.has("--original-dlc") != args.has("--translated-dlc"))
        throw usage_error{"--original-dlc and --translated-dlc go together"};
    ds_make_request request;
    request.original_game = args.get("--original-game");
    request.translated_game = args.get("--translated-game");
    request.original_dlc = args.get("--original-dlc");
    request.translated_dlc = args.get("--translated-dlc");
    request.settings = args.get("--settings");
    request.output = args.get("--output");
    request.chat_link = args.get("--chat-link");
    request.forum_link = args.get("--forum-link");
    request.threads = threads_of(args);

    terminal_progress bar;
    const ds_made made = make3ds(request, [&](const std::string& stage, std::uint64_t done, std::uint64_t total) {
        show_progress(bar, stage, done, total);
    });
    end_progress(bar);
    std::cout << "wrote " << request.output.string() << " (base-game RomFS delta " << made.game_delta_size
              << " bytes";
    if (!request.original_dlc.empty())
        std::cout << ", DLC RomFS delta " << made.dlc_delta_size << " bytes";
    std::cout << ")\n"
              << (made.settings_created ? "created " : "updated ") << request.settings.string()
              << ": gameromfshash = " << made.gameromfshash << ", dlcromfshash = " << made.dlcromfshash << "\n";
    return 0;
}

// ---- makesteam --------------------------------------------------------------------------

int run_makesteam(const arguments& args)
{
    require(args, {"--original", "--translated", "--output"});
    steam_make_request request;
    request.original = args.get("--original");
    request.translated = args.get("--translated");
    request.output = args.get("--output");
    request.threads = threads_of(args);

    terminal_progress bar;
    const std::vector<std::string> names = makesteam(request, [&](const std::string& stage, std::uint64_t done, std::uint64_t total) {
        show_progress(bar, stage, done, total);
    });
    end_progress(bar);
    std::cout << "wrote " << request.output.string() << " (" << names.size() << " file entries)\n";
    for (const std::string& name : names)
        std::cout << "  " << name << "\n";
    return 0;
}

// ---- inspect ----------------------------------------------------------------------------

void print_descriptor(const char* label, const engine::descriptor& d)
{
    std::cout << label << " descriptor: head " << d.headoff << "+" << d.headsize << ", RomFS delta "
              << d.romfsoff << "+" << d.romfssize << ", foot " << d.footoff << "+" << d.footsize
              << " (offset+size in the plain payload)\n";
}

void print_pieces(const char* label, const engine::pieces& p)
{
    std::cout << label << " pieces: head " << p.head.size() << " bytes, RomFS delta "
              << delta_summary(p.romfs) << ", foot " << p.foot.size() << " bytes\n";
}

int inspect_3ds(const fs::path& patch, const arguments& args)
{
    const engine::descriptor game = engine::getdescriptor(patch, engine::section::game);
    const engine::descriptor dlc = engine::getdescriptor(patch, engine::section::dlc);
    engine::bytes payload = engine::getpayload(patch);
    print_descriptor("base-game", game);
    print_descriptor("DLC", dlc);
    std::cout << "encrypted payload: " << payload.size() << " bytes\n";

    const fs::path file = settings_path(args);
    std::error_code ec;
    if (!args.has("--settings") && !fs::exists(file, ec)) {
        std::cout << "payload not decrypted: no release settings (give --settings FILE)\n";
        return 0;
    }
    const engine::release_settings settings = engine::read_release_settings(file);
    engine::bytes plain;
    try {
        plain = engine::decrypt(std::move(payload), settings.patch_key, settings.patch_iv);
    } catch (const std::exception& e) {
        std::cout << "payload: does not decrypt with the key and IV of " << file.string() << "\n";
        throw std::runtime_error("the payload does not decrypt with the key and IV of " + file.string() +
                                 ": " + e.what());
    }
    std::cout << "payload: decrypts with the key and IV of " << file.string() << " to " << plain.size()
              << " plain bytes\n";
    print_pieces("base-game", engine::getpieces(plain, game));
    print_pieces("DLC", engine::getpieces(plain, dlc));
    return 0;
}

int inspect_steam(const fs::path& patch)
{
    const engine::bytes data = engine::read_file(patch);
    const engine::steam_table table = engine::read_steam_table(data);
    std::cout << "file entries: " << table.count << "\n"
              << "patch data area: " << table.data_area.size() << " bytes\n";
    std::size_t number = 0;
    for (const engine::steam_file_entry& e : table.entries) {
        std::cout << "  " << ++number << ". " << (e.name.empty() ? "(empty name)" : printable(e.name))
                  << "  delta " << e.offset << "+" << e.size << "  md5 "
                  << (e.digest_whole ? engine::hex_text(e.digest) : "(cut short)");
        if (!e.name_is_utf8)
            std::cout << "  [name is not valid UTF-8]";
        if (e.delta.size() < e.size)
            std::cout << "  [only " << e.delta.size() << " bytes inside the data area]";
        std::cout << "\n";
    }
    if (table.entries.size() < table.count)
        std::cout << "  " << table.count - table.entries.size()
                  << " more entries lie past the end of the file (empty names)\n";
    return 0;
}

int run_inspect(const arguments& args)
{
    const fs::path patch = args.positionals.at(0);
    const engine::patch_kind kind = engine::getpatchkind(patch);
    if (kind == engine::patch_kind::none)
        throw std::runtime_error(patch.string() + " is not a patch file (no 3DS or Steam patch header)");
    std::cout << "patch file: " << patch.string() << "\nkind: " << engine::kind_name(kind) << "\n";
    return kind == engine::patch_kind::ds ? inspect_3ds(patch, args) : inspect_steam(patch);
}

// ---- apply ------------------------------------------------------------------------------

// The bar's words for one event of the flow.
void show_event(terminal_progress& bar, const engine::progress& event)
{
    switch (event.stage) {
    case engine::progress_stage::digest:
        break;  // worded by the caller, who knows which file it checks
    case engine::progress_stage::rebuild_game:
        show_progress(bar, "Patch du jeu de base...", 0, 0);
        break;
    case engine::progress_stage::rebuild_dlc:
        show_progress(bar, "Patch du DLC...", 0, 0);
        break;
    case engine::progress_stage::cleaning: {
        const std::lock_guard<std::mutex> held(bar.lock);  // not over the bar that the ticker draws
        std::cerr << (bar.shown ? "\r\033[K" : "") << "Nettoyage d'une copie interrompue : " << event.name << "\n";
        break;
    }
    case engine::progress_stage::copying:
        show_progress(bar, "Copie des fichiers...", 0, 0);
        break;
    case engine::progress_stage::reading_patch:
        show_progress(bar, "Extraction des données du patch...", 0, 0);
        break;
    case engine::progress_stage::patching_file:
        show_progress(bar, "Patch de " + event.name + "...", event.index, event.count);
        break;
    case engine::progress_stage::done:
        break;
    }
}

// A failure as one line on standard error, "text (what went wrong)"; the window's composed Steam
// messages, which carry no detail, as they stand.
void print_error(const flow::report& report, const std::string& more = {})
{
    if (report.detail.empty())
        std::cerr << report.text << "\n";
    else
        std::cerr << "corvane-patch apply: " << one_line(report.text + " (" + report.detail + more + ")")
                  << "\n";
}

// The options that the patch's kind takes; the others are a usage error.
void check_options(const arguments& args, engine::patch_kind kind)
{
    if (kind == engine::patch_kind::ds) {
        if (args.has("--steam"))
            throw usage_error{"a 3DS patch takes --game, --dlc and --output, not --steam"};
        if (!args.has("--game") && !args.has("--dlc"))
            throw usage_error{"missing --game (or --dlc)"};
        require(args, {"--output"});
    } else {
        if (args.has("--game") || args.has("--dlc") || args.has("--output"))
            throw usage_error{"a Steam patch takes --steam, not --game, --dlc or --output"};
        require(args, {"--steam"});
    }
}

int run_apply(const arguments& args)
{
    const fs::path patch = args.positionals.at(0);
    const shipped::catalogue texts = shipped::read_catalogue(catalogue_path(args));

    // The patch is read once: its kind and, for a Steam patch, its table and deltas come from the
    // same bytes, so that a pipe or a file replaced meanwhile cannot give two different patches.
    engine::bytes bytes;
    std::string unreadable;
    try {
        bytes = engine::read_file(patch);
    } catch (const std::exception& e) {
        unreadable = std::string(": ") + e.what();
    }
    const engine::patch_kind kind = flow::kind_of_patch(bytes);
    if (kind == engine::patch_kind::none)
        throw std::runtime_error(flow::text_of(texts, "patcherror") + " (" + patch.string() +
                                 " is not a patch file" + unreadable + ")");
    check_options(args, kind);

    flow::apply_request request;
    request.kind = kind;
    request.patchpath = patch;
    request.threads = threads_of(args);
    // Texts the outcome needs are looked up first: a catalogue without them fails before any
    // output is written.
    flow::require_texts(kind, texts);

    terminal_progress bar;
    const auto report = [&](const engine::progress& event) { show_event(bar, event); };
    if (kind == engine::patch_kind::ds) {
        bytes = {};  // the 3DS steps read what they need of the patch themselves
        const fs::path settings_file = settings_path(args);
        const engine::release_settings settings = engine::read_release_settings(settings_file);
        // The digest check that the window makes when a CIA file is chosen.
        for (const engine::section which : {engine::section::game, engine::section::dlc}) {
            const bool game = which == engine::section::game;
            const char* option = game ? "--game" : "--dlc";
            if (!args.has(option))
                continue;
            show_progress(bar, game ? "Vérification du jeu de base..." : "Vérification du DLC...", 0, 0);
            const flow::digest_outcome checked = flow::check_cia(args.get(option), which, settings, report);
            if (!checked.matches) {
                end_progress(bar);
                print_error(flow::digest_report(checked, texts),
                            checked.readable ? " of " + settings_file.string() : "");
                return 1;
            }
        }
        request.gamepath = args.get("--game");
        request.dlcpath = args.get("--dlc");
        request.applypath = args.get("--output");
        request.key = settings.patch_key;
        request.iv = settings.patch_iv;
    } else {
        request.patch = std::move(bytes);
        request.gamepath = args.get("--steam");
        std::error_code ec;
        if (!fs::is_directory(request.gamepath, ec))
            throw std::runtime_error("installation folder " + request.gamepath.string() +
                                     " is not a folder");
    }

    const flow::apply_outcome outcome = flow::apply(request, texts, report);
    end_progress(bar);
    const flow::apply_report shown = flow::report_apply(outcome, texts);
    for (const flow::report& failed : shown.failed_steps)
        print_error(failed);
    if (shown.kind_line)
        std::cout << engine::kind_name(kind) << "\n" << std::flush;
    if (shown.closing) {
        if (shown.closing->opens == flow::popup::success)
            std::cout << shown.closing->text << "\n";
        else
            print_error(*shown.closing);
    }
    return shown.succeeded ? 0 : 1;
}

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

const std::vector<command>& commands()
{
    static const std::vector<command> table = {
        {"make3ds", "make a 3DS patch",
         "Usage: corvane-patch make3ds --original-game CIA --translated-game CIA\n"
         "           [--original-dlc CIA --translated-dlc CIA] --settings FILE --output PATCH\n"
         "           [--chat-link URL --forum-link URL] [--threads N]\n"
         "\n"
         "Makes a 3DS patch. Each section (the base game, and the DLC when both DLC files are\n"
         "given) carries the translated CIA file's bytes before and after its RomFS as they are,\n"
         "and a bsdiff 4 delta that turns the original RomFS into the translated one. The base\n"
         "game's RomFS is that of the first content, the DLC's that of the largest content.\n"
         "The pieces are encrypted with the key and IV of the release settings FILE, whose\n"
         "gameromfshash (and, with a DLC, dlcromfshash) are then set to the MD5 of the original\n"
         "RomFS. A FILE that does not exist yet is created with a fresh random key and IV and the\n"
         "two links, which are then required. Ship that FILE with the patcher as its release.ini.\n"
         "\n"
         "Options:\n"
         "  --original-game CIA     the base-game CIA file that users own\n"
         "  --translated-game CIA   the translated base-game CIA file\n"
         "  --original-dlc CIA      the DLC CIA file that users own\n"
         "  --translated-dlc CIA    the translated DLC CIA file\n"
         "  --settings FILE         release settings to read the key and IV from and to update\n"
         "  --output PATCH          the patch file to write (.qzpatch)\n"
         "  --chat-link URL         chat invitation address, for a new settings FILE\n"
         "  --forum-link URL        forum address, for a new settings FILE\n"
         "  --threads N             threads for the delta (default: one per core)\n",
         {"--original-game", "--translated-game", "--original-dlc", "--translated-dlc", "--settings",
          "--output", "--chat-link", "--forum-link", "--threads"},
         0, 0, run_make3ds},
        {"makesteam", "make a Steam patch",
         "Usage: corvane-patch makesteam --original FOLDER --translated FOLDER --output PATCH\n"
         "           [--threads N]\n"
         "\n"
         "Makes a Steam patch from two installation folders: one file entry, with the original\n"
         "file's MD5 and a bsdiff 4 delta, for every file under \"nativeDX11x64\" whose bytes\n"
         "differ, in sorted order. Files outside \"nativeDX11x64\" are not compared. Both folders\n"
         "must hold the same files there, and each name must fit the 72 bytes of an entry.\n"
         "\n"
         "Options:\n"
         "  --original FOLDER       the installation that users own\n"
         "  --translated FOLDER     the translated installation\n"
         "  --output PATCH          the patch file to write (.qzpatch)\n"
         "  --threads N             threads for the deltas (default: one per core)\n",
         {"--original", "--translated", "--output", "--threads"}, 0, 0, run_makesteam},
        {"inspect", "show what a patch holds",
         "Usage: corvane-patch inspect PATCH [--settings FILE]\n"
         "\n"
         "Shows the patch's kind. For a 3DS patch: its two section descriptors and, with the\n"
         "release settings, whether the payload decrypts and the sizes of the pieces. For a\n"
         "Steam patch: its file table. Without --settings, the release settings that ship with\n"
         "the program are used when there are any. Fails when the payload does not decrypt.\n"
         "\n"
         "Options:\n"
         "  --settings FILE         release settings holding the key and IV\n",
         {"--settings"}, 1, 1, run_inspect},
        {"apply", "apply a patch",
         "Usage: corvane-patch apply PATCH --game CIA [--dlc CIA] --output FOLDER\n"
         "       corvane-patch apply PATCH --steam FOLDER\n"
         "           [--settings FILE] [--catalogue FILE] [--threads N]\n"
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
         "standard error and exit status 1. A progress bar is drawn on a terminal.\n"
         "\n"
         "Options:\n"
         "  --game CIA              the base-game CIA file (3DS)\n"
         "  --dlc CIA               the DLC CIA file (3DS)\n"
         "  --output FOLDER         the folder for the patched CIA files (3DS)\n"
         "  --steam FOLDER          the Steam installation folder\n"
         "  --settings FILE         release settings (default: those shipped with the program)\n"
         "  --catalogue FILE        message catalogue msg.json (default: the shipped one)\n"
         "  --threads N             threads for the work (default: one per core)\n",
         {"--game", "--dlc", "--output", "--steam", "--settings", "--catalogue", "--threads"}, 1, 1,
         run_apply},
    };
    return table;
}

bool wants_help(int argc, char** argv, int first)
{
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--")
            return false;
        if (arg == "--help" || arg == "-h")
            return true;
    }
    return false;
}

}  // namespace

int run_cli(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << kMainHelp;
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        if (argc > 2 && name == "help")
            for (const command& cmd : commands())
                if (argv[2] == std::string(cmd.name)) {
                    std::cout << cmd.help;
                    return 0;
                }
        std::cout << kMainHelp;
        return 0;
    }
    const auto found = std::find_if(commands().begin(), commands().end(),
                                    [&](const command& cmd) { return name == cmd.name; });
    if (found == commands().end()) {
        std::cerr << "corvane-patch: unknown command " << one_line(name) << " (see corvane-patch --help)\n";
        return 2;
    }
    const command& cmd = *found;
    if (wants_help(argc, argv, 2)) {
        std::cout << cmd.help;
        return 0;
    }
    const std::string prefix = std::string("corvane-patch ") + cmd.name + ": ";
    try {
        const arguments args = parse(cmd, argc, argv, 2);
        return cmd.run(args);
    } catch (const usage_error& e) {
        std::cerr << prefix << one_line(e.text) << " (see corvane-patch " << cmd.name << " --help)\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << prefix << one_line(e.what()) << "\n";
        return 1;
    }
}

}  // namespace tools
