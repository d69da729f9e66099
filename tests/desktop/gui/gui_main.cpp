// main() of the GUI test executables: a private Xvfb, a private configuration folder, wxWidgets set up
// against that display, and the toolkit's complaints turned into test failures.
#include "tests/desktop/gui/gui_harness.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// GTK, GLib, fontconfig and the X libraries keep process-lifetime caches that they never free.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer calls this hook at start-up; each newline-ended line suppresses any leak whose
    // stack has a frame in the named library.
    return "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libfontconfig.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libcairo.so\n"
           "leak:libX11.so\n"
           "leak:libdbus-1.so\n"
           "leak:libatk-bridge-2.0.so\n";
}

namespace {

class GuiTestApp : public wxApp {
public:
    // No window is created here; each test builds its own.
    bool OnInit() override { return true; }
};

// Logged errors and warnings are failures of the test that caused them.
class FailingLog : public wxLog {
protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString& text) override {
        // wx log levels rise as severity falls, so this catches errors and warnings, while
        // messages and info go to stderr.
        if (level <= wxLOG_Warning)
            ADD_FAILURE() << "toolkit logged: " << text;
        else
            fprintf(stderr, "wx: %s\n", static_cast<const char*>(text.utf8_str()));
    }
};

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
    // Non-fatal and placed at the toolkit's own file and line, so the test goes on and the report
    // points at the assertion.
    ADD_FAILURE_AT(static_cast<const char*>(file.utf8_str()), line)
        << "toolkit assertion in " << func << ": " << cond << (msg.empty() ? "" : " - ") << msg;
}

// Starts Xvfb on the first free display it finds itself (-displayfd), so parallel test processes
// never race for a display number. The server dies with this process.
pid_t StartXvfb(std::string& display) {
    int fds[2];
    // Close-on-exec keeps both ends out of Xvfb; only the duplicate made in the child survives
    // exec.
    if (pipe2(fds, O_CLOEXEC) < 0) return -1;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, the child has already been reparented and
        // the death signal would never come.
        if (getppid() != parent) _exit(127);
        // dup clears close-on-exec on the copy, so Xvfb can write to this descriptor number.
        const int out = dup(fds[1]);  // without close-on-exec
        const std::string fd = std::to_string(out);
        const int devnull = open("/dev/null", O_RDWR);
        (void)dup2(devnull, 0);
        (void)dup2(devnull, 1);
        (void)dup2(devnull, 2);
        // With -displayfd, Xvfb picks a free display and writes its number and a newline to the
        // descriptor.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
               "1024x768x24", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Without closing the parent's write end, read would never see end-of-file if Xvfb died
    // without writing.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    char buf[32] = {};
    size_t got = 0;
    while (got < sizeof buf - 1) {
        ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (memchr(buf, '\n', got)) break;
    }
    close(fds[0]);
    // No bytes means Xvfb exited or failed before naming a display; it is reaped so no zombie
    // remains.
    if (got == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    // For "99\n", strcspn yields 2 and display becomes ":99".
    display = ":" + std::string(buf, strcspn(buf, "\n"));
    return pid;
}

void StopXvfb(pid_t pid) {
    // The -1 of a failed start must never reach kill, where -1 would signal every process the
    // caller may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Retries on EINTR so Xvfb is really reaped before the scratch folder is removed.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

    char scratch[] = "/tmp/quil-gui-test-XXXXXX";
    if (!mkdtemp(scratch)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string config = std::string(scratch) + "/config";
    // Settings land in the scratch folder; GDK is forced onto X11 so the Xvfb display is used, and
    // the accessibility bridge stays off.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    unsetenv("WAYLAND_DISPLAY");

    std::string display;
    const pid_t xvfb = StartXvfb(display);
    if (xvfb < 0) {
        fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);

    int rc = 1;
    wxApp::SetInstance(new GuiTestApp);
    // Must follow setenv("DISPLAY"), since wx opens its display here.
    if (wxEntryStart(argc, argv) && wxTheApp->CallOnInit()) {
        wxSetAssertHandler(FailOnAssert);
        // SetActiveTarget returns the previous target, which would otherwise leak.
        delete wxLog::SetActiveTarget(new FailingLog);
        {
            wxEventLoop loop;
            wxEventLoopActivator active(&loop);
            rc = RUN_ALL_TESTS();
        }
        wxTheApp->OnExit();
    } else {
        fprintf(stderr, "cannot initialise wxWidgets on %s\n", display.c_str());
    }
    // Runs before StopXvfb, while the display the toolkit holds a connection to still exists.
    wxEntryCleanup();
    StopXvfb(xvfb);
    // mkdtemp fills the name with letters and digits only, so the single quotes hold.
    const std::string rm = std::string("rm -rf '") + scratch + "'";
    (void)system(rm.c_str());
    return rc;
}
