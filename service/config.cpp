// The configuration file: reader, writer and value parsers. The edits are in config_edit.cpp.
#include "service/config.h"

#include "service/config_internal.h"
#include "service/base/log_text.h"
#include "service/base/paths.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace {

constexpr size_t LINE_MAX_CHARS = 4222;  // the longest line read (a 4,224-byte line buffer)
constexpr size_t TEMP_NAME_MAX = 4111;   // the longest temporary file name written

enum class line_kind { text, too_long, end };

// Reads one line without its newline into buf (LINE_MAX_CHARS + 1 bytes). A longer line is skipped
// to its end and reported as too long.
line_kind read_line(FILE* f, char* buf) {
    size_t n = 0;
    for (;;) {
        int c = getc_unlocked(f);
        if (c == EOF) {
            if (n == 0) return line_kind::end;
            buf[n] = '\0';
            return line_kind::text;
        }
        if (c == '\n') {
            buf[n] = '\0';
            return line_kind::text;
        }
        if (n == LINE_MAX_CHARS) {
            while (c != EOF && c != '\n') c = getc_unlocked(f);
            return line_kind::too_long;
        }
        buf[n++] = static_cast<char>(c);
    }
}

// A section name is taken when its text is a valid mount point, and kept in its lexical form (what
// the service stored was resolved already). Where the path leads now is not looked at: a link that a
// user put on the way later neither drops the recipe from the file nor makes it another place's, and a
// mount there refuses it. A name whose folders are not there yet (a disk not attached) is kept too.
bool section_name(const char* name, char (&out)[CONFIG_PATH_FIELD]) {
    // The stored form is checked too: dropping a trailing "/" can leave a blank at the end.
    return config_text_exact(name) && validate_mountpoint_text(name, out) == 0 && config_text_exact(out);
}

void set_bit(uint32_t& word, uint32_t bit, bool on) {
    word = on ? (word | bit) : (word & ~bit);
}

// A path value cut to its field: blanks that the cut left at its end are dropped, as the next read of
// the written file would drop them, so that the file reads back as it was written.
template <size_t N>
void copy_path_value(char (&field)[N], const char* value) {
    if (copy_text(field, value)) return;
    size_t n = strlen(field);
    while (n > 0 && isspace(static_cast<unsigned char>(field[n - 1]))) field[--n] = '\0';
}

// What the reader makes of a value it does not understand.
enum class unread { skip, not_mounted, yes, no, root_owner };

void log_unread(const recipe& r, const char* key, const char* value, unsigned line, unread what) {
    static constexpr const char* kThen[] = {"ignored", "the volume is not mounted at start", "taken as yes",
                                            "taken as no", "taken as owned by root (uid 0)"};
    syslog(LOG_WARNING, "config: cannot read %s = '%s' in [%s] (line %u); %s", log_text(key).text, log_text(value).text,
           log_text(r.mount_point).text, line, kThen[static_cast<int>(what)]);
}

// A whole decimal (base 10) or octal (base 8) number of at most `digits` digits.
bool whole_number(const char* value, int base, size_t digits, unsigned long* out) {
    size_t n = strlen(value);
    if (n == 0 || n > digits) return false;
    for (size_t i = 0; i < n; i++)
        if (value[i] < '0' || value[i] >= '0' + base) return false;
    *out = strtoul(value, nullptr, base);
    return true;
}

// A boolean the reader understands: parse_bool's yes, or one of its no words.
bool bool_understood(const char* value) {
    return parse_bool(value) || strcasecmp(value, "no") == 0 || strcasecmp(value, "false") == 0 ||
           strcmp(value, "0") == 0;
}

// A size the reader understands: one parse_size reads, or a zero (no limit).
bool size_understood(const char* value) {
    if (parse_size(value) != 0) return true;
    size_t zeros = strspn(value, "0");
    return zeros > 0 && (value[zeros] == '\0' || (value[zeros + 1] == '\0' && strchr("kKmMgGtT", value[zeros])));
}

