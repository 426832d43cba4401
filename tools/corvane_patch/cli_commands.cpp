/*
 * Carries out the make3ds, makesteam, inspect and apply commands on arguments that are already
 * parsed. The making and applying commands fill a request, hand it over with a progress callback,
 * and end the progress bar before printing the result. inspect and apply read the patch file once
 * and choose their path by the kind found in its header. Wrong options leave as usage_error and
 * many other failures as exceptions, while apply also prints failures itself and returns 1 for
 * them.
 */
#include "tools/corvane_patch/cli_commands.hpp"

#include <algorithm>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "engine/streams/bsdiff.hpp"
#include "engine/formats/delta_format.hpp"
#include "engine/formats/ds_patch.hpp"
#include "engine/formats/patch_kind.hpp"
#include "engine/files/progress.hpp"
#include "engine/formats/release_settings.hpp"
#include "engine/formats/steam_table.hpp"
#include "engine/files/text.hpp"
#include "engine/files/thread_count.hpp"
#include "flow/apply_flow.hpp"
#include "flow/digest_check.hpp"
#include "flow/outcome_texts.hpp"
#include "shipped/catalogue.hpp"
#include "shipped/shipped_files.hpp"
#include "tools/corvane_patch/cli_progress.hpp"
#include "tools/corvane_patch/patch_making.hpp"

namespace tools {

namespace fs = std::filesystem;

namespace {

// Stops at the first missing name, so the order of `names` decides which one the user is told
// about.
void require(const arguments& args, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (!args.has(name))
            throw usage_error{std::string("missing ") + name};
}

// The threads of the work: one for each processor of the process, or the count given, kept to
// what helps (which is said once, on standard error).
unsigned threads_of(const arguments& args)
{
    if (!args.has("--threads"))
        return engine::default_thread_count();
    const std::string text = args.get("--threads");
    // The order of the tests matters: only one to four digits ever reach stoul, so it cannot
    // throw. "-1" and "12x" are refused, "0000" fails the zero test, and "0008" is taken as 8.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 4 ||
        std::stoul(text) == 0)
        throw usage_error{"--threads takes a whole number from 1 to 9999"};
    const unsigned asked = unsigned(std::stoul(text));
    const unsigned used = engine::useful_thread_count(asked);
    // Only a count that was lowered is reported; one that was kept passes silently.
    if (used < asked)
        std::cerr << "corvane-patch: --threads " << asked << " is more than helps here; using " << used << " ("
                  << engine::kThreadsPerProcessor << " for each of the " << engine::default_thread_count()
                  << " processors this process may use)\n";
    return used;
}

// What a bsdiff 4 delta's header says, for inspect.
std::string delta_summary(engine::byte_view delta)
{
    if (delta.empty())
        return "empty";
    engine::delta_header header;
    // An unreadable header becomes part of the text instead of an error, so inspect can go on to
    // print the remaining pieces.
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
    // A path given by the user is returned without checking that it exists; inspect_3ds treats the
    // two cases differently.
    return args.has("--settings") ? fs::path(args.get("--settings")) : shipped::release_settings_file();
}

fs::path catalogue_path(const arguments& args)
{
    // The option comes first, then the resources of the package. The folder fixed at build time is
    // used when package_dir gives an empty path.
    if (args.has("--catalogue"))
        return args.get("--catalogue");
    const fs::path package = shipped::package_dir();
    return shipped::catalogue_file(package.empty() ? fs::path(CORVANE_SOURCE_RESOURCES) : package / "resources");
}

}  // namespace

// ---- make3ds ----------------------------------------------------------------------------

