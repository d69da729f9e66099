/*
 * Converts volume configuration records to and from the JSON volume list document. Export builds
 * one object per record with VolumeObject and wraps them with the platform name and the document
 * version. Reading parses the bytes without exceptions, checks platform and version, and hands
 * each element to a VolumeReader, which either fills an ImportedVolume or records the first
 * problem it finds. ImportVolumesJsonBytes keeps only the entries without a problem, with configs
 * and folders aligned by index.
 */
#include "desktop/foundation/volume_list_json.h"

#include "desktop/foundation/platform.h"
#include "desktop/foundation/utf8_text.h"

#include <wx/intl.h>

#include <cstring>

using nlohmann::json;

namespace {

constexpr uint64_t kDocumentVersion = 1;
constexpr uint32_t kMaxModeBits = 07777;
// Indexed by compression level 0..3; writing and reading both use this table, so the words
// round-trip.
constexpr const char* kCompressionWords[] = {"none", "fast", "normal", "max"};

json VolumeObject(const quil_volume_config& config, const wxString& foldersText) {
    char mode[16];
    // Written as bare octal digits, e.g. 0755 becomes "755", which is the form ParseMode reads
    // back.
    snprintf(mode, sizeof mode, "%o", config.mode);
    json folders = json::array();
    std::string utf8 = Utf8OrEmpty(foldersText);
    size_t start = 0;
    // Splits the folders text on newlines and drops empty lines, so "a\n\nb" gives ["a","b"].
    // Using <= lets the last segment, which has no newline after it, be taken before start moves
    // past the end.
    while (start <= utf8.size()) {
        size_t end = utf8.find('\n', start);
        if (end == std::string::npos) end = utf8.size();
        if (end > start) folders.push_back(utf8.substr(start, end - start));
        start = end + 1;
    }
    // A compression level above 3 is written as "none", only bit 0 of noAutoSave is exported, and
    // each path field is read up to its NUL or the field's end.
    json volume = {
        {"autoSavePeriodSec", config.autoSavePeriodSec},
        {"compression", kCompressionWords[config.compression <= 3 ? config.compression : 0]},
        {"folders", std::move(folders)},
        {"imagePath", std::string(config.imagePath, strnlen(config.imagePath, sizeof config.imagePath))},
        {"mode", mode},
        {"mountPoint", std::string(config.mountPoint, strnlen(config.mountPoint, sizeof config.mountPoint))},
        {"mountable", config.mountable != 0},
        {"noAutoSave", (config.noAutoSave & 1u) != 0},
        {"noTrash", (config.flags & QUIL_VOLUME_NOTRASH) != 0},
        {"sizeBytes", config.sizeBytes},
        {"sourcePath", std::string(config.sourcePath, strnlen(config.sourcePath, sizeof config.sourcePath))},
        {"wipeMemory", (config.flags & QUIL_VOLUME_WIPE) != 0},
    };
    // The pending mount point is written only when set; on reading, its absence leaves the field
    // empty.
    if (config.pendingMountPoint[0] != '\0')
        volume["pendingMountPoint"] =
            std::string(config.pendingMountPoint, strnlen(config.pendingMountPoint, sizeof config.pendingMountPoint));
    return volume;
}

// The octal digits of a mode; false for anything else, or a value above 07777.
bool ParseMode(const std::string& digits, uint32_t& mode) {
    if (digits.empty()) return false;
    uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '7') return false;
        value = value * 8 + static_cast<uint32_t>(c - '0');
        // The check after each digit stops the value from growing further: "755" steps through 7,
        // 61, 493 (0755), while "17777" fails at its fifth digit, where 8191 exceeds 07777.
        // Leading zeros are accepted.
        if (value > kMaxModeBits) return false;
    }
    mode = value;
    return true;
}

