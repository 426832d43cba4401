/* The first program of the one-file package (layout in one_file_format.h). It unpacks the tree
 * that follows it into $XDG_CACHE_HOME/corvane-patcher/<version>-<key>/ once (into a temporary
 * folder beside it, then renamed, so a half-unpacked tree is never used and two starts at once
 * agree), then runs the window from there, or corvane-patch when the package is started under that
 * name or with "corvane-patch" as its first argument. Nothing else is written anywhere.
 *
 * The tree is an installed patcher (bin/, share/corvane-patcher/) with every library it needs in
 * lib/, found through each file's RUNPATH; only the C library and the graphics driver come from
 * the system. A few libraries in lib/fallback/ are used only where the system lacks them (see
 * choose_fallbacks), and the keyboard descriptions in share/X11/xkb likewise. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <link.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zstd.h>

#include "one_file_format.h"

#ifndef PACKAGE_VERSION
#error "PACKAGE_VERSION must name the patcher's version"
#endif

static void die(const char* what, const char* detail)
{
    fprintf(stderr, "corvane-patcher: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    exit(1);
}

static void die_errno(const char* what, const char* path)
{
    fprintf(stderr, "corvane-patcher: %s %s: %s\n", what, path, strerror(errno));
    exit(1);
}

/* A path made from a format; a path too long for PATH_MAX ends the program. */
__attribute__((format(printf, 3, 4))) static void make_path(char* out, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(out, size, format, args);
    va_end(args);
    if (n < 0 || (size_t)n >= size)
        die("a path is too long", out);
}

/* --- Reading the compressed tree ---------------------------------------------------------- */

struct tree_reader {
    int fd;
    uint64_t next, end; /* file offsets of the compressed bytes still to read */
    ZSTD_DCtx* dctx;
    unsigned char in[1 << 17];
    ZSTD_inBuffer in_buf;
    unsigned char out[1 << 17];
    size_t out_pos, out_len;
    size_t status; /* of the last decompression step: 0 once the frame and its checksum are read */
};

/* More compressed bytes, once those read are used up. */
static void fill_input(struct tree_reader* r)
{
    if (r->in_buf.pos < r->in_buf.size)
        return;
    if (r->next == r->end)
        die("the package is damaged", "its tree ends early");
    const uint64_t want = r->end - r->next < sizeof r->in ? r->end - r->next : sizeof r->in;
    const ssize_t n = pread(r->fd, r->in, (size_t)want, (off_t)r->next);
    if (n <= 0)
        die_errno("cannot read", "the package");
    r->next += (uint64_t)n;
    r->in_buf.src = r->in;
    r->in_buf.size = (size_t)n;
    r->in_buf.pos = 0;
}

static void refill(struct tree_reader* r)
{
    r->out_pos = r->out_len = 0;
    while (r->out_len == 0) {
        fill_input(r);
        ZSTD_outBuffer o = {r->out, sizeof r->out, 0};
        r->status = ZSTD_decompressStream(r->dctx, &o, &r->in_buf);
        if (ZSTD_isError(r->status))
            die("the package is damaged", ZSTD_getErrorName(r->status));
        r->out_len = o.pos;
        if (r->out_len == 0 && r->status == 0)
            die("the package is damaged", "its tree ends early");
    }
}

/* After the end record: nothing more, and the frame's checksum matches what was unpacked. */
static void finish_tree(struct tree_reader* r)
{
    if (r->out_pos != r->out_len)
        die("the package is damaged", "bytes after its end");
    while (r->status != 0) {
        fill_input(r);
        ZSTD_outBuffer o = {r->out, sizeof r->out, 0};
        r->status = ZSTD_decompressStream(r->dctx, &o, &r->in_buf);
        if (ZSTD_isError(r->status))
            die("the package is damaged", ZSTD_getErrorName(r->status));
        if (o.pos != 0)
            die("the package is damaged", "bytes after its end");
    }
}

static void read_bytes(struct tree_reader* r, void* dst, size_t size)
{
    unsigned char* p = dst;
    while (size > 0) {
        if (r->out_pos == r->out_len)
            refill(r);
        size_t n = r->out_len - r->out_pos;
        if (n > size)
            n = size;
        memcpy(p, r->out + r->out_pos, n);
        r->out_pos += n;
        p += n;
        size -= n;
    }
}