int run_make3ds(const arguments& args)
{
    // True when exactly one of the two is given. Both or neither may pass.
    if (args.has("--original-dlc") != args.has("--translated-dlc"))
        throw usage_error{"--original-dlc and --translated-dlc go together"};
    ds_make_request request;
    request.original_game = args.get("--original-game");
    request.translated_game = args.get("--translated-game");
    // Without the DLC options this path is expected to be empty, which is how the result below
    // knows to leave out the DLC delta.
    request.original_dlc = args.get("--original-dlc");
    request.translated_dlc = args.get("--translated-dlc");
    request.settings = args.get("--settings");
    request.output = args.get("--output");
    request.chat_link = args.get("--chat-link");
    request.forum_link = args.get("--forum-link");
    // Done before the bar exists, so a usage error or the note about a lowered count does not land
    // in the middle of a progress line.
    request.threads = threads_of(args);
    request.force = args.has("--force");

    terminal_progress bar(terminal_output(args.quiet));
    // The callback refers to `bar`, which must therefore stay alive until make3ds returns.
    const ds_made made = make3ds(request, [&](const std::string& stage, std::uint64_t done, std::uint64_t total) {
        show_progress(bar, stage, done, total);
    });
    // Closes the progress display first, so that the result starts on a line of its own.
    end_progress(bar);
    std::cout << "wrote " << request.output.string() << " (base-game RomFS delta " << made.game_delta_size
              << " bytes";
    if (!request.original_dlc.empty())
        std::cout << ", DLC RomFS delta " << made.dlc_delta_size << " bytes";
    std::cout << "; checked: it rebuilds the translated files)\n"
              << (made.settings_created ? "created " : made.settings_changed ? "updated " : "left unchanged ")
              << request.settings.string() << ": gameromfshash = " << made.gameromfshash
              << ", dlcromfshash = " << made.dlcromfshash << "\n";
    return 0;
}

// ---- makesteam --------------------------------------------------------------------------

int run_makesteam(const arguments& args)
{
    steam_make_request request;
    request.original = args.get("--original");
    request.translated = args.get("--translated");
    request.output = args.get("--output");
    // As in make3ds, the thread count is settled before the bar starts.
    request.threads = threads_of(args);
    request.force = args.has("--force");

    terminal_progress bar(terminal_output(args.quiet));
    // The names returned are the entries written to the patch. They are counted in the summary and
    // then listed one to a line.
    const std::vector<std::string> names = makesteam(request, [&](const std::string& stage, std::uint64_t done, std::uint64_t total) {
        show_progress(bar, stage, done, total);
    });
    end_progress(bar);
    std::cout << "wrote " << request.output.string() << " (" << names.size()
              << " file entries; checked: it rebuilds the translated files)\n";
    for (const std::string& name : names)
        std::cout << "  " << name << "\n";
    return 0;
}

// ---- inspect ----------------------------------------------------------------------------

