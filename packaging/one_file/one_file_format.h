/* The one-file package: a launcher program followed by a zstd-compressed tree, then a trailer.
 *
 * File layout:
 *   0       launcher   the ELF program that runs first (one_file_launcher.c)
 *   offset  size       the tree: one zstd frame holding the records below
 *   end-128 128        trailer: "\nCORVANE-TREE <offset> <size> <key>\n", padded with spaces;
 *                      offset and size in decimal, key 64 lowercase hex digits (the SHA-256 of
 *                      the compressed tree, so a new package never reuses an older unpacking)
 *
 * Records of the tree, in order, parents before what they hold:
 *   0  1     type: 'd' folder, 'f' file, 'l' symbolic link, 'e' end of the tree
 *   1  4     permission bits (u32 LE)
 *   5  4     length of the path (u32 LE), at most kMaxPath
 *   9  n     the path, relative, '/'-separated, no "." or ".." part
 *   .  8     size of the contents (u64 LE): a file's bytes, a link's target, 0 for a folder
 *   .  size  the contents
 */
#ifndef ONE_FILE_FORMAT_H
#define ONE_FILE_FORMAT_H

#define ONE_FILE_TRAILER_SIZE 128
#define ONE_FILE_TRAILER_TAG "CORVANE-TREE"
#define ONE_FILE_MAX_PATH 1024

#endif