static uint64_t read_le(struct tree_reader* r, int bytes)
{
    unsigned char b[8];
    read_bytes(r, b, (size_t)bytes);
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | b[i];
    return v;
}

/* A path of the tree stays inside it: relative, without empty, "." or ".." parts. */
static int is_inside(const char* path)
{
    if (*path == '\0' || *path == '/')
        return 0;
    for (const char* part = path; part;) {
        const char* slash = strchr(part, '/');
        const size_t len = slash ? (size_t)(slash - part) : strlen(part);
        if (len == 0 || (len == 1 && part[0] == '.') || (len == 2 && part[0] == '.' && part[1] == '.'))
            return 0;
        part = slash ? slash + 1 : NULL;
    }
    return 1;
}

static void unpack_tree(struct tree_reader* r, const char* target)
{
    char path[PATH_MAX];
    for (;;) {
        char type;
        read_bytes(r, &type, 1);
        const mode_t mode = (mode_t)read_le(r, 4) & 0777;
        const uint64_t length = read_le(r, 4);
        if (length > ONE_FILE_MAX_PATH)
            die("the package is damaged", "a path is too long");
        char relative[ONE_FILE_MAX_PATH + 1];
        read_bytes(r, relative, (size_t)length);
        relative[length] = '\0';
        uint64_t size = read_le(r, 8);
        if (type == 'e') {
            finish_tree(r);
            return;
        }
        if (!is_inside(relative) || memchr(relative, '\0', (size_t)length))
            die("the package is damaged", "a path leaves its folder");
        make_path(path, sizeof path, "%s/%s", target, relative);
        if (type == 'd') {
            if (size != 0 || mkdir(path, mode | 0700) != 0)
                die_errno("cannot create the folder", path);
        } else if (type == 'l') {
            char link_target[PATH_MAX];
            if (size >= sizeof link_target)
                die("the package is damaged", "a link is too long");
            read_bytes(r, link_target, (size_t)size);
            link_target[size] = '\0';
            if (symlink(link_target, path) != 0)
                die_errno("cannot create the link", path);
        } else if (type == 'f') {
            const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode | 0600);
            if (fd < 0)
                die_errno("cannot create", path);
            while (size > 0) {
                if (r->out_pos == r->out_len)
                    refill(r);
                size_t n = r->out_len - r->out_pos;
                if (n > size)
                    n = (size_t)size;
                if (write(fd, r->out + r->out_pos, n) != (ssize_t)n)
                    die_errno("cannot write", path);
                r->out_pos += n;
                size -= n;
            }
            if (close(fd) != 0)
                die_errno("cannot write", path);
        } else {
            die("the package is damaged", "an entry of unknown type");
        }
    }
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw)
{
    (void)st;
    (void)flag;
    (void)ftw;
    remove(path);
    return 0;
}

/* Unpackings that a start left behind when it was ended halfway, an hour ago or more (a younger
 * one may be another start at work). */
static void remove_abandoned(const char* root)
{
    DIR* dir = opendir(root);
    if (!dir)
        return;
    const time_t now = time(NULL);
    for (struct dirent* entry; (entry = readdir(dir));) {
        if (strncmp(entry->d_name, ".unpacking-", 11) != 0)
            continue;
        char path[PATH_MAX];
        struct stat st;
        make_path(path, sizeof path, "%s/%s", root, entry->d_name);
        if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_mtime + 3600 < now)
            nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    closedir(dir);
}

/* The temporary folder being unpacked into, removed when the program ends before it is renamed. */
static char unpacking[PATH_MAX];

static void remove_unpacking(void)
{
    if (unpacking[0])
        nftw(unpacking, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

/* --- Where the tree goes ------------------------------------------------------------------- */

static void make_folders(char* path)
{
    for (char* p = path + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir(path, 0700) != 0 && errno != EEXIST)
            die_errno("cannot create the folder", path);
        *p = '/';
    }
    if (mkdir(path, 0700) != 0 && errno != EEXIST)
        die_errno("cannot create the folder", path);
}

static void cache_root(char* out, size_t size)
{
    const char* xdg = getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') {
        make_path(out, size, "%s/corvane-patcher", xdg);
    } else {
        const char* home = getenv("HOME");
        if (!home || home[0] != '/') {
            const struct passwd* pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : NULL;
        }
        if (!home || home[0] != '/')
            die("no cache folder", "set XDG_CACHE_HOME or HOME");
        make_path(out, size, "%s/.cache/corvane-patcher", home);
    }
}