namespace {

// Prints the numbers as the patch gives them, without comparing them with the payload's size. They
// are available even when the payload cannot be decrypted.
void print_descriptor(const char* label, const engine::descriptor& d)
{
    std::cout << label << " descriptor: head " << d.headoff << "+" << d.headsize << ", RomFS delta "
              << d.romfsoff << "+" << d.romfssize << ", foot " << d.footoff << "+" << d.footsize
              << " (offset+size in the plain payload)\n";
}

// Needs the decrypted payload, since the sizes are those of the pieces cut from it, and the
// delta's own header is read too.
void print_pieces(const char* label, const engine::pieces& p)
{
    std::cout << label << " pieces: head " << p.head.size() << " bytes, RomFS delta "
              << delta_summary(p.romfs) << ", foot " << p.foot.size() << " bytes\n";
}

int inspect_3ds(engine::bytes bytes, const arguments& args)
{
    // The descriptors and the payload's size need no key, so they are printed before the settings
    // are looked for.
    engine::ds_patch read = engine::ds_patch_of(std::move(bytes));
    print_descriptor("base-game", read.game);
    print_descriptor("DLC", read.dlc);
    std::cout << "encrypted payload: " << read.payload.size() << " bytes\n";

    const fs::path file = settings_path(args);
    std::error_code ec;
    // Missing default settings end the inspection early but successfully. A file named with
    // --settings skips this test and goes straight to reading. With `ec`, a failed lookup counts
    // as a missing file instead of throwing.
    if (!args.has("--settings") && !fs::exists(file, ec)) {
        std::cout << "payload not decrypted: no release settings (give --settings FILE)\n";
        return 0;
    }
    const engine::release_settings settings = engine::read_release_settings(file);
    engine::bytes plain;
    try {
        // The payload is moved out here, so its size had to be printed earlier.
        plain = engine::decrypt(std::move(read.payload), settings.patch_key, settings.patch_iv);
    } catch (const std::exception& e) {
        // The result goes to standard output with the rest of the inspection, and the exception
        // then makes the command fail with the detail.
        std::cout << "payload: does not decrypt with the key and IV of " << file.string() << "\n";
        throw std::runtime_error("the payload does not decrypt with the key and IV of " + file.string() +
                                 ": " + e.what());
    }
    std::cout << "payload: decrypts with the key and IV of " << file.string() << " to " << plain.size()
              << " plain bytes\n";
    print_pieces("base-game", engine::getpieces(plain, read.game));
    print_pieces("DLC", engine::getpieces(plain, read.dlc));
    return 0;
}

int inspect_steam(const engine::bytes& data)
{
    const engine::steam_table table = engine::read_steam_table(data);
    std::cout << "file entries: " << table.count << "\n"
              << "patch data area: " << table.data_area.size() << " bytes\n";
    std::size_t number = 0;
    for (const engine::steam_file_entry& e : table.entries) {
        // The name comes from the patch file, so it goes through printable_line before it reaches
        // the terminal. Numbering starts at 1.
        std::cout << "  " << ++number << ". " << (e.name.empty() ? "(empty name)" : engine::printable_line(e.name))
                  << "  delta " << e.offset << "+" << e.size << "  md5 "
                  << (e.digest_whole ? engine::hex_text(e.digest) : "(cut short)");
        if (!e.name_is_utf8)
            std::cout << "  [name is not valid UTF-8]";
        // The entry claims more bytes than the data area holds at its offset; both the claimed and
        // the present size are shown.
        if (e.delta.size() < e.size)
            std::cout << "  [only " << e.delta.size() << " bytes inside the data area]";
        std::cout << "\n";
    }
    // `count` is the number the file states and can exceed the entries read: 10 stated and 7 read
    // gives 3 more. The test also keeps the subtraction from wrapping.
    if (table.entries.size() < table.count)
        std::cout << "  " << table.count - table.entries.size()
                  << " more entries lie past the end of the file (empty names)\n";
    return 0;
}

}  // namespace

int run_inspect(const arguments& args)
{
    const fs::path patch = args.positionals.at(0);
    // Read once: the kind and what follows it come from the same bytes.
    engine::bytes bytes;
    try {
        bytes = engine::read_file(patch, "patch file");
    } catch (const std::exception&) {
    }
    const engine::patch_kind kind = engine::kind_of_header(bytes);
    if (kind == engine::patch_kind::none)
        throw std::runtime_error(patch.string() + " is not a patch file (no 3DS or Steam patch header)");
    std::cout << "patch file: " << patch.string() << "\nkind: " << engine::kind_name(kind) << "\n";
    // `none` was ruled out above, so whatever is not 3DS is Steam. Only the 3DS path takes the
    // bytes over, because it moves the payload out of them.
    return kind == engine::patch_kind::ds ? inspect_3ds(std::move(bytes), args) : inspect_steam(bytes);
}

// ---- apply ------------------------------------------------------------------------------