// Keeps a value the reader could not read, to be written back as it stands.
template <size_t N>
void keep_unread(char (&field)[N], const char* value) {
    copy_text(field, strlen(value) < N ? value : "(unreadable)");
}

// Applies one key of a volume section (line `line` of the file); false for an unknown key. A value
// that is not understood is logged and fails closed: a security setting counts as on, a recipe whose
// size or mode is unknown is not mounted at start.
bool apply_key(recipe& r, const char* key, const char* value, unsigned line) {
    unsigned long number = 0;
    if (strcasecmp(key, "size") == 0) {
        r.size = parse_size(value);
        const bool ok = size_understood(value);
        set_bit(r.unreadable, RECIPE_UNREADABLE_SIZE, !ok);
        keep_unread(r.unread_size, ok ? "" : value);
        if (!ok) log_unread(r, key, value, line, unread::not_mounted);
    } else if (strcasecmp(key, "compress") == 0) {
        int level = compress_level_from_name(value);
        if (level < 0)
            syslog(LOG_WARNING, "config: bad compress '%s' in [%s]", log_text(value).text,
                   log_text(r.mount_point).text);
        else
            r.compress = static_cast<uint32_t>(level);
    } else if (strcasecmp(key, "mode") == 0) {
        const bool ok = whole_number(value, 8, 7, &number);
        r.mode = ok ? static_cast<uint32_t>(number) : 0;
        set_bit(r.unreadable, RECIPE_UNREADABLE_MODE, !ok);
        keep_unread(r.unread_mode, ok ? "" : value);
        if (!ok) log_unread(r, key, value, line, unread::not_mounted);
    } else if (strcasecmp(key, "folders") == 0) {
        if (strlen(value) < sizeof r.folders)
            copy_text(r.folders, value);
        else
            syslog(LOG_WARNING, "config: folders list too long (>= %zu) in [%s], ignored", sizeof r.folders,
                   log_text(r.mount_point).text);
    } else if (strcasecmp(key, "image") == 0) {
        copy_path_value(r.image, value);
    } else if (strcasecmp(key, "source") == 0) {
        copy_path_value(r.source, value);
    } else if (strcasecmp(key, "pending_mount") == 0) {
        // Compared with mount points by its text, as the section names are.
        char lexical[CONFIG_PATH_FIELD];
        const bool lexical_ok = path_lexical(value, lexical, sizeof lexical) == 0 && config_text_exact(lexical);
        copy_path_value(r.pending_mount, lexical_ok ? lexical : value);
    } else if (strcasecmp(key, "owner") == 0) {
        const bool ok = whole_number(value, 10, 10, &number) && number < 0xFFFFFFFFul;
        r.owner = ok ? static_cast<uint32_t>(number) : 0;
        r.owner_set = 1;
        if (!ok) log_unread(r, key, value, line, unread::root_owner);
    } else if (strcasecmp(key, "autosave") == 0) {
        if (whole_number(value, 10, 10, &number) && number <= 0xFFFFFFFFul)
            r.autosave = static_cast<uint32_t>(number);
        else
            log_unread(r, key, value, line, unread::skip);
    } else {
        // The switches. Wiping is a security setting: one that cannot be read wipes.
        static constexpr struct {
            const char* key;
            bool security;
            void (*set)(recipe&, bool);
        } kSwitches[] = {
            {"swapped", false, [](recipe& x, bool on) { x.swapped = on; }},
            {"stranded", false, [](recipe& x, bool on) { x.stranded = on; }},
            {"noautosave", false, [](recipe& x, bool on) { set_bit(x.noautosave, RECIPE_NOAUTOSAVE, on); }},
            {"wipe", true, [](recipe& x, bool on) { set_bit(x.flags, RECIPE_FLAG_WIPE, on); }},
            {"notrash", false, [](recipe& x, bool on) { set_bit(x.flags, RECIPE_FLAG_NOTRASH, on); }},
            {"mountable", false, [](recipe& x, bool on) { x.mountable = on; }},
        };
        const auto* sw = std::find_if(std::begin(kSwitches), std::end(kSwitches),
                                      [&](const auto& k) { return strcasecmp(k.key, key) == 0; });
        if (sw == std::end(kSwitches)) return false;
        bool on = parse_bool(value);
        if (!bool_understood(value)) {
            on = on || sw->security;
            log_unread(r, key, value, line, on ? unread::yes : unread::no);
        }
        sw->set(r, on);
    }
    return true;
}

