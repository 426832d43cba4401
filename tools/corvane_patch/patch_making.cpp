#include "tools/corvane_patch/patch_making.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include <openssl/rand.h>
#include <unistd.h>

#include "engine/files/atomic_file.hpp"
#include "engine/streams/bsdiff.hpp"
#include "engine/formats/cia.hpp"
#include "engine/formats/ds_patch.hpp"
#include "engine/streams/md5.hpp"
#include "engine/formats/release_settings.hpp"
#include "engine/formats/steam_table.hpp"
#include "tools/corvane_patch/bsdiff_encode.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;
using engine::byte_view;
using engine::bytes;

constexpr const char* kDataFolder = "nativeDX11x64";

bool is_web_address(const std::string& text)
{
    const bool web = text.rfind("https://", 0) == 0 || text.rfind("http://", 0) == 0;
    return web && text.find_first_of(" \t\r\n") == std::string::npos && text.size() > 8;
}

std::string path_text(const fs::path& p)
{
    return p.string();
}

// One section of a 3DS patch: the translated CIA's bytes around its RomFS, and the delta that
// turns the original RomFS into the translated one.
struct section_made {
    engine::descriptor where;
    std::uint64_t delta_size = 0;
    std::string original_hash;
};

section_made add_section(bytes& payload, const fs::path& original, const fs::path& translated, bool dlc,
                         unsigned threads, const std::string& label, const progress_fn& progress)
{
    const auto stage = [&](const std::string& text, std::uint64_t done) {
        if (progress)
            progress(label + ": " + text, done, 4);
    };
    stage("reading the original RomFS", 0);
    const bytes old = dlc ? engine::getdlcromfs(original) : engine::getromfs(original);
    stage("reading the translated CIA file", 1);
    const bytes cia = engine::read_file(translated, "CIA file");
    // The translated file is cut by the same rule that getromfs reads the original by.
    const engine::romfs_range range =
        engine::locate_romfs(dlc ? engine::section::dlc : engine::section::game, cia, translated);
    const byte_view whole(cia);
    const byte_view head = whole.first(range.offset);
    const byte_view neu = engine::cut(whole, range.offset, range.size);
    const byte_view foot = engine::cut(whole, range.offset + range.size, whole.size());

    stage("computing the RomFS delta", 2);
    const bytes delta = make_delta(old, neu, threads);
    stage("checking the RomFS delta", 3);
    const bytes check = engine::apply_delta(old, delta, threads);
    if (check.size() != neu.size() || !std::equal(check.begin(), check.end(), neu.begin()))
        engine::fail("the RomFS delta for " + path_text(translated) + " does not rebuild its RomFS");

    section_made made;
    made.where = engine::putpieces(payload, {head, delta, foot});
    made.delta_size = delta.size();
    made.original_hash = engine::md5_hex(old);
    return made;
}

// Whether `a` and `b` name one file: the same existing file, or the same path once resolved (for
// a file that is about to be made).
bool same_file(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec)
        return true;
    const fs::path ra = fs::weakly_canonical(fs::absolute(a, ec), ec);
    if (ec)
        return false;
    const fs::path rb = fs::weakly_canonical(fs::absolute(b, ec), ec);
    return !ec && ra == rb;
}

// Whether `path`, resolved, lies inside the folder `root`.
bool lies_under(const fs::path& path, const fs::path& root)
{
    std::error_code ec;
    const fs::path rp = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec)
        return false;
    const fs::path rr = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec)
        return false;
    const fs::path rel = rp.lexically_relative(rr);
    return !rel.empty() && *rel.begin() != "..";
}

// Every regular file under `root`, by its name relative to it ('/' between folders).
std::map<std::string, fs::path> files_under(const fs::path& root)
{
    std::error_code ec;
    if (!fs::is_directory(root, ec))
        engine::fail("installation folder " + path_text(root.parent_path()) + " has no folder " + kDataFolder);
    std::map<std::string, fs::path> files;
    fs::recursive_directory_iterator it(root, ec);
    if (ec)
        engine::fail("cannot read folder " + path_text(root) + ": " + ec.message());
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            engine::fail("cannot read folder " + path_text(root) + ": " + ec.message());
        const fs::path& p = it->path();
        if (it->is_symlink(ec) && fs::is_directory(p, ec))
            engine::fail(path_text(p) + " is a link to a folder: give the folder itself, a Steam patch "
                                        "names only the files found below " + kDataFolder);
        if (fs::is_directory(p, ec))
            continue;
        if (!fs::is_regular_file(p, ec))
            engine::fail(path_text(p) + " is neither a file nor a folder");
        files.emplace(p.lexically_relative(root).generic_string(), p);
    }
    if (ec)
        engine::fail("cannot read folder " + path_text(root) + ": " + ec.message());
    return files;
}

}  // namespace

