// The volume list document: the stored configurations of the volumes and their folders texts as one
// JSON text, and back. Pure functions: no file, window or service.
//
//   {"platform": "linux", "version": 1, "volumes": [ {volume}, ... ]}
//
// Members are written sorted by key (the JSON library's default object), two spaces per level.
#pragma once

#include "client/client.h"

#include <nlohmann/json.hpp>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Entry i of `folders` (one folder per line) belongs to config i; a missing entry counts as empty.
// True when `out` is not empty, which it never is.
bool ExportVolumesJson(const std::vector<quil_volume_config>& configs, const std::vector<wxString>& folders,
                       wxString& out);

// One element of the document's "volumes", as read. A value the document format does not define
// (an unknown compression word, a number where a text belongs, a path too long for its field) is
// refused, never replaced by a default; so is a volume without a mount point or a size.
struct ImportedVolume {
    quil_volume_config config{};  // meaningful only while `problem` is empty
    wxString folders;             // its folders text, one folder a line
    wxString label;               // its mount point as written, or "Entry %d" when it has none
    wxString problem;             // why it cannot be imported; empty when the document describes it whole
};

// True when `text` is a volume list document; `volumes` then holds one entry for each element of its
// "volumes", in order. At most 32 entries are sound: the elements after the 32nd sound one are
// refused as beyond the limit.
bool ReadVolumeList(const wxString& text, std::vector<ImportedVolume>& volumes);
// The same for the document's UTF-8 bytes (read up to the first NUL).
bool ReadVolumeListBytes(std::string_view bytes, std::vector<ImportedVolume>& volumes);

// The sound entries of ReadVolumeList as records and folders texts; the refused ones are counted in
// `skipped` (optional).
bool ImportVolumesJson(const wxString& text, std::vector<quil_volume_config>& configs,
                       std::vector<wxString>& folders, size_t* skipped = nullptr);
bool ImportVolumesJsonBytes(std::string_view bytes, std::vector<quil_volume_config>& configs,
                            std::vector<wxString>& folders, size_t* skipped = nullptr);

// Typed look-ups in a JSON object; `out` is left alone when the key does not hold the type.
bool JsonGetString(const nlohmann::json& object, const char* key, std::string& out);
bool JsonGetU64(const nlohmann::json& object, const char* key, uint64_t& out);
// The value when the key holds a boolean, else false.
bool JsonGetBool(const nlohmann::json& object, const char* key);
// Same length and same letters, 'A'..'Z' folded to 'a'..'z' only.
bool EqualsNoCaseAscii(const char* bytes, size_t length, const char* literal);
// Copies min(length, 255) bytes and a NUL into a 256-byte field; returns the count copied.
size_t CopyToField(char (&field)[QUIL_PATH_FIELD], const char* bytes, size_t length);