// Size with the largest whole unit: 3g, 1536m, 2t, or plain bytes.
void format_size(uint64_t size, char* out, size_t out_size) {
    static constexpr struct {
        int shift;
        char suffix;
    } units[] = {{40, 't'}, {30, 'g'}, {20, 'm'}};
    for (const auto& u : units) {
        if (size % (1ull << u.shift) == 0) {
            snprintf(out, out_size, "%llu%c", static_cast<unsigned long long>(size >> u.shift), u.suffix);
            return;
        }
    }
    snprintf(out, out_size, "%llu", static_cast<unsigned long long>(size));
}

// The texts that must stay INI-safe, with the names the refusal logs.
bool recipe_writable(const recipe& r) {
    if (r.mount_point[0] == '\0') {
        syslog(LOG_ERR, "config: refusing to write a recipe with no mount");
        return false;
    }
    const struct {
        const char* name;
        const char* text;
    } texts[] = {{"section", r.mount_point}, {"folders", r.folders}, {"image", r.image},
                 {"source", r.source},       {"pending_mount", r.pending_mount}};
    for (const auto& t : texts) {
        if (!config_text_exact(t.text)) {
            syslog(LOG_ERR, "config: refusing to write an INI-unsafe '%s' value", t.name);
            return false;
        }
    }
    return true;
}

void write_recipe(FILE* f, const recipe& r) {
    fprintf(f, "\n[%s]\n", r.mount_point);
    if (r.unreadable & RECIPE_UNREADABLE_SIZE) {
        fprintf(f, "size = %s\n", r.unread_size);
    } else if (r.size) {
        char size[32];
        format_size(r.size, size, sizeof size);
        fprintf(f, "size = %s\n", size);
    }
    if (r.compress) fprintf(f, "compress = %s\n", compress_level_name(r.compress));
    if (r.unreadable & RECIPE_UNREADABLE_MODE)
        fprintf(f, "mode = %s\n", r.unread_mode);
    else if (r.mode)
        fprintf(f, "mode = %o\n", r.mode);
    if (r.folders[0]) fprintf(f, "folders = %s\n", r.folders);
    if (r.image[0]) fprintf(f, "image = %s\n", r.image);
    if (r.source[0]) fprintf(f, "source = %s\n", r.source);
    if (r.pending_mount[0]) fprintf(f, "pending_mount = %s\n", r.pending_mount);
    if (r.swapped) fputs("swapped = yes\n", f);
    if (r.stranded) fputs("stranded = yes\n", f);
    if (r.owner_set) fprintf(f, "owner = %u\n", r.owner);
    if (r.autosave) fprintf(f, "autosave = %u\n", r.autosave);
    if (r.noautosave & RECIPE_NOAUTOSAVE) fputs("noautosave = yes\n", f);
    if (r.flags & RECIPE_FLAG_WIPE) fputs("wipe = yes\n", f);
    if (r.flags & RECIPE_FLAG_NOTRASH) fputs("notrash = yes\n", f);
    if (!r.mountable) fputs("mountable = no\n", f);
}

// The temporary file of a write: unlinked on every way out unless it was renamed into place.
struct temp_file {
    const char* name;
    int fd = -1;
    FILE* stream = nullptr;
    bool renamed = false;

    ~temp_file() {
        if (stream)
            fclose(stream);
        else if (fd >= 0)
            close(fd);
        if (!renamed) unlink(name);
    }
};

}  // namespace

bool config_value_set(const char* value) {
    return value && value[0] && strcmp(value, "-") != 0;
}