/* The unpacked tree of this package, unpacked now when it is not there yet. */
static void unpacked_tree(const char* self, char* tree, size_t size)
{
    const int fd = open(self, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die_errno("cannot open", self);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < ONE_FILE_TRAILER_SIZE)
        die("the package is damaged", "it has no tree");
    char trailer[ONE_FILE_TRAILER_SIZE + 1];
    if (pread(fd, trailer, ONE_FILE_TRAILER_SIZE, st.st_size - ONE_FILE_TRAILER_SIZE) != ONE_FILE_TRAILER_SIZE)
        die_errno("cannot read", self);
    trailer[ONE_FILE_TRAILER_SIZE] = '\0';
    unsigned long long offset, length;
    char key[65];
    if (sscanf(trailer, "\n" ONE_FILE_TRAILER_TAG " %llu %llu %64[0-9a-f]", &offset, &length, key) != 3 ||
        strlen(key) != 64 || offset > (unsigned long long)st.st_size ||
        length > (unsigned long long)st.st_size - ONE_FILE_TRAILER_SIZE - offset)
        die("the package is damaged", "its trailer is unreadable");

    char root[PATH_MAX - 128];
    cache_root(root, sizeof root);
    key[16] = '\0';
    make_path(tree, size, "%s/" PACKAGE_VERSION "-%s", root, key);
    struct stat tree_st;
    if (stat(tree, &tree_st) == 0 && S_ISDIR(tree_st.st_mode)) {
        close(fd);
        return;
    }

    make_folders(root);
    remove_abandoned(root);
    char temporary[PATH_MAX];
    make_path(temporary, sizeof temporary, "%s/.unpacking-XXXXXX", root);
    if (!mkdtemp(temporary))
        die_errno("cannot create a folder in", root);
    memcpy(unpacking, temporary, sizeof unpacking);
    atexit(remove_unpacking);
    struct tree_reader* r = calloc(1, sizeof *r);
    if (!r || !(r->dctx = ZSTD_createDCtx()))
        die("out of memory", NULL);
    r->fd = fd;
    r->status = 1;
    r->next = offset;
    r->end = offset + length;
    unpack_tree(r, temporary);
    ZSTD_freeDCtx(r->dctx);
    free(r);
    close(fd);
    chmod(temporary, 0755);
    if (rename(temporary, tree) == 0) {
        unpacking[0] = '\0';
    } else if (errno != EEXIST && errno != ENOTEMPTY) {
        die_errno("cannot rename the unpacked tree to", tree);
    }
    /* Otherwise another start of the same package got there first, with the same tree: this
     * one's is removed at the end. */
    remove_unpacking();
    unpacking[0] = '\0';
}

/* --- Which C++ runtime --------------------------------------------------------------------- */

/* The highest N of the version names "GLIBCXX_3.4.N" in a file; -1 when it cannot be read. */
static int highest_glibcxx(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    int best = -1;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        const char* data = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data != MAP_FAILED) {
            static const char tag[] = "GLIBCXX_3.4.";
            const char* end = data + st.st_size;
            for (const char* p = data; (p = memmem(p, (size_t)(end - p), tag, sizeof tag - 1));) {
                p += sizeof tag - 1;
                int n = 0, digits = 0;
                while (p < end && *p >= '0' && *p <= '9' && digits < 4) {
                    n = n * 10 + (*p++ - '0');
                    ++digits;
                }
                if (digits > 0 && n > best)
                    best = n;
            }
            munmap((void*)data, (size_t)st.st_size);
        }
    }
    close(fd);
    return best;
}

/* Whether the system's C++ runtime is newer than the package's: the system's graphics driver may
 * need the newer one, and only one can be loaded. */
