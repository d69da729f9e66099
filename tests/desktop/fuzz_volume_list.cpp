// Fuzzes the volume list import with arbitrary bytes. Whatever it accepts must survive an export and
// a second import unchanged: same records, same folders (the export leaves empty lines out, so a
// folder string that held a line break may come back without its empty lines).
#include "desktop/foundation/volume_list_json.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <wx/tokenzr.h>

namespace {

// The folders of a folders text: its non-empty lines.
wxArrayString FolderLines(const wxString& text) { return wxStringTokenize(text, "\n", wxTOKEN_STRTOK); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<quil_volume_config> configs, again;
    std::vector<wxString> folders, foldersAgain;
    size_t skipped = 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!ImportVolumesJsonBytes(bytes, configs, folders, &skipped)) {
        if (!configs.empty() || !folders.empty()) __builtin_trap();
        return 0;
    }
    if (configs.size() > QUIL_MAX_VOLUMES || folders.size() != configs.size()) __builtin_trap();

    wxString text;
    if (!ExportVolumesJson(configs, folders, text)) __builtin_trap();
    if (!ImportVolumesJson(text, again, foldersAgain)) __builtin_trap();
    if (again.size() != configs.size()) __builtin_trap();
    for (size_t i = 0; i < configs.size(); ++i) {
        if (memcmp(&again[i], &configs[i], sizeof configs[i]) != 0) __builtin_trap();
        if (FolderLines(foldersAgain[i]) != FolderLines(folders[i])) __builtin_trap();
    }
    return 0;
}
