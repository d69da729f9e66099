/*
 * Writes each counter of the single gauges() record to its own file in the gauges folder, as a
 * decimal number and a newline, creating the run directory and the folder first.
 */
#include "module/gauges.h"

#include "module/bindings.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

// A function-local static, zero-initialized by its member defaults; each caller adds to this one
// record.
module_gauges& gauges() {
    static module_gauges g;
    return g;
}

int gauges_write() {
    if (mkdir(kModuleRunDir, 0755) < 0 && errno != EEXIST) return -errno;
    if (mkdir(kGaugesDir, 0755) < 0 && errno != EEXIST) return -errno;
    const module_gauges& g = gauges();
    const struct {
        const char* name;
        uint64_t value;
    } rows[] = {
        {"persist_bytes", g.persist_bytes}, {"io_read_bytes", g.io.read_bytes}, {"io_write_bytes", g.io.write_bytes},
        {"io_reads", g.io.reads},           {"io_writes", g.io.writes},
    };
    // One failed file does not stop the others; the result is the errno of the last failure.
    int result = 0;
    for (const auto& row : rows) {
        std::string path = std::string(kGaugesDir) + "/" + row.name;
        std::string text = std::to_string(row.value) + "\n";
        int rc = replace_file(path.c_str(), text);
        if (rc < 0) result = rc;
    }
    return result;
}
