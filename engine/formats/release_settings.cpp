/*
 * Loads and saves the patcher's release settings as lines of "name = value". Reading first gathers
 * all the lines into a map, then pulls out each required field through a small checker for its
 * type, so the order of lines is free and a missing or malformed field stops the load with a
 * message naming the file and field. Writing produces the same names, so they must change in both
 * functions together.
 */
#include "engine/formats/release_settings.hpp"

#include <map>
#include <sstream>
#include <stdexcept>

#include "engine/files/atomic_file.hpp"
#include "engine/files/bytes.hpp"
#include "engine/files/text.hpp"

namespace engine {
namespace {

// Dropping \r lets files with CRLF line ends read the same; text of blanks alone gives an empty
// string.
std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Empty text passes, so callers test the length as well.
bool is_hex(const std::string& text, bool lowercase_only)
{
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool lower = c >= 'a' && c <= 'f';
        const bool upper = c >= 'A' && c <= 'F';
        if (!digit && !lower && !(upper && !lowercase_only))
            return false;
    }
    return true;
}

// Expects a character that is_hex accepted: anything outside 0-9 and a-f is taken as A-F.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

}  // namespace

release_settings read_release_settings(const std::filesystem::path& file)
{
    const std::string where = "release settings " + file.string();
    const bytes raw = read_file(file, "release settings");
    std::istringstream in(std::string(raw.begin(), raw.end()));

    std::map<std::string, std::string> values;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counts blank and comment lines too, so the number in a message matches the line in the
        // file.
        ++number;
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#')
            continue;
        const auto eq = text.find('=');
        if (eq == std::string::npos)
            fail(where + ": line " + std::to_string(number) + " is not \"name = value\"");
        // Splits at the first '=' only, so a value may contain more of them: "a = b=c" gives a the
        // value b=c. A repeated name keeps its last value, and names that no field asks for are
        // ignored.
        values[trim(text.substr(0, eq))] = trim(text.substr(eq + 1));
    }

    // The reference points into values, which no longer changes once the lines are read.
    const auto field = [&](const std::string& name) -> const std::string& {
        const auto it = values.find(name);
        if (it == values.end())
            fail(where + ": field " + name + " is missing");
        return it->second;
    };
    const auto block = [&](const std::string& name) {
        const std::string& text = field(name);
        if (text.size() != 32 || !is_hex(text, false))
            fail(where + ": field " + name + " must be 32 hexadecimal characters");
        aes_block value{};
        // Two characters make one byte, high half first: "1f" is 1 * 16 + 15 = 31.
        for (std::size_t i = 0; i < 16; ++i)
            value[i] = std::uint8_t(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
        return value;
    };
    const auto digest = [&](const std::string& name) {
        const std::string& text = field(name);
        // The digest stays text and is not converted, so upper case is refused here where the key
        // fields accept it.
        if (text.size() != 32 || !is_hex(text, true))
            fail(where + ": field " + name + " must be 32 lowercase hexadecimal characters");
        return text;
    };
    const auto link = [&](const std::string& name) {
        const std::string& text = field(name);
        const bool web = text.rfind("https://", 0) == 0 || text.rfind("http://", 0) == 0;
        if (!web || text.find_first_of(" \t") != std::string::npos || text.size() <= 8)
            fail(where + ": field " + name + " must be an http or https address");
        return text;
    };

    release_settings settings;
    settings.patch_key = block("patch_key");
    settings.patch_iv = block("patch_iv");
    settings.gameromfshash = digest("gameromfshash");
    settings.dlcromfshash = digest("dlcromfshash");
    settings.chat_link = link("chat_link");
    settings.forum_link = link("forum_link");
    return settings;
}

void write_release_settings(const std::filesystem::path& file, const release_settings& settings)
{
    std::ostringstream text;
    // The first line starts with '#', which the reader skips.
    text << "# Release settings of the Corvane patcher\n"
         << "patch_key = " << hex_text(settings.patch_key) << "\n"
         << "patch_iv = " << hex_text(settings.patch_iv) << "\n"
         << "gameromfshash = " << settings.gameromfshash << "\n"
         << "dlcromfshash = " << settings.dlcromfshash << "\n"
         << "chat_link = " << settings.chat_link << "\n"
         << "forum_link = " << settings.forum_link << "\n";
    // Through a link, the file that it points to is replaced and the link stays.
    const std::string written = text.str();
    // The view points into written, which has to live until the call returns.
    write_file_atomic(file, {byte_view(reinterpret_cast<const std::uint8_t*>(written.data()),
                                       written.size())},
                      link_policy::write_through);
}

}  // namespace engine
