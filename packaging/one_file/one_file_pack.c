/* one_file_pack LAUNCHER FOLDER OUTPUT: writes the one-file package of one_file_format.h: the
 * launcher program, the tree of FOLDER as compressed records, then the trailer. Entries are taken
 * in name order, so the same inputs give the same bytes. Only folders, regular files and symbolic
 * links are taken; anything else is an error. */
#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <zstd.h>

#include "one_file_format.h"

/* Copies the launcher to the output unchanged, then streams one zstd frame of records after it and
   closes with a fixed-size text trailer. put_tree walks the folder and hands headers and contents
   to compress, the one place that writes compressed bytes, hashes them and counts them. These
   statics carry that state, so main must set up the stream, context and digest before the first
   record. The trailer comes last because it holds the launcher's length, the compressed size and
   the digest, known only once the frame has ended. */
static FILE* out;
static ZSTD_CCtx* cctx;
static EVP_MD_CTX* digest;  /* of the compressed tree, which keys its unpacking */
static uint64_t tree_size;
static char out_buffer[1 << 17];

static void die(const char* what, const char* path)
{
    fprintf(stderr, "one_file_pack: %s %s: %s\n", what, path, strerror(errno));
    exit(1);
}

/* Feeds `data` to the single zstd stream and returns once it is all consumed. zstd may keep bytes
   back, so a call can write nothing; only ZSTD_e_end drains everything. */
static void compress(const void* data, size_t size, ZSTD_EndDirective mode)
{
    ZSTD_inBuffer in = {data, size, 0};
    for (;;) {
        ZSTD_outBuffer o = {out_buffer, sizeof out_buffer, 0};
        const size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
        if (ZSTD_isError(left)) {
            fprintf(stderr, "one_file_pack: zstd: %s\n", ZSTD_getErrorName(left));
            exit(1);
        }
        if (fwrite(out_buffer, 1, o.pos, out) != o.pos || !EVP_DigestUpdate(digest, out_buffer, o.pos))
            die("cannot write", "the output");
        tree_size += o.pos;
        /* While ending, the input is empty from the start, so only a return of 0 from zstd shows
           that the frame is fully flushed. */
        if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size)
            return;
    }
}

/* Little-endian whatever the host: 0x01020304 goes out as 04 03 02 01. */
static void put_u32(uint32_t v)
{
    unsigned char b[4] = {v, v >> 8, v >> 16, v >> 24};
    compress(b, 4, ZSTD_e_continue);
}

static void put_u64(uint64_t v)
{
    unsigned char b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = (unsigned char)(v >> (8 * i));
    compress(b, 8, ZSTD_e_continue);
}

/* Record header: type, mode, path length, path without a terminator, content size. For the path
   "a/b" that is 1 + 4 + 4 + 3 + 8 = 20 bytes. Exactly `size` bytes of content must follow, since
   nothing else marks where the next record starts. */
static void put_head(char type, uint32_t mode, const char* relative, uint64_t size)
{
    compress(&type, 1, ZSTD_e_continue);
    put_u32(mode);
    put_u32((uint32_t)strlen(relative));
    compress(relative, strlen(relative), ZSTD_e_continue);
    put_u64(size);
}

/* Writes a folder's record before those of its contents, so a parent precedes its children.
   `relative` is empty at the top, which leaves the root without a record and stored paths without
   a leading slash. */
