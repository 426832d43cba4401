#include "tools/corvane_patch/patch_making.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "engine/files/atomic_file.hpp"
#include "engine/files/fault_point.hpp"
#include "engine/files/file_stamp.hpp"
#include "engine/streams/bsdiff.hpp"
#include "engine/formats/cia.hpp"
#include "engine/formats/ds_patch.hpp"
#include "engine/streams/md5.hpp"
#include "engine/formats/release_settings.hpp"
#include "engine/formats/steam_table.hpp"
#include "engine/files/text.hpp"
#include "tools/corvane_patch/bsdiff_encode.hpp"
#include "tools/corvane_patch/mapped_input.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;
using engine::byte_view;
using engine::bytes;

bool is_web_address(const std::string& text)
{
    const bool web = text.rfind("https://", 0) == 0 || text.rfind("http://", 0) == 0;
    return web && text.find_first_of(" \t\r\n") == std::string::npos && text.size() > 8;
}

std::string path_text(const fs::path& p)
{
    return p.string();
}

// A section's inputs, mapped: the original RomFS, and the translated CIA file cut around its
// RomFS by the same rule that finds the original's.
struct section_inputs {
    engine::section which = engine::section::game;
    fs::path translated_path;
    mapped_input original_file;
    mapped_input translated_file;
    byte_view old;
    byte_view head;
    byte_view neu;
    byte_view foot;
    std::string original_hash;
    bool unchanged = false;  // the translated file has the original's bytes
};

section_inputs open_section(const fs::path& original, const fs::path& translated, engine::section which)
{
    section_inputs in;
    in.which = which;
    in.translated_path = translated;
    const engine::romfs_range range = engine::open_romfs(which, original).range;
    in.original_file = map_input(original, "CIA file");
    in.old = engine::cut(in.original_file.bytes(), range.offset, range.size);
    in.translated_file = map_input(translated, "CIA file");
    const byte_view whole = in.translated_file.bytes();
    const engine::romfs_range cut = engine::locate_romfs(which, whole, translated);
    in.head = whole.first(std::min<std::uint64_t>(cut.offset, whole.size()));
    in.neu = engine::cut(whole, cut.offset, cut.size);
    in.foot = engine::cut(whole, cut.offset + cut.size, whole.size());
    const byte_view before = in.original_file.bytes();
    in.unchanged = before.size() == whole.size() && std::equal(before.begin(), before.end(), whole.begin());
    return in;
}

// An unset digest: none yet, or the zeros that stand for "no DLC".
bool unset_digest(const std::string& text)
{
    return text.find_first_not_of('0') == std::string::npos;
}

