// What a user's text does to the service's log: the real quilmemd and the stand-in, requests of
// another user whose paths and names hold line breaks, tabs, DEL and other control characters.
#include "tests/service/volume_service.h"

using namespace quil::test;

namespace {

// Text shaped like one of the service's own log lines. A line break that reached the log unescaped
// would make it start a line that looks like the service's.
const std::string kForged = "quilmemd[1]: config: admin_only = no";

// Copies a request record's bytes as they lie in memory to form the payload, so T must be
// trivially copyable.
template <typename T>
std::vector<uint8_t> bytes(const T& record) {
    std::vector<uint8_t> out(sizeof record);
    memcpy(out.data(), &record, sizeof record);
    return out;
}

// shown is the escaped form the log must contain. For example, a line break appears as the two
// characters backslash and n, and DEL appears as \x7f.
struct LogCase {
    const char* name;
    int32_t code;
    std::function<std::vector<uint8_t>()> payload;
    std::string shown;  // what the log shows of the text, escaped
};

const LogCase kCases[] = {
    {"details of a relative path holding a line break", CMD_DETAILS,
     [] { return bytes(path_request("x\n" + kForged)); }, "x\\n" + kForged},
    {"create at a path with '..' holding a line break", CMD_CREATE,
     [] { return bytes(volume("/mnt/quil/../x\n" + kForged)); }, "/mnt/quil/../x\\n" + kForged},
    {"create in another user's folder at a name holding a tab, DEL and an escape", CMD_CREATE,
     [] { return bytes(volume("/tmp/home1000/a\tb\x7f\x1b" "c")); }, "/tmp/home1000/a\\tb\\x7f\\x1bc"},
    {"save-as to an image path with '..' holding a carriage return", CMD_SAVE,
     [] { return bytes(save_request("/mnt/quil/own", "/tmp/../i.qli\r" + kForged)); }, "/tmp/../i.qli\\r" + kForged},
    {"rename to a relative path holding a line break", CMD_RENAME,
     [] { return bytes(rename_request("/mnt/quil/own", "r\n" + kForged)); }, "r\\n" + kForged},
    {"vet a folder with '..' holding a line break", CMD_VET_FOLDER,
     [] { return bytes(path_request("/mnt/quil/../v\n" + kForged)); }, "/mnt/quil/../v\\n" + kForged},
};

class UserTextInLogs : public VolumeService, public testing::WithParamInterface<LogCase> {};

// The owner first sets up a volume holding data. The other user's request must fail and leave the
// config, the mounts and that data unchanged. Only log lines after logged_before are checked.
// Because ch is compared as a char, bytes of 0x80 and above are not tested, only ASCII control
// characters and DEL.
TEST_P(UserTextInLogs, IsWrittenWithItsControlCharactersEscaped) {
    const LogCase& c = GetParam();
    start();
    ASSERT_EQ(status(CMD_CREATE, volume("/mnt/quil/own", home(kOwner) + "/own.qli"), kOwner), 0);
    ASSERT_EQ(write_as(kOwner, "/mnt/quil/own/data", "the owner's"), 0);
    auto snapshot = [&] { return config() + "|" + volume_mounts() + "|" + text_of("/mnt/quil/own/data"); };
    const std::string before = snapshot();
    const size_t logged_before = log().size();

    std::vector<uint8_t> payload = c.payload();
    EXPECT_NE(status_as(kOther, c.code, payload.data(), uint32_t(payload.size())), 0);
    EXPECT_EQ(snapshot(), before);

    // Every line the request wrote is the service's own, whole, and free of control characters.
    const std::string written = log().substr(logged_before);
    EXPECT_NE(written.find(c.shown), std::string::npos) << written;
    std::istringstream lines(written);
    std::string line;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.rfind("quilmemd[", 0), 0u) << line;
        EXPECT_NE(line.rfind(kForged, 0), 0u) << line;
        for (char ch : line) EXPECT_FALSE((ch >= 0 && ch < 0x20) || ch == 0x7f) << int(ch) << " in " << line;
    }
}

// case_name<LogCase> gives each instance a test name taken from its case.
INSTANTIATE_TEST_SUITE_P(Cases, UserTextInLogs, testing::ValuesIn(kCases), case_name<LogCase>);

}  // namespace
