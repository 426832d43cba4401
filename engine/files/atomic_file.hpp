#pragma once
// Writing an output file so that it is never seen half-written, and so that nothing is left behind
// when the writer fails or is killed.
//
// The bytes go to a temporary file in the final name's folder. Where the filesystem allows it the
// temporary file has no name at all while it is written (O_TMPFILE), so a writer killed then
// leaves nothing; only once complete and flushed is it given a temporary name, at once renamed
// over the final one. Elsewhere the temporary file is named from the start. Either way the
// temporary name is a hidden one (hidden_temporary.hpp), ".<final name>.<pid>-<n>-<n>-<check>.part",
// whose last field is a check over the rest; the file carries the mark of this program (an
// extended attribute, taken off once the file has its final name) and its writer holds an
// exclusive flock on it for as long as the name exists. A later output of the same final name
// first removes such files whose writer is gone (their lock is free), and only those that carry
// the mark (or, on a filesystem without extended attributes, the right check): a file that merely
// looks like one, or that belongs to another final name, is never touched. A failure on the way
// (full disk, I/O error, a file size limit) leaves nothing under the final name and an older file
// of that name as it was.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "engine/files/bytes.hpp"
#include "engine/files/unique_fd.hpp"

namespace engine {

// Writes all of `data` to `fd`, looping over short writes (one write() call stops just under
// 2 GiB) and interrupted calls. Gives 0, or the errno of the write that failed.
int write_all(int fd, byte_view data);

// As write_all, at `offset` in the file (pwrite); the file position does not move.
int write_all_at(int fd, std::uint64_t offset, byte_view data);

// What an output whose final name is a symbolic link does with the link.
enum class link_policy {
    replace_link,   // the link itself is replaced by the new file; what it pointed to is untouched
    write_through,  // the file that the link points to (through any chain of links) is replaced,
                    // in its own folder, and the link stays
};

struct output_options {
    link_policy links = link_policy::replace_link;
    // When not 0, the folder must have this many bytes free before anything is created.
    std::uint64_t expected_size = 0;
    // False skips the removal of dead writers' temporary files of the final name: a writer into a
    // folder that is not the user's output folder (the copy of an installation, whose files are the
    // game's whatever their names) never removes anything there.
    bool remove_stale = true;
};

// One output file being written. The constructor prepares the temporary file; append() and
// write_at() fill it; commit() puts it under the final name. Destroying it uncommitted (a throw on
// the way) removes the temporary file and leaves the final name as it was. A failed append,
// write_at or commit discards the temporary file at once, and the output then refuses further use.
//
// The new file keeps the permission bits (and, where allowed, the owner) of a regular file that it
// replaces, as writing over that file in place would; a new name gets 0666 less the umask. A final
// name that is a folder, or another kind of file that is not a regular file or a link (a FIFO, a
// device), is refused before anything is created.
struct atomic_output {
    explicit atomic_output(const std::filesystem::path& target, const output_options& options = {});
    ~atomic_output();
    atomic_output(const atomic_output&) = delete;
    atomic_output& operator=(const atomic_output&) = delete;

    // Writes `data` after everything appended so far.
    void append(byte_view data);
    // Writes `data` at `offset` (a header whose fields are known only at the end); the position of
    // the next append() does not move. Bytes never written read as zeros.
    void write_at(std::uint64_t offset, byte_view data);
    // Flushes the file to disk, gives it the final name and makes that name durable.
    void commit();

    // Read-only for callers.
    std::filesystem::path target;       // the name the caller gave, for messages
    std::filesystem::path final_path;   // the name being replaced (the link's end in write_through)
    std::string final_name;             // its last component
    unique_fd folder;                   // the folder that holds final_name
    unique_fd file;                     // the temporary file; closed once committed or discarded
    std::string temporary_name;         // its name in `folder`, empty while it has none
    bool unnamed = false;               // written through O_TMPFILE
    std::uint64_t appended = 0;         // where the next append() writes
    std::uint64_t size = 0;             // the end of the furthest write
    bool committed = false;
};

// Replaces `target` with the concatenation of `parts`, through an atomic_output. The folder must
// have room for the whole file before anything is created.
void write_file_atomic(const std::filesystem::path& target, std::initializer_list<byte_view> parts,
                       link_policy links = link_policy::replace_link);

// Removes the named temporary files that atomic outputs of `target` left beside it and whose writer
// is gone: regular files whose names are temporary names of target's final name, that carry the
// mark, and whose flock is free. A file that a live writer holds, and every other file, is left
// alone. Gives the number removed; a folder that cannot be read gives 0.
int remove_stale_temporaries(const std::filesystem::path& target);

// Whether `name` is a temporary name that an atomic output of `final_name` makes: the form, and
// the check in its last field.
bool is_temporary_name(const std::string& name, const std::string& final_name);

}  // namespace engine