bool config_text_exact(const char* text) {
    if (!text || !text[0]) return true;
    if (ini_check(text) < 0) return false;
    const size_t n = strlen(text);
    // The reader drops blanks and other control characters at a value's ends; in the middle they
    // would come back, but a path or name holding one is refused all the same.
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            syslog(LOG_WARNING, "security: rejected INI-unsafe string (char 0x%02x at %zu)", c, i);
            return false;
        }
    }
    if (isspace(static_cast<unsigned char>(text[0])) || isspace(static_cast<unsigned char>(text[n - 1]))) {
        syslog(LOG_WARNING, "config: refusing a text with white space at its ends: '%s'", log_text(text).text);
        return false;
    }
    return true;
}

char* trim(char* text) {
    while (isspace(static_cast<unsigned char>(*text))) text++;
    size_t n = strlen(text);
    while (n > 0 && isspace(static_cast<unsigned char>(text[n - 1]))) text[--n] = '\0';
    return text;
}

uint64_t parse_size(const char* text) {
    if (!text || !isdigit(static_cast<unsigned char>(text[0]))) return 0;
    errno = 0;
    char* end = nullptr;
    unsigned long long n = strtoull(text, &end, 10);
    if (errno != 0 || n == 0) return 0;
    int shift = 0;
    switch (*end) {
        case '\0': break;
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        case 't': case 'T': shift = 40; break;
        default: return 0;
    }
    if (shift) {
        if (end[1] != '\0') return 0;
        if (n > (UINT64_MAX >> shift)) return 0;
    }
    return static_cast<uint64_t>(n) << shift;
}

int parse_bool(const char* text) {
    return strcasecmp(text, "yes") == 0 || strcasecmp(text, "true") == 0 || strcmp(text, "1") == 0;
}

static constexpr const char* compress_names[] = {"none", "fast", "normal", "max"};

int compress_level_from_name(const char* name) {
    for (int i = 0; i < 4; i++)
        if (strcasecmp(name, compress_names[i]) == 0) return i;
    return -1;
}

const char* compress_level_name(uint32_t level) {
    return level < 4 ? compress_names[level] : "?";
}

