#pragma once
// A folder built under a hidden name beside its final one, and given the final name only once its
// writer is done with it, so that a writer killed on the way never leaves a half-made folder under
// the final name; and the removal of the hidden folders that killed writers left behind.
//
// The hidden folder is "<parent>/.<final name>.<pid>-<hex>.part", a hidden name as
// hidden_temporary.hpp makes them. It holds a marker file, which
// its writer creates and keeps an exclusive flock on for as long as the folder exists, and the
// content, "<hidden folder>/<final name>", which is moved out under the final name at the end.
// A hidden folder whose marker's lock is free has lost its writer: the next writer for the same
// final name removes it.

#include <filesystem>
#include <string>
#include <vector>

#include "engine/files/unique_fd.hpp"

namespace engine {

struct partial_folder {
    // Creates the hidden folder with its locked marker beside `final_path`; the content is not
    // created (its writer makes it, under `content`). A parent that cannot hold a new folder fails
    // as the final folder's own creation would, naming `final_path`.
    explicit partial_folder(const std::filesystem::path& final_path);
    // Removes the hidden folder and everything in it, unless the content was placed.
    ~partial_folder();
    partial_folder(const partial_folder&) = delete;
    partial_folder& operator=(const partial_folder&) = delete;

    // Whether the content exists (its writer may have failed before making it).
    bool has_content() const;
    // Gives the content the final name, keeping its permission bits and times, then removes the
    // hidden folder. Gives false, with the hidden folder and the content removed, when something of
    // the final name exists by then (another writer was first); fails on any other refusal, the
    // hidden folder then removed as well.
    bool place();
    // Removes the hidden folder and everything in it now.
    void discard() noexcept;

    // Read-only for callers.
    std::filesystem::path final_path;
    std::string final_name;
    std::filesystem::path path;     // the hidden folder
    std::filesystem::path content;  // what takes the final name
    std::string name;               // the hidden folder's name in the parent
    unique_fd parent;
    unique_fd folder;
    unique_fd marker;
    bool placed = false;
};

// The hidden folders that writers now gone left beside a final name, once their removal was tried.
struct abandoned_folders {
    std::vector<std::filesystem::path> removed;  // gone, whole
    // Not removed whole (a mount inside, a refusal): what could be removed is gone, the rest stays
    // with its marker, to be tried again next time.
    std::vector<std::filesystem::path> kept;
};

// Removes the hidden folders that writers now gone left beside `final_path`: only folders of the
// hidden form for that final name, on the parent's own filesystem, holding the marker, whose lock
// is free. An empty one (its writer stopped before it made the marker, or after it removed it)
// goes silently and is not counted.
abandoned_folders remove_abandoned_folders(const std::filesystem::path& final_path);

// Whether `name` has the hidden folder's form for the final name `final_name`.
bool is_partial_folder_name(const std::string& name, const std::string& final_name);

// The marker's name inside a hidden folder.
extern const char* const kPartialMarker;

}  // namespace engine