// A JSON value as the user wrote it, shortened for a message.
wxString Shown(const json& value) {
    // The replace handler lets the dump succeed even when a string holds invalid UTF-8.
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    constexpr size_t kShownMax = 40;
    if (text.size() > kShownMax) {
        size_t cut = kShownMax;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        text = text.substr(0, cut) + "\xE2\x80\xA6";
    }
    return wxString::FromUTF8(text.data(), text.size());
}

wxString UnknownValue(const json& value, const char* key) {
    return wxString::Format(_("Unknown value %s for \"%s\"."), Shown(value), key);
}

// Reads one volume element into `out`; the first problem found ends the reading.
class VolumeReader {
public:
    VolumeReader(const json& element, ImportedVolume& entry) : volume(element), out(entry) {}

    bool Read() {
        if (!volume.is_object()) return Refuse(_("This entry does not describe a volume."));
        auto mountPoint = volume.find("mountPoint");
        // An empty or non-string mount point is treated the same as a missing one.
        if (mountPoint == volume.end() || !mountPoint->is_string() || mountPoint->get_ref<const std::string&>().empty())
            return Refuse(wxString::Format(_("No mount point (\"%s\") is given."), "mountPoint"));
        const std::string& path = mountPoint->get_ref<const std::string&>();
        // The label is set before any later check, so a refused entry is still shown by its mount
        // point; when the bytes decode to nothing, the escaped JSON form is shown instead.
        out.label = wxString::FromUTF8(path.data(), path.size());
        if (out.label.empty()) out.label = Shown(*mountPoint);
        // path[0] exists because the empty mount point was refused above.
        if (path[0] != '/') return Refuse(_("Must be an absolute path."));
        if (!Path("mountPoint", out.config.mountPoint)) return false;

        auto size = volume.find("sizeBytes");
        if (size == volume.end()) return Refuse(wxString::Format(_("No size (\"%s\") is given."), "sizeBytes"));
        // Negative numbers and fractions are not unsigned integers, so they are refused rather
        // than converted.
        if (!size->is_number_unsigned()) return Refuse(UnknownValue(*size, "sizeBytes"));
        out.config.sizeBytes = size->get<uint64_t>();

        // The && chain stops at the first failing check, so out.problem names only the first
        // problem found, and the order here decides which one that is.
        return Path("imagePath", out.config.imagePath) && Path("sourcePath", out.config.sourcePath) &&
               Path("pendingMountPoint", out.config.pendingMountPoint) && Compression() && Mode() &&
               Flag("mountable", out.config.mountable, 1) && Flag("wipeMemory", out.config.flags, QUIL_VOLUME_WIPE) &&
               Flag("noTrash", out.config.flags, QUIL_VOLUME_NOTRASH) && Flag("noAutoSave", out.config.noAutoSave, 1) &&
               Period() && Folders();
    }

private:
    bool Refuse(const wxString& problem) {
        out.problem = problem;
        return false;
    }

    // An optional path that must fit its field whole: a path cut at the field's end, or at a NUL
    // inside it, would name another place.
    bool Path(const char* key, char (&field)[QUIL_PATH_FIELD]) {
        auto it = volume.find(key);
        if (it == volume.end()) return true;
        if (!it->is_string()) return Refuse(UnknownValue(*it, key));
        const std::string& path = it->get_ref<const std::string&>();
        // A length of QUIL_PATH_FIELD or more leaves no room for the terminating NUL, so
        // CopyToField below never has to cut.
        if (path.size() >= QUIL_PATH_FIELD || path.find('\0') != std::string::npos)
            return Refuse(wxString::Format(_("\"%s\" is too long (at most %d bytes)."), key,
                                           static_cast<int>(QUIL_PATH_FIELD - 1)));
        CopyToField(field, path.data(), path.size());
        return true;
    }