std::string lowercase(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Patches made earlier with these settings check the user's game by the digest they hold: a
// different one would make them refuse the genuine game, as with the original and translated
// files given the wrong way round.
void check_digest(const std::string& held, const std::string& made, const char* field, const fs::path& settings,
                  bool force)
{
    if (force || unset_digest(held) || lowercase(held) == made)
        return;
    engine::fail("the release settings " + path_text(settings) + " hold " + field + " = " + held +
                 ", but the original RomFS has the MD5 " + made +
                 " (are the original and translated files the wrong way round?); patches made with these settings "
                 "would refuse the game. Give --force to replace it");
}

// Gives the finished file at `pending` the name `target`; without `force`, only when nothing has
// that name, even if a file appears there meanwhile.
void name_output(const fs::path& pending, const fs::path& target, bool force)
{
    std::error_code ec;
    if (force) {
        fs::rename(pending, target, ec);
    } else if (::renameat2(AT_FDCWD, pending.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        ec = std::error_code(errno, std::generic_category());
        if (errno == EEXIST) {
            fs::remove(pending, ec);
            engine::fail("the patch file " + path_text(target) + " exists already: give --force to replace it");
        }
        // A filesystem without a no-replace rename: a hard link does not replace either.
        if ((errno == EINVAL || errno == ENOSYS) && ::link(pending.c_str(), target.c_str()) == 0) {
            fs::remove(pending, ec);
            return;
        }
        ec = std::error_code(errno, std::generic_category());
    }
    if (ec) {
        const std::string why = ec.message();
        fs::remove(pending, ec);
        engine::fail("cannot write the patch file " + path_text(target) + ": " + why);
    }
}

void refuse_existing(const fs::path& output, bool force)
{
    std::error_code ec;
    if (!force && fs::exists(fs::symlink_status(output, ec)))
        engine::fail("the patch file " + path_text(output) + " exists already: give --force to replace it");
}

// While it lives, a read of an input that another program shrinks ends the process with the
// pending patch removed (mapped_input.hpp).
struct pending_guard {
    explicit pending_guard(const fs::path& pending) { set_pending_output(pending); }
    ~pending_guard() { set_pending_output({}); }
    pending_guard(const pending_guard&) = delete;
    pending_guard& operator=(const pending_guard&) = delete;
};

fs::path pending_name(const fs::path& output)
{
    std::string name = ".";
    name += output.filename().string();
    name += '.';
    name += std::to_string(::getpid());
    name += ".pending";
    return output.parent_path() / name;
}

// Where `made` first differs from `wanted`, as rebuild_difference.
std::optional<std::uint64_t> first_difference(byte_view made, byte_view wanted)
{
    const std::uint64_t n = std::min(made.size(), wanted.size());
    const auto end = made.begin() + std::ptrdiff_t(n);
    const std::uint64_t same = std::uint64_t(std::mismatch(made.begin(), end, wanted.begin()).first - made.begin());
    if (same < n || made.size() != wanted.size())
        return same;
    return std::nullopt;
}

[[noreturn]] void fail_rebuild(const fs::path& translated, std::uint64_t offset)
{
    engine::fail("the patch made does not rebuild " + path_text(translated) + " (the bytes it makes differ from byte " +
                 std::to_string(offset) + " on): no patch was written");
}

// The patch written at `patch`, read back as an apply reads it, rebuilds each translated file:
// head, RomFS and foot, each against its place in the translated file.
void check_3ds_patch(const fs::path& patch, const engine::release_settings& settings,
                     const std::vector<section_inputs*>& sections, unsigned threads)
{
    const bytes plain = engine::decrypt(engine::getpayload(patch), settings.patch_key, settings.patch_iv);
    for (const section_inputs* in : sections) {
        const engine::pieces p = engine::getpieces(plain, engine::getdescriptor(patch, in->which));
        if (const auto at = first_difference(p.head, in->head))
            fail_rebuild(in->translated_path, *at);
        if (const auto at = rebuild_difference(in->old, p.romfs, in->neu, threads))
            fail_rebuild(in->translated_path, in->head.size() + *at);
        if (const auto at = first_difference(p.foot, in->foot))
            fail_rebuild(in->translated_path, in->head.size() + in->neu.size() + *at);
    }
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
        engine::fail("installation folder " + path_text(root.parent_path()) + " has no folder " + engine::kSteamDataFolder);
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
                                        "names only the files found below " + engine::kSteamDataFolder);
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

std::optional<std::uint64_t> rebuild_difference(byte_view old, byte_view delta, byte_view wanted, unsigned threads)
{
    std::uint64_t at = 0;
    std::optional<std::uint64_t> differs;
    const auto compare = [&](byte_view chunk) {
        if (differs)
            return;
        const std::uint64_t left = wanted.size() - std::min<std::uint64_t>(at, wanted.size());
        const std::uint64_t n = std::min<std::uint64_t>(chunk.size(), left);
        if (n != 0 && std::memcmp(chunk.data(), wanted.data() + at, n) != 0)
            differs = at + std::uint64_t(std::mismatch(chunk.begin(), chunk.begin() + std::ptrdiff_t(n),
                                                       wanted.begin() + std::ptrdiff_t(at)).first -
                                         chunk.begin());
        else if (n < chunk.size())
            differs = wanted.size();
        at += chunk.size();
    };
    engine::apply_delta_stream(engine::memory_source(old), delta, compare, threads);
    if (!differs && at != wanted.size())
        differs = at;
    return differs;
}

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
    refuse_existing(request.output, request.force);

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
    const engine::release_settings before = settings;

    const auto stage = [&](const std::string& text, std::uint64_t done, std::uint64_t total) {
        if (progress)
            progress(text, done, total);
    };
    // The inputs and their digests before the long work: a digest the settings would lose, or a
    // translation that changes nothing, is refused at once.
    stage("reading the CIA files", 0, 0);
    section_inputs game = open_section(request.original_game, request.translated_game, engine::section::game);
    section_inputs dlc;
    std::vector<section_inputs*> sections = {&game};
    if (with_dlc) {
        dlc = open_section(request.original_dlc, request.translated_dlc, engine::section::dlc);
        sections.push_back(&dlc);
    }
    engine::fault_point("inputs mapped");
    // A patch is made of the bytes read; a file that changed meanwhile may have given some bytes
    // of before and some of after. Checked once the check has read them all, and after a failed
    // check, which such a change explains better.
    const auto inputs_unchanged = [&] {
        for (const section_inputs* in : sections) {
            check_unchanged(in->original_file.file, in->original_file.stamp);
            check_unchanged(in->translated_file.file, in->translated_file.stamp);
        }
    };
    stage("hashing the original RomFS", 0, 0);
    for (section_inputs* in : sections) {
        in->original_hash = engine::md5_hex(in->old);
        const bool is_game = in->which == engine::section::game;
        check_digest(is_game ? settings.gameromfshash : settings.dlcromfshash, in->original_hash,
                     is_game ? "gameromfshash" : "dlcromfshash", request.settings, request.force);
    }
    if (std::all_of(sections.begin(), sections.end(), [](const section_inputs* in) { return in->unchanged; }))
        engine::fail("the translated CIA files have the same bytes as the original ones: the patch would change "
                     "nothing");

    bytes payload;
    std::vector<engine::descriptor> where;
    for (section_inputs* in : sections) {
        const bool is_game = in->which == engine::section::game;
        stage(std::string(is_game ? "base game" : "DLC") + ": computing the RomFS delta", 0, 0);
        const bytes delta = make_delta(in->old, in->neu, request.threads);
        where.push_back(engine::putpieces(payload, {in->head, delta, in->foot}));
        (is_game ? made.game_delta_size : made.dlc_delta_size) = delta.size();
    }

    stage("encrypting and writing the patch", 0, 0);
    const bytes header = engine::ds_patch_header(where[0], with_dlc ? where[1] : engine::descriptor{});
    const bytes encrypted = engine::encrypt(payload, settings.patch_key, settings.patch_iv);
    bytes().swap(payload);

    // The patch and its settings go together or not at all: a patch whose key or digests were
    // never saved could not be applied. The patch is written whole under a name of its own and
    // checked there, then the settings are written, then the patch takes its name.
    const fs::path pending = pending_name(request.output);
    const pending_guard guard(pending);
    engine::write_file_atomic(pending, {byte_view(header), byte_view(encrypted)});
    engine::fault_point("made patch written");
    settings.gameromfshash = game.original_hash;
    if (with_dlc)
        settings.dlcromfshash = dlc.original_hash;
    made.settings_changed = made.settings_created || settings.gameromfshash != lowercase(before.gameromfshash) ||
                            settings.dlcromfshash != lowercase(before.dlcromfshash);
    try {
        stage("checking the patch: rebuilding the translated CIA files", 0, 0);
        try {
            check_3ds_patch(pending, settings, sections, request.threads);
        } catch (...) {
            inputs_unchanged();
            throw;
        }
        inputs_unchanged();
        if (made.settings_changed)
            engine::write_release_settings(request.settings, settings);
    } catch (...) {
        fs::remove(pending, ec);
        throw;
    }
    try {
        name_output(pending, request.output, request.force);
    } catch (const std::exception& e) {
        if (!made.settings_changed)
            throw;
        engine::fail(std::string(e.what()) + " (the release settings " + path_text(request.settings) +
                     " were updated)");
    }

    made.gameromfshash = settings.gameromfshash;
    made.dlcromfshash = settings.dlcromfshash;
    return made;
}

std::vector<std::string> makesteam(const steam_make_request& request, const progress_fn& progress)
{
    const std::map<std::string, fs::path> original = files_under(request.original / engine::kSteamDataFolder);
    const std::map<std::string, fs::path> translated = files_under(request.translated / engine::kSteamDataFolder);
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
        if (lies_under(request.output, installation / engine::kSteamDataFolder))
            engine::fail("the patch file " + path_text(request.output) + " would lie inside " +
                         path_text(installation / engine::kSteamDataFolder));
    refuse_existing(request.output, request.force);

    engine::steam_patch_parts parts;
    std::vector<std::string> names;
    // Each pair's stamps when the patch was made of them, for the check (see make3ds).
    std::map<std::string, std::pair<engine::file_stamp, engine::file_stamp>> made_from;
    std::uint64_t done = 0;
    for (const auto& [name, file] : original) {
        if (progress)
            progress("comparing " + name, done++, original.size());
        const mapped_input old_file = map_input(file, "file");
        const mapped_input new_file = map_input(translated.at(name), "file");
        made_from[name] = {old_file.stamp, new_file.stamp};
        engine::fault_point("inputs mapped");
        const byte_view old = old_file.bytes();
        const byte_view neu = new_file.bytes();
        if (old.size() == neu.size() && std::equal(old.begin(), old.end(), neu.begin()))
            continue;
        // Before the costly delta: a name that no entry can hold fails at once.
        engine::check_steam_entry(parts, name);
        const bytes delta = make_delta(old, neu, request.threads);
        engine::add_steam_entry(parts, name, engine::md5(old), delta);
        names.push_back(name);
    }
    if (names.empty())
        engine::fail("every file under " + std::string(engine::kSteamDataFolder) + " of " + path_text(request.translated) +
                     " has the same bytes as in " + path_text(request.original) + ": the patch would change nothing");

    const bytes head = engine::steam_patch_head(parts);
    const fs::path pending = pending_name(request.output);
    const pending_guard guard(pending);
    engine::write_file_atomic(pending, {byte_view(head), byte_view(parts.table), byte_view(parts.area)});
    engine::fault_point("made patch written");
    try {
        // Read back as an apply reads it: each entry names a file whose digest it holds and whose
        // delta rebuilds the translated one.
        if (progress)
            progress("checking the patch", 0, 0);
        const bytes written = engine::read_file(pending, "patch file");
        const engine::steam_table table = engine::read_steam_table(written);
        if (table.entries.size() != names.size())
            engine::fail("the patch written holds " + std::to_string(table.entries.size()) + " entries instead of " +
                         std::to_string(names.size()) + ": no patch was written");
        for (const engine::steam_file_entry& e : table.entries) {
            const auto it = original.find(e.name);
            if (it == original.end())
                engine::fail("the patch written names " + e.name + ", which is not in the installation: no patch "
                             "was written");
            const fs::path& translated_file = translated.at(e.name);
            const mapped_input old_file = map_input(it->second, "file");
            const mapped_input new_file = map_input(translated_file, "file");
            const auto [old_stamp, new_stamp] = made_from.at(e.name);
            check_unchanged(it->second, old_stamp);
            check_unchanged(translated_file, new_stamp);
            engine::fault_point("inputs mapped");
            const bool digest_right = engine::md5(old_file.bytes()) == e.digest;
            const std::optional<std::uint64_t> at =
                digest_right ? rebuild_difference(old_file.bytes(), e.delta, new_file.bytes(), request.threads)
                             : std::nullopt;
            if (!digest_right || at) {
                check_unchanged(it->second, old_stamp);
                check_unchanged(translated_file, new_stamp);
                if (!digest_right)
                    engine::fail("the patch made holds a wrong MD5 for " + path_text(it->second) +
                                 ": no patch was written");
                fail_rebuild(translated_file, *at);
            }
        }
        // Every file as the patch was made of it, those that it leaves as they are too.
        for (const auto& [name, stamps] : made_from) {
            check_unchanged(original.at(name), stamps.first);
            check_unchanged(translated.at(name), stamps.second);
        }
    } catch (...) {
        std::error_code ec;
        fs::remove(pending, ec);
        throw;
    }
    name_output(pending, request.output, request.force);
    return names;
}

}  // namespace tools