namespace {

// Parses the open file into cfg (zeroed first); true when reading stopped on an error.
bool parse_stream(FILE* f, daemon_config* cfg) {
    memset(cfg, 0, sizeof *cfg);
    enum class section { none, global, volume } current = section::none;
    char line[LINE_MAX_CHARS + 1];
    for (unsigned number = 1;; ++number) {
        line_kind kind = read_line(f, line);
        if (kind == line_kind::end) break;
        if (kind == line_kind::too_long) {
            syslog(LOG_ERR, "config: line too long (> %zu), ignored (the keys that follow are ignored too)",
                   LINE_MAX_CHARS);
            current = section::none;
            continue;
        }
        // A byte-order mark that an editor put ahead of the first line is no part of it.
        static constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
        const bool marked = number == 1 && strncmp(line, kByteOrderMark, 3) == 0;
        char* text = trim(line + (marked ? 3 : 0));
        if (text[0] == '\0' || text[0] == '#' || text[0] == ';') continue;

        if (text[0] == '[') {
            char* close = strchr(text, ']');
            if (!close) {
                syslog(LOG_ERR, "config: malformed section: %s (the keys that follow are ignored)",
                       log_text(text).text);
                current = section::none;
                continue;
            }
            *close = '\0';
            char* name = trim(text + 1);
            if (strcasecmp(name, "global") == 0) {
                current = section::global;
            } else if (cfg->count >= CONFIG_MAX_RECIPES) {
                syslog(LOG_WARNING, "config: too many volumes, skipping [%s]", log_text(name).text);
                current = section::none;
            } else if (char lexical[CONFIG_PATH_FIELD]; !section_name(name, lexical)) {
                syslog(LOG_WARNING, "config: skipping section with invalid mountpoint [%s]", log_text(name).text);
                current = section::none;
            } else {
                recipe& r = cfg->recipes[cfg->count++];
                memset(&r, 0, sizeof r);
                r.mountable = 1;
                copy_text(r.mount_point, lexical);
                current = section::volume;
            }
            continue;
        }

        char* eq = strchr(text, '=');
        if (!eq) {
            syslog(LOG_WARNING, "config: malformed line: %s", log_text(text).text);
            continue;
        }
        *eq = '\0';
        char* key = trim(text);
        char* value = trim(eq + 1);
        if (!config_text_exact(value)) {
            syslog(LOG_WARNING, "config: INI-unsafe value for '%s' ignored", log_text(key).text);
            continue;
        }
        if (current == section::global) {
            if (strcasecmp(key, "admin_only") != 0) continue;
            cfg->admin_only = parse_bool(value);
            // A setting that locks the service down and cannot be read locks it down.
            if (!bool_understood(value)) {
                cfg->admin_only = 1;
                syslog(LOG_WARNING, "config: cannot read admin_only = '%s' (line %u); taken as yes",
                       log_text(value).text, number);
            }
        } else if (current == section::volume) {
            recipe& r = cfg->recipes[cfg->count - 1];
            if (!apply_key(r, key, value, number))
                syslog(LOG_WARNING, "config: unknown key '%s' in [%s]", log_text(key).text,
                       log_text(r.mount_point).text);
        }
    }
    const bool read_error = ferror(f) != 0;

    for (int i = 0; i < cfg->count; i++) {
        recipe& r = cfg->recipes[i];
        if (r.autosave && (r.noautosave & RECIPE_NOAUTOSAVE)) {
            syslog(LOG_WARNING, "config: [%s] has both noautosave and autosave; periodic saving disabled",
                   log_text(r.mount_point).text);
            r.autosave = 0;
        }
    }
    return read_error;
}

// What tells a changed file from the one parsed before: its identity, size and change time.
struct file_stamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    time_t ctime_sec;
    long ctime_nsec;

    bool operator==(const file_stamp&) const = default;
};

file_stamp stamp_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

int64_t wall_clock_ns() {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) < 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
config_clock_fn g_clock = wall_clock_ns;

// The last file config_read parsed, and its record. Never handed out: readers get copies, so no
// reader's record changes under it while it goes through its recipes.
struct parsed_file {
    bool valid;
    bool settled;        // read CONFIG_SETTLE_NS or more after its change time: the stamp alone tells
    uint64_t generation;  // counts the parses (config_refresh), 0 never
    file_stamp stamp;
    daemon_config cfg;
};
parsed_file g_parsed;

// Copies the parsed record into cfg: the recipes in use, zeroes for the rest.
void copy_parsed(daemon_config* cfg) {
    const daemon_config& from = g_parsed.cfg;
    const size_t used = offsetof(daemon_config, recipes) + static_cast<size_t>(from.count) * sizeof(recipe);
    const size_t tail = offsetof(daemon_config, count);
    memcpy(cfg, &from, used);
    memset(reinterpret_cast<char*>(cfg) + used, 0, tail - used);
    memcpy(reinterpret_cast<char*>(cfg) + tail, reinterpret_cast<const char*>(&from) + tail, sizeof *cfg - tail);
}

// Parses the file into g_parsed. 0 or -errno. A file that could not be read in full, or whose stamp
// is unknown, is parsed again by the next read.
int parse_file(const char* path) {
    g_parsed.valid = false;
    ++g_parsed.generation;
    // Taken before the file is looked at: a change after this moment shows a later change time.
    const int64_t now = g_clock();
    FILE* f = fopen(path, "re");
    if (!f) {
        memset(&g_parsed.cfg, 0, sizeof g_parsed.cfg);
        return -errno;
    }
    struct stat st;
    const bool stamped = fstat(fileno(f), &st) == 0;
    const bool read_error = parse_stream(f, &g_parsed.cfg);
    fclose(f);
    if (!stamped || read_error) return 0;
    g_parsed.stamp = stamp_of(st);
    const int64_t changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    g_parsed.settled = changed <= now - CONFIG_SETTLE_NS;
    g_parsed.valid = true;
    return 0;
}