namespace {

// A failure as one line on standard error, "text (what went wrong)"; the window's composed Steam
// messages, which carry no detail, as they stand.
void print_error(const flow::report& report, const std::string& more = {})
{
    // `more` extends the detail inside the brackets, so it is dropped when the report has no
    // detail.
    if (report.detail.empty())
        std::cerr << report.text << "\n";
    else
        std::cerr << "corvane-patch apply: " << engine::printable_line(report.text + " (" + report.detail + more + ")")
                  << "\n";
}

// The options that the patch's kind takes; the others are a usage error.
void check_options(const arguments& args, engine::patch_kind kind)
{
    // Options of the other kind are refused before missing ones are looked for, so a user with the
    // wrong patch is told about the mismatch first. A 3DS patch needs at least one of --game and
    // --dlc, and --output in either case.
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

// Prints what an apply gave, as the window shows it, and gives the exit status.
int report_outcome(const flow::apply_outcome& outcome, engine::patch_kind kind, const shipped::catalogue& texts,
                   terminal_progress& bar)
{
    // The bar must be finished before either output stream is written to.
    end_progress(bar);
    const flow::apply_report shown = flow::report_apply(outcome, texts);
    // Failed steps go to standard error first, ahead of the kind line and the closing message.
    for (const flow::report& failed : shown.failed_steps)
        print_error(failed);
    // Flushed so that the kind line appears before a closing error, which goes to the other
    // stream.
    if (shown.kind_line)
        std::cout << engine::kind_name(kind) << "\n" << std::flush;
    if (shown.closing) {
        // Only a success message goes to standard output; every other closing message is printed
        // as an error.
        if (shown.closing->opens == flow::popup::success)
            std::cout << shown.closing->text << "\n";
        else
            print_error(*shown.closing);
    }
    // The status follows `succeeded` alone, not whether something was printed as an error.
    return shown.succeeded ? 0 : 1;
}

}  // namespace

int run_apply(const arguments& args)
{
    const fs::path patch = args.positionals.at(0);
    // Read before the patch, because even the message for a file that is no patch comes from the
    // catalogue.
    const shipped::catalogue texts = shipped::read_catalogue(catalogue_path(args));

    // The patch is read once: its kind and, for a Steam patch, its table and deltas come from the
    // same bytes, so that a pipe or a file replaced meanwhile cannot give two different patches.
    engine::bytes bytes;
    std::string unreadable;
    // A read error is kept, not thrown at once: `bytes` stays empty, and the reason is added to
    // the message that the file is not a patch.
    try {
        bytes = engine::read_file(patch);
    } catch (const std::exception& e) {
        unreadable = std::string(": ") + e.what();
    }
    const engine::patch_kind kind = engine::kind_of_header(bytes);
    if (kind == engine::patch_kind::none)
        throw std::runtime_error(shipped::message(texts, "patcherror") + " (" + patch.string() +
                                 " is not a patch file" + unreadable + ")");
    // Which options are allowed depends on the kind, so this has to wait until the header has been
    // read. It still comes before any work starts.
    check_options(args, kind);

    flow::apply_request request;
    request.kind = kind;
    request.patchpath = patch;
    request.threads = threads_of(args);
    // Texts the outcome needs are looked up first: a catalogue without them fails before any
    // output is written.
    flow::require_texts(kind, texts);

    terminal_progress bar(terminal_output(args.quiet));
    // Refers to `bar`, so the callback must not be used after this function returns.
    const auto on_progress = [&](const engine::progress& event) { show_event(bar, event); };
    if (kind == engine::patch_kind::ds) {
        const fs::path settings_file = settings_path(args);
        const engine::release_settings settings = engine::read_release_settings(settings_file);
        // `bytes` is given up here. The kind was taken from it earlier and is already stored in
        // the request.
        request.patch = std::move(bytes);
        request.gamepath = args.get("--game");
        request.dlcpath = args.get("--dlc");
        request.applypath = args.get("--output");
        request.key = settings.patch_key;
        request.iv = settings.patch_iv;
        // The digest check that the window makes when a CIA file is chosen, before the rebuild or
        // beside it.
        const flow::checked_apply checked =
            flow::apply_checked(std::move(request), texts, settings, on_progress);
        // A refusal is reported here instead of through report_outcome, as there is no apply
        // result to show. The settings file is named in the detail only when `readable` is set.
        if (checked.refused) {
            end_progress(bar);
            print_error(flow::digest_report(*checked.refused, texts),
                        checked.refused->readable ? " of " + settings_file.string() : "");
            return 1;
        }
        return report_outcome(checked.applied, kind, texts, bar);
    }
    request.patch = std::move(bytes);
    request.gamepath = args.get("--steam");
    std::error_code ec;
    // With `ec`, a path that is missing or cannot be examined gives false instead of throwing, so
    // those cases end in the same message as a plain file. This is settled before the apply
    // starts.
    if (!fs::is_directory(request.gamepath, ec))
        throw std::runtime_error("installation folder " + request.gamepath.string() + " is not a folder");
    return report_outcome(flow::apply(std::move(request), texts, on_progress), kind, texts, bar);
}

}  // namespace tools
