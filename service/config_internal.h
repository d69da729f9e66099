// Shared by the configuration reader and its edits; not for other callers.
#pragma once

#include "service/config.h"
#include "service/base/text_field.h"

// config_read that tells why: -errno when the file cannot be opened; read_error (optional) is set
// when reading stopped on an error before the end of the file.
int config_parse(const char* path, daemon_config* cfg, bool* read_error);
