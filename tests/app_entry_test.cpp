// The entry function: the event loop, the error display, and a failing start-up.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "app/Application.h"
#include "app/Main.h"
#include "app/NoDisplay.h"
#include "tests/AppFixture.h"
#include "windows/WindowRequests.h"

namespace {

// What a test does once the application object exists (its event loop runs it).
std::function<void()> scenario;

// Runs while the application object is being constructed, before there is a window to act on. The
// zero timer holds the scenario back until the event loop turns.
void onApplicationCreated() {
    if (scenario) QTimer::singleShot(0, scenario);
}
// Qt calls this for each application object made in the process, so every RunProgram picks up the
// scenario set at that moment.
Q_COREAPP_STARTUP_FUNCTION(onApplicationCreated)

char program[] = "korvex-card-writer";

// `args` is taken by value because argv points into its strings, which must be writable and
// outlive the run.
int RunProgram(std::vector<std::string> args, const AppSeams& seams) {
    std::vector<char*> argv{program};
    for (std::string& a : args) argv.push_back(a.data());
    return RunApplication(static_cast<int>(argv.size()), argv.data(), seams);
}

// Without a display the program says so itself; a platform the user named is Qt's to handle.
TEST(Entry, NoDisplayIsSaidUnlessAPlatformIsGiven) {
    const struct {
        const char* name;
        std::map<std::string, std::string> environment;
        std::vector<const char*> arguments;
        // True when a text is due; false when the result must be empty.
        bool said;
    } cases[] = {
        {"nothing set", {}, {}, true},
        {"set but empty",
         {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}},
         {},
         true},
        {"other arguments", {}, {"--log", "cards.jsonl", "platform"}, true},
        {"X11", {{"DISPLAY", ":0"}}, {}, false},
        {"Wayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, {}, false},
        {"QT_QPA_PLATFORM", {{"QT_QPA_PLATFORM", "offscreen"}}, {}, false},
        {"-platform", {}, {"-platform", "vnc"}, false},
        {"--platform", {}, {"--platform", "offscreen"}, false},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{program};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const std::string text =
            NoDisplayText(static_cast<int>(argv.size()), argv.data(), [&](const char* name) {
                const auto found = c.environment.find(name);
                // Unset gives null and set-but-empty gives "", as getenv does; the second case
                // expects both to count as no display.
                return found == c.environment.end() ? nullptr : found->second.c_str();
            });
        if (!c.said) {
            EXPECT_EQ(text, "") << c.name;
            continue;
        }
        EXPECT_NE(text.find("no display"), std::string::npos) << c.name << ": " << text;
        EXPECT_NE(text.find("korvex-write"), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << c.name << ": " << text;
    }
}

TEST(Entry, ClosingTheWindowEndsWithZeroWhateverTheArguments) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--demo", "file.bin", "-x"}}) {
        FakeUser user;
        QString caption;
        bool shown = false;
        // Captures this round's locals by reference, so it may only run inside the RunProgram call
        // below.
        scenario = [&] {
            shown = Form1 && Form1->isVisible();
            caption = Form1 ? Form1->windowTitle() : QString();
            Form1->close();
        };
        EXPECT_EQ(RunProgram(args, user.Seams()), 0);
        EXPECT_TRUE(shown);
        EXPECT_EQ(caption, AppTitle);
        EXPECT_TRUE(user.Errors().empty());
        EXPECT_EQ(Form1, nullptr);
    }
}

TEST(Entry, FailureInAnEventHandlerIsShownAndTheLoopGoesOn) {
    FakeUser user;
    bool stillRunning = false;
    scenario = [&] {
        QTimer::singleShot(0, [] { throw ToolkitError("Something went wrong."); });
        // Due 20 ms after the throwing timer. Had the exception ended the loop, this would not run
        // and stillRunning would stay false.
        QTimer::singleShot(20, [&] {
            stillRunning = Form1 && Form1->isVisible();
            Form1->close();
        });
    };
    EXPECT_EQ(RunProgram({}, user.Seams()), 0);
    EXPECT_EQ(user.Errors(), std::vector<std::string>{"Something went wrong."});
    EXPECT_TRUE(stillRunning);
}

TEST(Entry, NoMemoryForTheImageShowsAnEmptyErrorAndNoWindow) {
    FakeUser user;
    // An earlier test's scenario refers to locals that are gone, so it must not be queued again.
    scenario = nullptr;
    // Starts true so that the test also fails if showError is never called.
    bool windowShown = true;
    AppSeams seams = user.Seams();
    seams.allocate = [](std::size_t size) -> std::uint8_t* {
        // Only a request of exactly the image's size fails; other sizes are still served.
        if (size == static_cast<std::size_t>(ImageSize)) throw std::bad_alloc();
        return new std::uint8_t[size];
    };
    // `show` copies the fake user's handler before the assignment replaces it; calling
    // seams.showError inside would recurse. The widgets are checked at the moment of the error,
    // since afterwards they may be gone.
    seams.showError = [&, show = seams.showError](const QString& text) {
        windowShown = false;
        for (QWidget* w : QApplication::topLevelWidgets()) windowShown |= w->isVisible();
        show(text);
    };
    EXPECT_EQ(RunProgram({}, seams), 0);
    // One error with an empty text, which differs from no error at all.
    EXPECT_EQ(user.Errors(), std::vector<std::string>{""});
    EXPECT_FALSE(windowShown);
    EXPECT_EQ(Form1, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // Must precede the first application object, because Qt chooses its platform plugin during
    // construction. None is made here: RunProgram leaves that to RunApplication.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