ds_made make3ds(const ds_make_request& request, const progress_fn& progress)
{
    const bool with_dlc = !request.original_dlc.empty() || !request.translated_dlc.empty();
    if (with_dlc && (request.original_dlc.empty() || request.translated_dlc.empty()))
        engine::fail("a DLC section needs both the original and the translated DLC CIA file");
    for (const fs::path& input : {request.original_game, request.translated_game, request.original_dlc,
                                  request.translated_dlc, request.settings})
        if (!input.empty() && same_file(input, request.output))
            engine::fail("the patch file " + path_text(request.output) + " would replace the input " +
                         path_text(input));

    // The settings come first: a missing key or a bad link is found before the long work.
    engine::release_settings settings;
    ds_made made;
    std::error_code ec;
    if (fs::exists(request.settings, ec)) {
        settings = engine::read_release_settings(request.settings);
    } else {
        if (!is_web_address(request.chat_link) || !is_web_address(request.forum_link))
            engine::fail("release settings " + path_text(request.settings) +
                         " do not exist yet: give --chat-link and --forum-link (http or https "
                         "addresses) to create them");
        if (RAND_bytes(settings.patch_key.data(), int(settings.patch_key.size())) != 1 ||
            RAND_bytes(settings.patch_iv.data(), int(settings.patch_iv.size())) != 1)
            engine::fail("cannot draw a random key and IV");
        settings.chat_link = request.chat_link;
        settings.forum_link = request.forum_link;
        settings.dlcromfshash = std::string(32, '0');
        made.settings_created = true;
    }

    bytes payload;
    const section_made game = add_section(payload, request.original_game, request.translated_game, false,
                                          request.threads, "base game", progress);
    section_made dlc;
    if (with_dlc)
        dlc = add_section(payload, request.original_dlc, request.translated_dlc, true, request.threads,
                          "DLC", progress);

    if (progress)
        progress("encrypting and writing the patch", 0, 0);
    const bytes header = engine::ds_patch_header(game.where, dlc.where);
    const bytes encrypted = engine::encrypt(payload, settings.patch_key, settings.patch_iv);

    // The patch and its settings go together or not at all: a patch whose key or digests were
    // never saved could not be applied. The patch is written whole under a name of its own first,
    // then the settings, then the patch takes its name.
    const fs::path pending = request.output.parent_path() /
                             ("." + request.output.filename().string() + "." +
                              std::to_string(::getpid()) + ".pending");
    engine::write_file_atomic(pending, {byte_view(header), byte_view(encrypted)});
    settings.gameromfshash = game.original_hash;
    if (with_dlc)
        settings.dlcromfshash = dlc.original_hash;
    try {
        engine::write_release_settings(request.settings, settings);
    } catch (...) {
        fs::remove(pending, ec);
        throw;
    }
    fs::rename(pending, request.output, ec);
    if (ec) {
        const std::string why = ec.message();
        fs::remove(pending, ec);
        engine::fail("cannot write the patch file " + path_text(request.output) + ": " + why +
                     " (the release settings " + path_text(request.settings) + " were updated)");
    }

    made.game_delta_size = game.delta_size;
    made.dlc_delta_size = dlc.delta_size;
    made.gameromfshash = settings.gameromfshash;
    made.dlcromfshash = settings.dlcromfshash;
    return made;
}

std::vector<std::string> makesteam(const steam_make_request& request, const progress_fn& progress)
{
    const std::map<std::string, fs::path> original = files_under(request.original / kDataFolder);
    const std::map<std::string, fs::path> translated = files_under(request.translated / kDataFolder);
    for (const auto& [name, file] : translated)
        if (!original.count(name))
            engine::fail(path_text(file) + " is not in the original installation: a Steam patch can only "
                                           "change files that are there");
    for (const auto& [name, file] : original)
        if (!translated.count(name))
            engine::fail(path_text(file) + " is missing from the translated installation: a Steam patch "
                                           "cannot remove files");
    // The patch goes outside both data folders: inside, it would replace an input or join the files
    // that the next patch is made of.
    for (const fs::path& installation : {request.original, request.translated})
        if (lies_under(request.output, installation / kDataFolder))
            engine::fail("the patch file " + path_text(request.output) + " would lie inside " +
                         path_text(installation / kDataFolder));

    engine::steam_patch_parts parts;
    std::vector<std::string> names;
    std::uint64_t done = 0;
    for (const auto& [name, file] : original) {
        if (progress)
            progress("comparing " + name, done++, original.size());
        const bytes old = engine::read_file(file);
        const bytes neu = engine::read_file(translated.at(name));
        if (old == neu)
            continue;
        // Before the costly delta: a name that no entry can hold fails at once.
        engine::check_steam_entry(parts, name);

        const bytes delta = make_delta(old, neu, request.threads);
        const bytes check = engine::apply_delta(old, delta, request.threads);
        if (check != neu)
            engine::fail("the delta for " + name + " does not rebuild it");
        engine::add_steam_entry(parts, name, engine::md5(old), delta);
        names.push_back(name);
    }

    const bytes head = engine::steam_patch_head(parts);
    engine::write_file_atomic(request.output,
                              {byte_view(head), byte_view(parts.table), byte_view(parts.area)});
    return names;
}

}  // namespace tools
