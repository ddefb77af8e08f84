// The progress caption reaches the X server while the comparison runs on its worker: a
// second connection reads the results window's title property at each change and
// after the comparison. Runs on the xcb platform under a virtual X server.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QEvent>
#include <QToolButton>
#include <xcb/xcb.h>

#include "compare/UStatistic.h"
#include "shell/Main.h"
#include "shell/Messages.h"
#include "shell/Startup.h"
#include "tests/compare/CompareTestUtil.h"
#include "tests/support/ComparisonWait.h"
#include "tests/support/Fixtures.h"

namespace {

using namespace comparetest;

// The window's _NET_WM_NAME as the X server holds it, read on a connection of our own.
class TServerTitle {
public:
    TServerTitle() : connection_(xcb_connect(nullptr, nullptr))
    {
        const char name[] = "_NET_WM_NAME";
        const char utf8[] = "UTF8_STRING";
        property_ = Atom(name, sizeof name - 1);
        type_ = Atom(utf8, sizeof utf8 - 1);
    }
    ~TServerTitle() { xcb_disconnect(connection_); }
    bool Ok() const { return !xcb_connection_has_error(connection_) && property_ && type_; }

    QString Read(xcb_window_t window)
    {
        auto cookie = xcb_get_property(connection_, 0, window, property_, type_, 0, 1024);
        xcb_get_property_reply_t* reply = xcb_get_property_reply(connection_, cookie, nullptr);
        if (!reply) return QString();
        const QString title = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply)),
                                                xcb_get_property_value_length(reply));
        std::free(reply);
        return title;
    }
    // The server takes requests of different clients in its own order: give it a
    // moment to read the program's connection. A title that was never sent never comes.
    QString WaitFor(xcb_window_t window, const QString& expected)
    {
        QString seen;
        for (int i = 0; i < 200 && (seen = Read(window)) != expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return seen;
    }

private:
    xcb_atom_t Atom(const char* name, std::uint16_t length)
    {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, length, name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : 0;
        std::free(reply);
        return atom;
    }
    xcb_connection_t* connection_;
    xcb_atom_t property_ = 0, type_ = 0;
};

class TWatch : public QObject {
public:
    TWatch(TServerTitle& server, xcb_window_t window) : server_(server), window_(window) {}
    std::vector<std::pair<QString, QString>> Seen;  // caption set, title on the server

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::WindowTitleChange) {
            const QString caption = static_cast<QWidget*>(watched)->windowTitle();
            Seen.emplace_back(caption, server_.WaitFor(window_, caption));
        }
        return false;
    }

private:
    TServerTitle& server_;
    xcb_window_t window_;
};

TEST(ProgressCaption, ReachesTheXServerWhileTheComparisonRuns)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    std::vector<QString> messages;
    SetMessageHook([&](TMessageKind, const QString& text) { messages.push_back(text); });
    CreateAllWindows();
    fixtures::TempDir dir;
    const std::string a = WriteWav(dir, "long.wav", Probe(6 * 44100, 91));
    const std::string b = WriteWav(dir, "other.wav", Probe(44100, 92));
    MainForm->ByteCompare = false;
    MainForm->Step = 1;
    MainForm->OpenFileAt(0, QString::fromStdString(a));
    MainForm->OpenFileAt(1, QString::fromStdString(b));
    FStatistic->show();
    QApplication::processEvents();
    TServerTitle server;
    ASSERT_TRUE(server.Ok());
    const auto window = xcb_window_t(FStatistic->winId());
    TWatch watch(server, window);
    FStatistic->installEventFilter(&watch);
    fixtures::CompareAndWait();
    FStatistic->removeEventFilter(&watch);

    EXPECT_TRUE(messages.empty());
    ASSERT_GE(watch.Seen.size(), 2u);  // "Результаты", then at least the final caption
    for (const auto& [caption, onServer] : watch.Seen) EXPECT_EQ(onServer, caption);
    const QString total = QString::number(6 * 44100 * 4);
    EXPECT_EQ(watch.Seen.back().first, total + QStringLiteral(" / ") + total);
    EXPECT_EQ(server.WaitFor(window, watch.Seen.back().first), watch.Seen.back().first);
    DestroyAllWindows();
    SetMessageHook(nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    fixtures::IsolateUserSettings();
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