// True when the file at path is the one parsed last and has not changed since.
bool parsed_is_current(const char* path) {
    if (!g_parsed.valid || !g_parsed.settled) return false;
    struct stat st;
    return stat(path, &st) == 0 && stamp_of(st) == g_parsed.stamp;
}

}  // namespace

int config_parse(const char* path, daemon_config* cfg, bool* read_error) {
    if (read_error) *read_error = false;
    FILE* f = fopen(path, "re");
    if (!f) {
        memset(cfg, 0, sizeof *cfg);
        return -errno;
    }
    bool failed = parse_stream(f, cfg);
    fclose(f);
    if (read_error) *read_error = failed;
    return 0;
}

int config_read(const char* path, daemon_config* cfg) {
    if (!parsed_is_current(path) && parse_file(path) < 0) {
        memset(cfg, 0, sizeof *cfg);
        return -1;
    }
    copy_parsed(cfg);
    return 0;
}

int config_refresh(const char* path, daemon_config* cfg, uint64_t* held) {
    if (!parsed_is_current(path) && parse_file(path) < 0) {
        memset(cfg, 0, sizeof *cfg);
        *held = 0;
        return -1;
    }
    if (*held != g_parsed.generation) {
        copy_parsed(cfg);
        *held = g_parsed.generation;
    }
    return 0;
}

int config_reload(const char* path, daemon_config* cfg) {
    g_parsed.valid = false;
    return config_read(path, cfg);
}

void config_set_clock(config_clock_fn clock) {
    g_clock = clock ? clock : wall_clock_ns;
    g_parsed.valid = false;
}

int config_write(const char* path, const daemon_config* cfg) {
    char temp_name[TEMP_NAME_MAX + 1];
    int n = snprintf(temp_name, sizeof temp_name, "%s.tmp", path);
    if (n < 0 || static_cast<size_t>(n) > TEMP_NAME_MAX) return -ENAMETOOLONG;

    int fd = open(temp_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    temp_file temp{temp_name, fd};
    temp.stream = fdopen(fd, "w");
    if (!temp.stream) return -errno;

    errno = 0;
    fprintf(temp.stream, "[global]\nadmin_only = %s\n", cfg->admin_only ? "yes" : "no");
    for (int i = 0; i < cfg->count; i++) {
        if (!recipe_writable(cfg->recipes[i])) return -EINVAL;
        write_recipe(temp.stream, cfg->recipes[i]);
    }

    if (fflush(temp.stream) != 0 || ferror(temp.stream)) return errno ? -errno : -EIO;
    if (fsync(fd) < 0) return -errno;
    FILE* stream = temp.stream;
    temp.stream = nullptr;
    temp.fd = -1;
    if (fclose(stream) != 0) return -errno;
    if (rename(temp_name, path) < 0) return -errno;
    temp.renamed = true;
    return 0;
}

recipe* config_find(daemon_config* cfg, const char* mount_point) {
    char lexical[CONFIG_PATH_FIELD];
    const char* key = path_lexical(mount_point, lexical, sizeof lexical) == 0 ? lexical : mount_point;
    for (int i = 0; i < cfg->count; i++) {
        recipe& r = cfg->recipes[i];
        if (strcmp(r.mount_point, key) == 0) return &r;
    }
    return nullptr;
}

const recipe* config_find(const daemon_config* cfg, const char* mount_point) {
    return config_find(const_cast<daemon_config*>(cfg), mount_point);
}

const recipe* config_find_pending(const daemon_config* cfg, const char* mount_point, const recipe* except) {
    for (int i = 0; i < cfg->count; i++) {
        const recipe& r = cfg->recipes[i];
        if (&r != except && r.pending_mount[0] && strcmp(r.pending_mount, mount_point) == 0) return &r;
    }
    return nullptr;
}