    bool Compression() {
        auto it = volume.find("compression");
        if (it == volume.end()) return true;
        if (it->is_string()) {
            const std::string& word = it->get_ref<const std::string&>();
            // Words match case-insensitively, so "Fast" gives level 1; a number from 0 to 3 is
            // accepted as well.
            for (uint32_t level = 0; level <= 3; ++level) {
                if (EqualsNoCaseAscii(word.data(), word.size(), kCompressionWords[level])) {
                    out.config.compression = level;
                    return true;
                }
            }
        } else if (it->is_number_unsigned() && it->get<uint64_t>() <= 3) {
            out.config.compression = static_cast<uint32_t>(it->get<uint64_t>());
            return true;
        }
        return Refuse(UnknownValue(*it, "compression"));
    }

    bool Mode() {
        auto it = volume.find("mode");
        if (it == volume.end()) return true;
        if (it->is_string() && ParseMode(it->get_ref<const std::string&>(), out.config.mode)) return true;
        return Refuse(UnknownValue(*it, "mode"));
    }

    bool Flag(const char* key, uint32_t& field, uint32_t bit) {
        auto it = volume.find(key);
        if (it == volume.end()) return true;
        if (!it->is_boolean()) return Refuse(UnknownValue(*it, key));
        // A false value leaves the bit clear, which relies on the record starting zeroed.
        if (it->get<bool>()) field |= bit;
        return true;
    }

    bool Period() {
        auto it = volume.find("autoSavePeriodSec");
        if (it == volume.end()) return true;
        // Values above UINT32_MAX do not fit the 32-bit field, so they are refused rather than
        // truncated.
        if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) return Refuse(UnknownValue(*it, "autoSavePeriodSec"));
        const uint64_t period = it->get<uint64_t>();
        // All ones is the record's "keep the stored period", which a document cannot mean: none.
        out.config.autoSavePeriodSec = period == UINT32_MAX ? 0 : static_cast<uint32_t>(period);
        return true;
    }

    bool Folders() {
        auto list = volume.find("folders");
        if (list == volume.end()) return true;
        if (!list->is_array()) return Refuse(UnknownValue(*list, "folders"));
        std::string joined;
        for (const json& element : *list) {
            if (!element.is_string()) return Refuse(UnknownValue(element, "folders"));
            const std::string& folder = element.get_ref<const std::string&>();
            // Empty folder strings are skipped, as export drops empty lines, while any non-string
            // element refuses the whole entry.
            if (folder.empty()) continue;
            if (!joined.empty()) joined += '\n';
            joined += folder;
        }
        out.folders = wxString::FromUTF8(joined.data(), joined.size());
        return true;
    }

    const json& volume;
    ImportedVolume& out;
};

}  // namespace

bool JsonGetString(const json& object, const char* key, std::string& out) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get_ref<const std::string&>();
    return true;
}

bool JsonGetU64(const json& object, const char* key, uint64_t& out) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return false;
    out = it->get<uint64_t>();
    return true;
}