static int system_runtime_is_newer(const char* bundled)
{
    void* handle = dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (!handle)
        return 0;
    struct link_map* map = NULL;
    int newer = 0;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && map->l_name[0])
        newer = highest_glibcxx(map->l_name) > highest_glibcxx(bundled);
    dlclose(handle);
    return newer;
}

/* Libraries that the system's graphics driver loads too, so that only one copy can serve both:
 * libgbm and libdrm (they come with the driver), the Wayland client libraries (the driver's EGL
 * needs as new a one as it was built with) and the C++ runtime (the same). The package's copy of
 * each, in lib/fallback/<name>/, is used only where the system has none, or for the C++ runtime
 * ("cxx") an older one. */
static void choose_fallbacks(const char* tree)
{
    char fallback[PATH_MAX];
    make_path(fallback, sizeof fallback, "%s/lib/fallback", tree);
    DIR* dir = opendir(fallback);
    if (!dir)
        return;
    const char* old = getenv("LD_LIBRARY_PATH");
    size_t room = (old ? strlen(old) : 0) + 1, used = 0;
    char* value = malloc(room);
    if (!value)
        die("out of memory", NULL);
    value[0] = '\0';
    for (struct dirent* entry; (entry = readdir(dir));) {
        if (entry->d_name[0] == '.')
            continue;
        char folder[PATH_MAX];
        make_path(folder, sizeof folder, "%s/%s", fallback, entry->d_name);
        int ours;
        if (strcmp(entry->d_name, "cxx") == 0) {
            char library[PATH_MAX];
            make_path(library, sizeof library, "%s/libstdc++.so.6", folder);
            ours = !system_runtime_is_newer(library);
        } else {
            void* handle = dlopen(entry->d_name, RTLD_LAZY | RTLD_LOCAL);
            ours = handle == NULL;
            if (handle)
                dlclose(handle);
        }
        if (!ours)
            continue;
        room += strlen(folder) + 1;
        char* grown = realloc(value, room);
        if (!grown)
            die("out of memory", NULL);
        value = grown;
        used += (size_t)sprintf(value + used, "%s%s", used ? ":" : "", folder);
    }
    closedir(dir);
    if (old && *old)
        sprintf(value + used, "%s%s", used ? ":" : "", old);
    if (value[0])
        setenv("LD_LIBRARY_PATH", value, 1);
    free(value);
}

/* --- Start --------------------------------------------------------------------------------- */

int main(int argc, char** argv)
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        die_errno("cannot find its own file", "/proc/self/exe");
    self[n] = '\0';

    /* corvane-patch is reached by that name (a link to the package) or as the first argument. */
    const char* name = strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    int first = 1;
    const char* program = "corvane-patcher";
    if (strcmp(name, "corvane-patch") == 0) {
        program = "corvane-patch";
    } else if (argc > 1 && strcmp(argv[1], "corvane-patch") == 0) {
        program = "corvane-patch";
        first = 2;
    }

    char tree[PATH_MAX];
    unpacked_tree(self, tree, sizeof tree);

    /* The package's Qt reads its own plugins (bin/qt.conf names them); another Qt's would not load
     * into it. Fonts come from the package's fontconfig settings. */
    unsetenv("QT_PLUGIN_PATH");
    unsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
    char fonts[PATH_MAX];
    make_path(fonts, sizeof fonts, "%s/etc/fonts/fonts.conf", tree);
    setenv("FONTCONFIG_FILE", fonts, 1);
    choose_fallbacks(tree);
    /* The keyboard descriptions of a Wayland session, where the system has none. */
    struct stat xkb;
    if (stat("/usr/share/X11/xkb/rules", &xkb) != 0) {
        char root[PATH_MAX];
        make_path(root, sizeof root, "%s/share/X11/xkb", tree);
        setenv("XKB_CONFIG_ROOT", root, 1);
    }

    char path[PATH_MAX];
    make_path(path, sizeof path, "%s/bin/%s", tree, program);
    char** args = calloc((size_t)(argc - first + 2), sizeof *args);
    if (!args)
        die("out of memory", NULL);
    args[0] = (char*)program;
    for (int i = first; i < argc; ++i)
        args[i - first + 1] = argv[i];
    execv(path, args);
    die_errno("cannot start", path);
}
