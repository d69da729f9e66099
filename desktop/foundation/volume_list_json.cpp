#include "desktop/foundation/volume_list_json.h"

#include "desktop/foundation/platform.h"
#include "desktop/foundation/utf8_text.h"

#include <cstring>

using nlohmann::json;

namespace {

constexpr uint64_t kDocumentVersion = 1;
constexpr uint32_t kMaxModeBits = 07777;
constexpr const char* kCompressionWords[] = {"none", "fast", "normal", "max"};

json VolumeObject(const quil_volume_config& config, const wxString& foldersText) {
    char mode[16];
    snprintf(mode, sizeof mode, "%o", config.mode);
    json folders = json::array();
    std::string utf8 = Utf8OrEmpty(foldersText);
    size_t start = 0;
    while (start <= utf8.size()) {
        size_t end = utf8.find('\n', start);
        if (end == std::string::npos) end = utf8.size();
        if (end > start) folders.push_back(utf8.substr(start, end - start));
        start = end + 1;
    }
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
    if (config.pendingMountPoint[0] != '\0')
        volume["pendingMountPoint"] =
            std::string(config.pendingMountPoint, strnlen(config.pendingMountPoint, sizeof config.pendingMountPoint));
    return volume;
}

uint32_t ParseMode(const std::string& digits) {
    if (digits.empty()) return 0;
    uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '7') return 0;
        value = value * 8 + static_cast<uint32_t>(c - '0');
        if (value > kMaxModeBits) return 0;
    }
    return value;
}

uint32_t ParseCompression(const json& volume) {
    std::string word;
    if (JsonGetString(volume, "compression", word)) {
        for (uint32_t level = 1; level <= 3; ++level)
            if (EqualsNoCaseAscii(word.data(), word.size(), kCompressionWords[level])) return level;
        return 0;
    }
    uint64_t level = 0;
    if (JsonGetU64(volume, "compression", level) && level <= 3) return static_cast<uint32_t>(level);
    return 0;
}

// A path fits its field whole: a path cut at the field's end, or at a NUL inside it, would name
// another place.
bool FitsField(const std::string& path) {
    return path.size() < QUIL_PATH_FIELD && path.find('\0') == std::string::npos;
}

// Reads an optional path into its field; false when it does not fit.
bool ReadPath(const json& volume, const char* key, char (&field)[QUIL_PATH_FIELD]) {
    std::string path;
    if (!JsonGetString(volume, key, path)) return true;
    if (!FitsField(path)) return false;
    CopyToField(field, path.data(), path.size());
    return true;
}

// One element of "volumes" as a record and its folders text; false when it does not qualify.
bool ReadVolume(const json& volume, quil_volume_config& config, wxString& foldersText) {
    if (!volume.is_object()) return false;
    std::string mountPoint;
    if (!JsonGetString(volume, "mountPoint", mountPoint) || mountPoint.empty() || mountPoint[0] != '/') return false;
    if (!FitsField(mountPoint)) return false;
    memset(&config, 0, sizeof config);
    CopyToField(config.mountPoint, mountPoint.data(), mountPoint.size());
    (void)JsonGetU64(volume, "sizeBytes", config.sizeBytes);
    if (!ReadPath(volume, "imagePath", config.imagePath) || !ReadPath(volume, "sourcePath", config.sourcePath) ||
        !ReadPath(volume, "pendingMountPoint", config.pendingMountPoint))
        return false;
    config.compression = ParseCompression(volume);
    std::string mode;
    if (JsonGetString(volume, "mode", mode)) config.mode = ParseMode(mode);
    config.mountable = JsonGetBool(volume, "mountable") ? 1 : 0;
    if (JsonGetBool(volume, "wipeMemory")) config.flags |= QUIL_VOLUME_WIPE;
    if (JsonGetBool(volume, "noTrash")) config.flags |= QUIL_VOLUME_NOTRASH;
    config.noAutoSave = JsonGetBool(volume, "noAutoSave") ? 1 : 0;
    uint64_t period = 0;
    if (JsonGetU64(volume, "autoSavePeriodSec", period) && period <= 0xFFFFFFFEu)
        config.autoSavePeriodSec = static_cast<uint32_t>(period);

    std::string joined;
    auto list = volume.find("folders");
    if (list != volume.end() && list->is_array()) {
        for (const json& element : *list) {
            if (!element.is_string()) continue;
            const std::string& folder = element.get_ref<const std::string&>();
            if (folder.empty()) continue;
            if (!joined.empty()) joined += '\n';
            joined += folder;
        }
    }
    foldersText = wxString::FromUTF8(joined.data(), joined.size());
    return true;
}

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
    std::string text = root.dump(2, ' ', false, json::error_handler_t::replace);
    out = wxString::FromUTF8(text.data(), text.size());
    return !out.empty();
}

bool ImportVolumesJsonBytes(std::string_view bytes, std::vector<quil_volume_config>& configs,
                            std::vector<wxString>& folders, size_t* skipped) {
    configs.clear();
    folders.clear();
    if (skipped != nullptr) *skipped = 0;
    size_t nul = bytes.find('\0');
    if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
    const json root = json::parse(bytes.begin(), bytes.end(), nullptr, false, false);
    if (!root.is_object()) return false;
    std::string platform;
    if (!JsonGetString(root, "platform", platform) ||
        !EqualsNoCaseAscii(platform.data(), platform.size(), Utf8OrEmpty(PlatformName()).c_str()))
        return false;
    uint64_t version = 0;
    if (JsonGetU64(root, "version", version) && version > kDocumentVersion) return false;
    auto volumes = root.find("volumes");
    if (volumes == root.end() || !volumes->is_array()) return false;
    for (const json& element : *volumes) {
        if (configs.size() == QUIL_MAX_VOLUMES) break;
        quil_volume_config config;
        wxString foldersText;
        if (!ReadVolume(element, config, foldersText)) {
            if (skipped != nullptr) ++*skipped;
            continue;
        }
        configs.push_back(config);
        folders.push_back(foldersText);
    }
    return true;
}

bool ImportVolumesJson(const wxString& text, std::vector<quil_volume_config>& configs,
                       std::vector<wxString>& folders, size_t* skipped) {
    return ImportVolumesJsonBytes(Utf8OrEmpty(text), configs, folders, skipped);
}