bool JsonGetBool(const json& object, const char* key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool EqualsNoCaseAscii(const char* bytes, size_t length, const char* literal) {
    // Comparing lengths first also keeps the loop from reading past the end of the literal.
    if (strlen(literal) != length) return false;
    for (size_t i = 0; i < length; ++i) {
        char a = bytes[i], b = literal[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

size_t CopyToField(char (&field)[QUIL_PATH_FIELD], const char* bytes, size_t length) {
    // Truncates to leave room for the NUL: with a 256-byte field, a 300-byte input copies 255
    // bytes.
    size_t count = length < QUIL_PATH_FIELD - 1 ? length : QUIL_PATH_FIELD - 1;
    memcpy(field, bytes, count);
    field[count] = '\0';
    return count;
}

bool ExportVolumesJson(const std::vector<quil_volume_config>& configs, const std::vector<wxString>& folders,
                       wxString& out) {
    json volumes = json::array();
    for (size_t i = 0; i < configs.size(); ++i)
        volumes.push_back(VolumeObject(configs[i], i < folders.size() ? folders[i] : wxString()));
    json root = {{"platform", Utf8OrEmpty(PlatformName())}, {"version", kDocumentVersion}, {"volumes", std::move(volumes)}};
    // The replace handler lets records whose paths are not valid UTF-8 still dump, and an object's
    // dump is never empty.
    std::string text = root.dump(2, ' ', false, json::error_handler_t::replace);
    out = wxString::FromUTF8(text.data(), text.size());
    return !out.empty();
}

bool ReadVolumeListBytes(std::string_view bytes, std::vector<ImportedVolume>& volumes) {
    volumes.clear();
    size_t nul = bytes.find('\0');
    // Anything after the first NUL is ignored, so a text padded with NULs still parses.
    if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
    // With exceptions off, malformed input gives a discarded value, which is not an object and
    // returns false below; comments in the input are not allowed.
    const json root = json::parse(bytes.begin(), bytes.end(), nullptr, false, false);
    if (!root.is_object()) return false;
    std::string platform;
    if (!JsonGetString(root, "platform", platform) ||
        !EqualsNoCaseAscii(platform.data(), platform.size(), Utf8OrEmpty(PlatformName()).c_str()))
        return false;
    uint64_t version = 0;
    // A missing or non-integer version is accepted as the current one; only a higher version
    // refuses the document.
    if (JsonGetU64(root, "version", version) && version > kDocumentVersion) return false;
    auto list = root.find("volumes");
    if (list == root.end() || !list->is_array()) return false;
    size_t sound = 0;
    for (const json& element : *list) {
        ImportedVolume entry;
        // The default label is the entry's 1-based position in the list: the third element is
        // "Entry 3".
        entry.label = wxString::Format(_("Entry %d"), static_cast<int>(volumes.size() + 1));
        // Once QUIL_MAX_VOLUMES entries are sound, later elements are not read; they only get a
        // label from a string mount point and the limit as their problem. Refused entries before
        // that point do not count toward the limit.
        if (sound == QUIL_MAX_VOLUMES) {
            std::string mountPoint;
            if (JsonGetString(element, "mountPoint", mountPoint) && !mountPoint.empty()) {
                const wxString label = wxString::FromUTF8(mountPoint.data(), mountPoint.size());
                if (!label.empty()) entry.label = label;
            }
            entry.problem = wxString::Format(_("A list holds at most %d volumes."), static_cast<int>(QUIL_MAX_VOLUMES));
        } else if (VolumeReader(element, entry).Read()) {
            ++sound;
        } else {
            // A refused entry may hold fields read before its problem was found; clearing them
            // leaves config and folders empty for every entry with a problem.
            entry.config = quil_volume_config{};
            entry.folders.clear();
        }
        volumes.push_back(std::move(entry));
    }
    return true;
}

bool ReadVolumeList(const wxString& text, std::vector<ImportedVolume>& volumes) {
    return ReadVolumeListBytes(Utf8OrEmpty(text), volumes);
}

bool ImportVolumesJsonBytes(std::string_view bytes, std::vector<quil_volume_config>& configs,
                            std::vector<wxString>& folders, size_t* skipped) {
    configs.clear();
    folders.clear();
    // Outputs are cleared first, so a false return leaves them empty.
    if (skipped != nullptr) *skipped = 0;
    std::vector<ImportedVolume> volumes;
    if (!ReadVolumeListBytes(bytes, volumes)) return false;
    for (ImportedVolume& volume : volumes) {
        if (!volume.problem.empty()) {
            if (skipped != nullptr) ++*skipped;
            continue;
        }
        // configs and folders grow together, so index i of one belongs to index i of the other.
        configs.push_back(volume.config);
        folders.push_back(std::move(volume.folders));
    }
    return true;
}

bool ImportVolumesJson(const wxString& text, std::vector<quil_volume_config>& configs,
                       std::vector<wxString>& folders, size_t* skipped) {
    return ImportVolumesJsonBytes(Utf8OrEmpty(text), configs, folders, skipped);
}
