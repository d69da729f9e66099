// Mapping of raw request results to svc_status codes, their names, and live algorithm codes.
#include "client/client.h"

#include <errno.h>

namespace {

// Pairs a negative errno-style result as the service returns it with the svc_status it is reported
// as.
struct StatusRow {
    int status;  // the service's status
    svc_status code;
};

// Scanned in full by svc_status_from_rc, and no status appears twice, so row order does not
// matter. A negative result missing here stays SVC_TRANSPORT_ERROR, although its errno is still
// passed out. -ENOSYS and -EOPNOTSUPP both read as not supported.
constexpr StatusRow kServiceStatuses[] = {
    {-ETIMEDOUT, SVC_BUSY},          {-EDQUOT, SVC_OUT_OF_SPACE},        {-EOPNOTSUPP, SVC_NOT_SUPPORTED},
    {-ENOSYS, SVC_NOT_SUPPORTED},    {-ENAMETOOLONG, SVC_INVALID_ARGUMENT}, {-EINVAL, SVC_INVALID_ARGUMENT},
    {-ENOSPC, SVC_OUT_OF_SPACE},     {-EEXIST, SVC_ALREADY_EXISTS},      {-EBUSY, SVC_BUSY},
    {-EACCES, SVC_ACCESS_DENIED},    {-EPERM, SVC_ACCESS_DENIED},        {-ENOMEM, SVC_OUT_OF_MEMORY},
    {-ENOENT, SVC_NOT_FOUND},
};

// Indexed by the numeric value of svc_status in svc_status_name, so the entries must follow the
// enum's order.
constexpr const char* kNames[] = {
    "ok",           "daemon not running", "access denied",   "busy",          "not found",
    "already exists", "invalid argument", "no image bound",  "out of space",  "out of memory",
    "malformed reply", "not supported",   "transport error", "sync failed",   "protected path",
};

}  // namespace

// A result of -1000 or below is a transport failure from svc_transact, which subtracts 1000. For
// example, -ENOENT from the connect becomes -1000 - ENOENT, and this branch recovers ENOENT as the
// daemon not running. Any other value is zero, one of two named results, a service errno looked up
// in kServiceStatuses, or positive.
svc_status svc_status_from_rc(int rc, uint32_t* errno_out) {
    uint32_t err = 0;
    svc_status code = SVC_TRANSPORT_ERROR;
    if (rc <= -1000) {
        // Undoes the shift in 64 bits, giving the positive errno of the failed connect, send or
        // receive.
        err = static_cast<uint32_t>(-1000 - static_cast<int64_t>(rc));
        if (err == ENOENT || err == ECONNREFUSED) code = SVC_DAEMON_NOT_RUNNING;
        else if (err == EPERM || err == EACCES) code = SVC_ACCESS_DENIED;
    } else if (rc == 0) {
        code = SVC_OK;
    } else if (rc == ERR_PROTECTED_PATH) {
        // The two named results are tested ahead of the generic negative branch, so they keep
        // their own codes.
        code = SVC_PROTECTED_PATH;
    } else if (rc == ERR_SYNC_FAILED) {
        code = SVC_SYNC_FAILED;
    } else if (rc < 0) {
        // err is set even when no row matches, so the caller still sees the number.
        err = static_cast<uint32_t>(-rc);
        for (const StatusRow& row : kServiceStatuses) {
            if (row.status == rc) code = row.code;
        }
    }
    // A positive status is no status the service sends: a transport error without detail.
    if (errno_out != nullptr) *errno_out = err;
    return code;
}

// Any value outside kNames, including a negative one, gives "unknown error" instead of reading
// past the table.
const char* svc_status_name(svc_status status) {
    auto index = static_cast<int32_t>(status);
    if (index < 0 || index >= static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) return "unknown error";
    return kNames[index];
}

// LZ4, LZ4HC and ZSTD give 1, 2 and 3. Any other algorithm value gives 0.
uint32_t svc_compress_level(uint32_t algorithm) {
    switch (algorithm) {
    case QUIL_ALGO_LZ4: return 1;
    case QUIL_ALGO_LZ4HC: return 2;
    case QUIL_ALGO_ZSTD: return 3;
    default: return 0;
    }
}
