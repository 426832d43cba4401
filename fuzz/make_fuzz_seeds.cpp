// Writes a few small seed inputs for every fuzz target into <folder>/<target>/.
//   make_fuzz_seeds fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/streams/md5.hpp"
#include "fuzz/fuzz_support.hpp"

namespace fs = std::filesystem;
using fuzz_support::buffer;
using fuzz_support::control_entry;

namespace {

fs::path out_root;

void seed(const std::string& target, const std::string& name, const buffer& data)
{
    const fs::path folder = out_root / target;
    fs::create_directories(folder);
    fuzz_support::write_bytes(folder / name, data);
}

buffer text(const std::string& s)
{
    return buffer(s.begin(), s.end());
}

buffer join(std::initializer_list<buffer> parts)
{
    buffer out;
    for (const buffer& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

void put_descriptor(buffer& out, std::uint32_t headoff, std::uint32_t headsize, std::uint32_t romfsoff,
                    std::uint32_t romfssize, std::uint32_t footoff, std::uint32_t footsize)
{
    for (const std::uint32_t v : {headoff, headsize, romfsoff, romfssize, footoff, footsize})
        for (int i = 0; i < 4; ++i)
            out.push_back(std::uint8_t(v >> (8 * i)));
}

// A delta that changes a few bytes of `old` and adds `tail` after it.
buffer small_delta(const buffer& old, const buffer& tail)
{
    buffer diff(old.size(), 0);
    for (std::size_t i = 0; i < diff.size(); i += 37)
        diff[i] = std::uint8_t(i + 1);
    return fuzz_support::write_delta({{std::int64_t(old.size()), std::int64_t(tail.size()), 0}}, diff,
                                     tail, std::int64_t(old.size() + tail.size()));
}

// The plain payload and descriptors of a 3DS patch over the rebuild target's CIA file.
buffer rebuild_input(bool dlc_has_romfs)
{
    const buffer head = text("HEAD-of-the-new-game"), foot = text("foot");
    const buffer game_delta = small_delta(fuzz_support::game_romfs(), text("new"));
    const buffer dlc_head = text("DLC-HEAD"), dlc_foot = text("dlc-foot");
    const buffer dlc_delta = small_delta(fuzz_support::dlc_romfs(), text("more"));
    const buffer plain = join({head, game_delta, foot, dlc_head, dlc_has_romfs ? dlc_delta : buffer{}, dlc_foot});
    std::uint32_t at = 0;
    buffer out;
    const auto next = [&](std::size_t n) { const std::uint32_t o = at; at += std::uint32_t(n); return o; };
    const std::uint32_t h = next(head.size()), r = next(game_delta.size()), f = next(foot.size());
    put_descriptor(out, h, std::uint32_t(head.size()), r, std::uint32_t(game_delta.size()), f,
                   std::uint32_t(foot.size()));
    const std::uint32_t dh = next(dlc_head.size());
    const std::size_t dlc_delta_size = dlc_has_romfs ? dlc_delta.size() : 0;
    const std::uint32_t dr = next(dlc_delta_size), df = next(dlc_foot.size());
    put_descriptor(out, dh, std::uint32_t(dlc_head.size()), dr, std::uint32_t(dlc_delta_size), df,
                   std::uint32_t(dlc_foot.size()));
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
}

buffer ds_patch_header()
{
    buffer p = {'Q', 'Z', 'P', 0, 0x00, 0x01};
    p.resize(16, 0);
    return p;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds <corpus folder>\n");
        return 2;
    }
    out_root = argv[1];
    const buffer& old = fuzz_support::delta_old_file();

    // delta_fuzz: old size (u16 BE), then the delta.
    seed("delta_fuzz", "small", join({buffer{0x01, 0x00}, small_delta(old, text("tail bytes"))}));
    seed("delta_fuzz", "two_entries",
         join({buffer{0x00, 0x40}, fuzz_support::write_delta({{10, 3, 5}, {20, 0, -4}}, buffer(30, 1),
                                                             text("abc"), 33)}));
    seed("delta_fuzz", "header_only", text("BSDIFF40"));
    {
        // A new size of "-0": the sign bit alone, which reads as 0.
        buffer d = fuzz_support::write_delta({}, {}, {}, 0);
        d[31] |= 0x80;
        seed("delta_fuzz", "negative_zero_size", join({buffer{0x00, 0x10}, d}));
    }

    // delta_struct_fuzz: flags, adjustment, count, damage position and value, entries, bytes.
    seed("delta_struct_fuzz", "two_entries", buffer{0x00, 0x00, 2, 0, 0, 1, 10, 5, 3, 20, 0, 0xFC, 'a', 'b', 'c'});
    seed("delta_struct_fuzz", "short_size", buffer{0x04, 0xFF, 1, 0, 0, 1, 16, 4, 0});
    seed("delta_struct_fuzz", "flipped", buffer{0x01, 0x00, 1, 40, 0, 0x10, 30, 2, 7, 1, 2, 3});
    seed("delta_struct_fuzz", "cut_entry", buffer{0x40, 0x01, 2, 0, 0, 1, 5, 5, 100, 0x7F, 0, 0x80});
    seed("delta_struct_fuzz", "big_size", buffer{0x0C, 0x00, 3, 0, 0, 1, 1, 1, 1, 2, 2, 2, 3, 3, 3});

    // cia_fuzz: CIA files and 3DS patch files.
    seed("cia_fuzz", "cia_one", fuzz_support::make_cia({buffer(512, 0x33)}));
    seed("cia_fuzz", "cia_two", fuzz_support::make_cia({buffer(512, 0x33), buffer(1024, 0x44)}));
    {
        buffer d;
        put_descriptor(d, 0, 4, 4, 8, 12, 4);
        put_descriptor(d, 0, 16, 0, 0, 0, 0);
        seed("cia_fuzz", "patch",
             join({ds_patch_header(), d, fuzz_support::encrypt(text("headromfs...foot"))}));
    }

    // ds_payload_fuzz: a flag byte (1: encrypt the payload first), then the patch file.
    {
        buffer d;
        put_descriptor(d, 0, 4, 4, 8, 12, 4);
        put_descriptor(d, 2, 100, 0, 0, 30, 1);
        seed("ds_payload_fuzz", "plain", join({buffer{1}, ds_patch_header(), d, text("headromfs...foot")}));
        seed("ds_payload_fuzz", "encrypted",
             join({buffer{0}, ds_patch_header(), d, fuzz_support::encrypt(text("0123456789abcdef"))}));
        seed("ds_payload_fuzz", "short", join({buffer{0}, ds_patch_header(), buffer(20, 0xFF)}));
    }

    // ds_rebuild_fuzz: the two descriptors, then the plain payload.
    seed("ds_rebuild_fuzz", "both", rebuild_input(true));
    seed("ds_rebuild_fuzz", "dlc_head_only", rebuild_input(false));

    // patch_kind_fuzz
    seed("patch_kind_fuzz", "ds", join({ds_patch_header(), buffer(48, 0)}));
    seed("patch_kind_fuzz", "steam", buffer{'Q', 'Z', 'P', 0, 0x00, 0x53, 0, 0});
    seed("patch_kind_fuzz", "cut", buffer{'Q', 'Z', 'P', 0, 0x00});

    // release_settings_fuzz
    const std::string settings = "# Release settings\n"
                                 "patch_key = 2b7e151628aed2a6abf7158809cf4f3c\n"
                                 "patch_iv = 000102030405060708090A0B0C0D0E0F\n"
                                 "gameromfshash = d41d8cd98f00b204e9800998ecf8427e\n"
                                 "dlcromfshash = 0cc175b9c0f1b6a831c399e269772661\n"
                                 "chat_link = https://chat.example.org/invite/abc\n"
                                 "forum_link = http://forum.example.org/\n";
    seed("release_settings_fuzz", "valid", text(settings));
    seed("release_settings_fuzz", "crlf",
         text("patch_key=2b7e151628aed2a6abf7158809cf4f3c\r\n\r\npatch_iv\t=\t2b7e151628aed2a6abf7158809cf4f3c\r\n"
              "gameromfshash = d41d8cd98f00b204e9800998ecf8427e\r\ndlcromfshash = d41d8cd98f00b204e9800998ecf8427e\r\n"
              "  # comment\r\nchat_link = https://a.b/c\r\nforum_link = https://a.b/=d\r\n"));
    seed("release_settings_fuzz", "missing", text("patch_key = 00\nno equals sign here\n"));

    // steam_fuzz: a patch of "a.bin" ("hello world") with the right digest and a good delta.
    {
        const buffer a = text("hello world");
        const buffer delta = small_delta(a, text("!"));
        const engine::md5_digest digest = engine::md5(a);
        buffer entry = text("a.bin");
        entry.resize(72, 0);
        fuzz_support::put_u32(entry, 72, 0);
        fuzz_support::put_u32(entry, 76, std::uint32_t(delta.size()));
        entry.insert(entry.end(), digest.begin(), digest.end());
        buffer patch = {'Q', 'Z', 'P', 0, 0x00, 0x53};
        patch.resize(14, 0);
        patch.push_back(1);
        patch.push_back(0);
        seed("steam_fuzz", "one_file", join({patch, entry, delta}));
        seed("steam_fuzz", "no_entry", patch);
        // The same patch and shorter forms of it for the table reader alone.
        const buffer whole = join({patch, entry, delta});
        seed("steam_table_reader_fuzz", "one_file", whole);
        seed("steam_table_reader_fuzz", "cut_in_digest", buffer(whole.begin(), whole.begin() + 16 + 90));
        buffer two = whole;
        two[14] = 2;
        seed("steam_table_reader_fuzz", "count_past_the_end", two);
    }

    // bz2_diff_fuzz: shape byte, false-magic byte, then a raw stream; and a prepared many-block
    // stream (a shape with the "built" bit) cut short.
    {
        buffer raw = {0x00, 0x00};
        const buffer stream = fuzz_support::bz2_compress(text("the quick brown fox, again and again and again"));
        raw.insert(raw.end(), stream.begin(), stream.end());
        seed("bz2_diff_fuzz", "raw_stream", raw);
        seed("bz2_diff_fuzz", "built_and_cut", buffer{0xff, 0x10, 0x03, 0x40, 0x00, 0x20});
    }

    // bz2_decode_fuzz: shape byte then a raw stream of two blocks; prepared streams as they are
    // (with 1 and 8 walks, output room of 777 bytes) and with a bit flipped and a cut.
    {
        buffer raw = {0x07};
        std::string lines;
        for (int i = 0; i < 40; ++i)
            lines += "une carte, une cle, une porte " + std::to_string(i) + "\n";
        const buffer plain = text(lines);
        const buffer stream = fuzz_support::bz2_compress(plain);
        raw.insert(raw.end(), stream.begin(), stream.end());
        seed("bz2_decode_fuzz", "raw_stream", raw);
        seed("bz2_decode_fuzz", "prepared_one_walk", buffer{0x80, 0x11});
        seed("bz2_decode_fuzz", "prepared_eight_walks_small_room", buffer{0xe7, 0x2a});
        seed("bz2_decode_fuzz", "prepared_flipped", buffer{0x87, 0x05, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
        seed("bz2_decode_fuzz", "prepared_cut", buffer{0x83, 0x09, 0x80, 0x01, 0x00, 0x80, 0x20, 0x00, 0x00, 0x80});
    }

    // catalogue_fuzz: a whole catalogue, one with an output name that leaves its folder, no object.
    {
        const std::string members =
            "\"patchtitle\": \"t\", \"patcherror\": \"e\", \"hasherror\": \"h\", "
            "\"unknowngamepatcherror\": \"g\", \"unknowndlcpatcherror\": \"d\", "
            "\"patchconfirm\": \"ok\", \"patchconfirmsteam\": \"ok\", "
            "\"steamfolderexisterror\": \"x\", \"steampatchwarning\": \"w\", "
            "\"steampartialnote\": \"n\", \"steamwronggame\": \"r\", ";
        seed("catalogue_fuzz", "valid",
             text("{" + members + "\"gamename\": \"jeu_patch\u00e9.cia\", \"dlcname\": \"dlc.cia\"}"));
        seed("catalogue_fuzz", "escaping_name",
             text("{" + members + "\"gamename\": \"../x.cia\", \"dlcname\": \"dlc.cia\"}"));
        seed("catalogue_fuzz", "not_text", text("{" + members + "\"gamename\": 2, \"dlcname\": \"d\"}"));
        seed("catalogue_fuzz", "array", text("[\"patchtitle\"]"));
    }

    // steam_table_fuzz: count, flags, 4 bytes per entry, then bytes for the new contents.
    seed("steam_table_fuzz", "two_files", buffer{2, 0, 0, 0, 0, 5, 1, 0, 1, 3, 'x', 'y', 'z', 9, 8, 7, 6});
    seed("steam_table_fuzz", "wrong_digest", buffer{1, 0, 2, 1, 0, 0});
    seed("steam_table_fuzz", "unsafe", buffer{3, 0, 0, 0, 0, 1, 4, 0, 0, 0, 3, 0, 3, 10});
    seed("steam_table_fuzz", "one_more", buffer{1, 1, 1, 0, 0, 2});
    return 0;
}