static void put_tree(const char* full, const char* relative)
{
    struct dirent** names;
    /* alphasort compares with strcoll; the program never calls setlocale, so the order is by byte
       value and doesn't depend on the user's locale. */
    const int count = scandir(full, &names, NULL, alphasort);
    if (count < 0)
        die("cannot list", full);
    for (int i = 0; i < count; ++i) {
        const char* name = names[i]->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            free(names[i]);
            continue;
        }
        char path[4096], rel[ONE_FILE_MAX_PATH + 1];
        /* snprintf returns the length it needed, so a result equal to the buffer size already
           means a cut path. */
        if (snprintf(path, sizeof path, "%s/%s", full, name) >= (int)sizeof path ||
            snprintf(rel, sizeof rel, "%s%s%s", relative, *relative ? "/" : "", name) >= (int)sizeof rel) {
            errno = ENAMETOOLONG;
            die("path too long:", path);
        }
        struct stat st;
        /* lstat, not stat: a link is stored as a link, and one to a parent folder can't cause
           endless recursion. */
        if (lstat(path, &st) != 0)
            die("cannot read", path);
        const uint32_t mode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            put_head('d', mode, rel, 0);
            put_tree(path, rel);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(path, target, sizeof target);
            /* readlink cuts silently and adds no terminator, so a full buffer may be a cut target;
               4095 bytes is the longest accepted. */
            if (n < 0 || n == (ssize_t)sizeof target)
                die("cannot read the link", path);
            put_head('l', 0777, rel, (uint64_t)n);
            compress(target, (size_t)n, ZSTD_e_continue);
        } else if (S_ISREG(st.st_mode)) {
            FILE* in = fopen(path, "rb");
            if (!in)
                die("cannot open", path);
            put_head('f', mode, rel, (uint64_t)st.st_size);
            /* Static to keep 64 KiB off each recursion's stack; sharing it works because compress
               consumes each chunk before returning. */
            static char buffer[1 << 16];
            uint64_t done = 0;
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) {
                compress(buffer, n, ZSTD_e_continue);
                done += n;
            }
            /* The size is already in the header, so a file that grew or shrank would shift every
               later record. */
            if (ferror(in) || done != (uint64_t)st.st_size)
                die("file changed or unreadable while packing:", path);
            fclose(in);
        } else {
            errno = EINVAL;
            die("neither a folder, a file nor a link:", path);
        }
        free(names[i]);
    }
    free(names);
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: one_file_pack LAUNCHER FOLDER OUTPUT\n");
        return 2;
    }
    out = fopen(argv[3], "wb");
    if (!out)
        die("cannot create", argv[3]);
    FILE* launcher = fopen(argv[1], "rb");
    if (!launcher)
        die("cannot open", argv[1]);
    uint64_t offset = 0;
    size_t n;
    while ((n = fread(out_buffer, 1, sizeof out_buffer, launcher)) > 0) {
        if (fwrite(out_buffer, 1, n, out) != n)
            die("cannot write", argv[3]);
        offset += n;
    }
    if (ferror(launcher))
        die("cannot read", argv[1]);
    fclose(launcher);

    digest = EVP_MD_CTX_new();
    cctx = ZSTD_createCCtx();
    if (!digest || !EVP_DigestInit_ex(digest, EVP_sha256(), NULL) || !cctx)
        die("cannot start", "the compression");
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 19);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, 4);
    put_tree(argv[2], "");
    /* The end record has an empty path, which no real entry has. */
    put_head('e', 0, "", 0);
    /* Must come before the digest and tree_size are read, as it writes the last compressed bytes. */
    compress(NULL, 0, ZSTD_e_end);
    ZSTD_freeCCtx(cctx);

    unsigned char key[32];
    unsigned int key_size = 0;
    if (!EVP_DigestFinal_ex(digest, key, &key_size) || key_size != sizeof key)
        die("cannot finish", "the digest");
    EVP_MD_CTX_free(digest);
    /* The extra byte leaves room for snprintf's terminator, which isn't written to the file. */
    char trailer[ONE_FILE_TRAILER_SIZE + 1];
    int at = snprintf(trailer, sizeof trailer, "\n" ONE_FILE_TRAILER_TAG " %llu %llu ",
                      (unsigned long long)offset, (unsigned long long)tree_size);
    for (unsigned i = 0; i < sizeof key; ++i)
        at += snprintf(trailer + at, sizeof trailer - (size_t)at, "%02x", key[i]);
    /* Spaces overwrite the terminator and pad to the fixed size, whatever the digits of the two
       numbers take. */
    memset(trailer + at, ' ', ONE_FILE_TRAILER_SIZE - (size_t)at);
    trailer[ONE_FILE_TRAILER_SIZE - 1] = '\n';
    /* fclose counts too: buffered bytes may only fail to reach the disk there. */
    if (fwrite(trailer, 1, ONE_FILE_TRAILER_SIZE, out) != ONE_FILE_TRAILER_SIZE || fclose(out) != 0)
        die("cannot write", argv[3]);
    return 0;
}
