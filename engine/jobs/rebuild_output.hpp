#pragma once
// The output side of a 3DS rebuild: the free space it needs, known from the patch alone before any
// of the long work starts, and the write itself.

#include <filesystem>
#include <initializer_list>

#include "engine/files/bytes.hpp"
#include "engine/formats/ds_patch.hpp"
#include "engine/jobs/rebuild.hpp"

namespace engine {

// Fails, naming the output folder, the space needed and the space free, when the folder cannot
// hold the output file of `which`: head + the new RomFS size that the delta's header declares +
// foot (the head alone for a DLC section without RomFS delta). Only the few encrypted blocks that
// hold the delta's header and the padding are decrypted. A patch, a payload or a folder that the
// rebuild itself would refuse is left to it, with its own message: nothing is checked then.
void check_rebuild_space(const ds_job& job, section which);

// Writes the output file from its pieces, with a fault point once all of it is written and before
// it takes its name.
void write_rebuilt(const std::filesystem::path& target, std::initializer_list<byte_view> parts);

}  // namespace engine
