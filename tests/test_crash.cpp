// Crash reporting: the stack cleaner, crash texts, unhandled errors from slots and the
// worker thread, the report window and its post to a real HTTP server, fatal signals.
#include <csignal>
#include <new>
#include <thread>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include "App.h"
#include "CrashReport.h"
#include "Dialogs.h"
#include "Fixtures.h"
#include "FrameNames.h"
#include "MainWindow.h"
#include "MenuBar1.h"
#include "StackCleaner.h"
#include "Utils.h"
#include "Version.h"
#include "WCrash.h"

// Named functions (exported, never inlined) whose frames the reports must name.
[[gnu::noinline]] void ReserveLogBuffer(size_t bytes) {
    // Throws for any nonzero size, so a zero-length request returns normally; the worker-thread
    // test relies on this to fail only when the log text is non-empty.
    if (bytes > 0)
        throw std::bad_alloc();
}
// Runs in the child process started by the fatal-signal test; raising SIGSEGV here means the
// report must name this frame rather than the handler's.
[[gnu::noinline]] int CrashChildFault() {
    const int raised = std::raise(SIGSEGV);
    return raised + 1;  // not a tail call: this frame stays on the stack
}

namespace {

// A one-request-at-a-time HTTP server on 127.0.0.1 that records what it receives.
class ReportServer : public QObject {
  public:
    // With answer false the server reads requests but never replies, so a client waits out its own
    // timeout.
    explicit ReportServer(bool answer) : mAnswer(answer) {
        // Only one pending connection is taken per signal; all sockets share one buffer, so
        // overlapping requests would mix.
        QObject::connect(&mServer, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* s = mServer.nextPendingConnection();
            QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { Read(s); });
        });
        // Port 0 lets the system choose a free port, which Url() then reads back.
        mServer.listen(QHostAddress::LocalHost, 0);
    }
    QUrl Url() const {
        return QUrl(QString("http://127.0.0.1:%1/code/crash_report.php").arg(mServer.serverPort()));
    }
    // Fields of the last complete request; requests counts how many were fully received.
    QByteArray requestLine, contentType, body;
    int requests = 0;

  private:
    // Called on each readyRead chunk; data accumulates until both the headers and the declared
    // body length have arrived.
    void Read(QTcpSocket* s) {
        mBuffer += s->readAll();
        // Returning on a missing blank line waits for more data rather than parsing partial
        // headers.
        const qsizetype end = mBuffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> headers = mBuffer.left(end).split('\n');
        qsizetype length = 0;
        for (const QByteArray& h : headers) {
            const QByteArray lower = h.trimmed().toLower();
            // Matching is done on the lowered copy; 15 is the length of "content-length:", so
            // mid(15) leaves the number.
            if (lower.startsWith("content-length:"))
                length = lower.mid(15).trimmed().toLongLong();
            if (lower.startsWith("content-type:"))
                contentType = h.trimmed().mid(13).trimmed();
        }
        // A body shorter than Content-Length (0 if absent) means more chunks are due; nothing is
        // recorded yet.
        if (mBuffer.size() < end + 4 + length)
            return;
        requestLine = headers.first().trimmed();
        body = mBuffer.mid(end + 4, length);
        ++requests;
        // Clearing the buffer lets the same server accept a later request.
        mBuffer.clear();
        if (mAnswer)
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    }
    QTcpServer mServer;
    QByteArray mBuffer;
    bool mAnswer;
};

// Returns the first url-encoded value for name, or an empty string if the field is absent.
QString FormField(const QByteArray& body, const QByteArray& name) {
    for (const QByteArray& pair : body.split('&')) {
        if (!pair.startsWith(name + "="))
            continue;
        QByteArray v = pair.mid(name.size() + 1);
        // Plus signs are turned into spaces before percent-decoding, so a literal plus sent as %2B
        // survives as "+".
        v.replace('+', ' ');
        return QString::fromUtf8(QByteArray::fromPercentEncoding(v));
    }
    return {};
}

}  // namespace

class TestCrash : public QObject {
    Q_OBJECT

    QStringList messages;
    // Filled only by the modal hook below, so windows shown non-modally never appear here.
    QList<WCrash*> shown;                   // windows the code showed modally
    std::function<void(WCrash*)> onWindow;  // what the "person" does with one
    // Three hooks: messages to the user are recorded, file dialogs get no answer, and each modal
    // dialog is cast to WCrash and its text and mode captured at show time.
    Dialogs::TestAnswers answers{[this](const QString& t) { messages << t; },
                                 {},
                                 [this](QDialog* d) {
                                     auto* w = qobject_cast<WCrash*>(d);
                                     shown << w;
                                     lastText = w->InfoField->toPlainText();
                                     lastCrash = w->IsCrash();
                                     // Runs after capture, letting a test act on the window as a
                                     // person would.
                                     if (onWindow)
                                         onWindow(w);
                                 }};
    QString lastText;
    bool lastCrash = false;

  private slots:
    // Installed once for the whole run; the worker-thread test swaps it briefly and puts it back.
    void initTestCase() { Dialogs::SetTestAnswers(&answers); }
    // lastText and lastCrash are not reset here, so tests check them only after a window was
    // shown.
    void init() {
        messages.clear();
        shown.clear();
        onWindow = nullptr;
    }

    void parseParams_data() {
        QTest::addColumn<QString>("codes");
        QTest::addColumn<QStringList>("types");
        // Two dimensions give one comma inside the brackets; "v" yields no type, so "vs" and "A1v"
        // contribute only what remains.
        QTest::newRow("array of two dimensions") << "A2i8" << QStringList{"int64(,)"};
        QTest::newRow("unknown code skipped") << "vs" << QStringList{"string"};
        QTest::newRow("class") << "o<Picture>" << QStringList{"Picture"};
        QTest::newRow("empty") << "" << QStringList{};
        QTest::newRow("by reference") << "&A1s" << QStringList{"byref string()"};
        QTest::newRow("mixed") << "i1u4f4f8bco<A.B>"
                               << QStringList{"int8",    "uint32", "single", "double",
                                              "boolean", "color",  "A.B"};
        QTest::newRow("array of nothing") << "A1v" << QStringList{};
    }
    void parseParams() {
        QFETCH(QString, codes);
        QFETCH(QStringList, types);
        QCOMPARE(StackCleaner::ParseParams(codes), types);
    }

    // Each case pairs a raw frame with its readable line; an empty return code gives a Sub, any
    // other a Function ending "as type", and start-up or unparsable frames give an empty line.
    void cleanFrames_data() {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QString>("line");
        const QList<QPair<QString, QString>> cases = {
            {"DBModule.$GetMaxRowID%i8%o<SQLiteDatabase>s",
             "Function DBModule.GetMaxRowID( extends SQLiteDatabase, string ) as int64"},
            {"DBModule.$GetInsertSQLVM%i8%o<SQLiteDatabase>si8&s",
             "Function DBModule.GetInsertSQLVM( extends SQLiteDatabase, string, int64, byref "
             "string ) as int64"},
            {"StackCleaner.$CleanStack%A1s%o<RuntimeException>",
             "Function StackCleaner.CleanStack( extends RuntimeException ) as string()"},
            {"modHiDPT.$ScalingFactor%f4%o<Window>",
             "Function modHiDPT.ScalingFactor( extends Window ) as single"},
            {"$BuildDate%o<Date>%o<Application>",
             "Function BuildDate( extends Application ) as Date"},
            {"MainWindow.MainWindow.DoLogError%%o<MainWindow.MainWindow>ss",
             "Sub MainWindow.MainWindow.DoLogError( MainWindow.MainWindow, string, string )"},
            {"App.Event_UnhandledException%b%o<App>o<RuntimeException>",
             "Function App.Event_UnhandledException( RuntimeException ) as boolean"},
            {"App.Event_Open%%o<App>", "Sub App.Event_Open()"},
            {"Utils.AppVersion%s%", "Function Utils.AppVersion() as string"},
            {"Clipboard.=RawData%%o<Clipboard>ss",
             "Sub Clipboard.RawData( string, assigns string )"},
            {"Bitwise.*BitAnd%u8%u8u8A1u8",
             "Function Bitwise.BitAnd( uint64, uint64, paramarray uint64() ) as uint64"},
            {"App.#Activate%%o<App>", "Event App.Activate()"},
            {"_Main", ""},
            {"_NewAppInstance", ""},
            {"% main", ""},
            {"_MAIN", ""},
            {"Rowmender._RuntimeRun", ""},
            {"NoPercentSign", ""},
            // Platform frames: demangled C++ symbols; start-up and nameless ones dropped.
            {"/opt/bin/"
             "rowmender(_ZN9rowmender9DoRecoverERNS_15RecoverySessionERNS_12RecoveryViewE+0x2a) "
             "[0x4011]",
             "rowmender::DoRecover(rowmender::RecoverySession&, rowmender::RecoveryView&)"},
            {"/opt/bin/rowmender(_ZN12_GLOBAL__N_13Run7ExecuteEv.cold+0x12) [0x4011]",
             "(anonymous namespace)::Run::Execute()"},
            {"/opt/bin/rowmender(main+0x10) [0x4011]", ""},
            {"/lib/x86_64-linux-gnu/libc.so.6(+0x271ca) [0x7f00]", ""},
        };
        // Row names are cut to 40 characters because the raw frames are long; the two platform
        // frames still differ within that prefix.
        for (const auto& [frame, line] : cases)
            QTest::newRow(qPrintable(frame.left(40))) << frame << line;
    }
    void cleanFrames() {
        QFETCH(QString, frame);
        QFETCH(QString, line);
        QCOMPARE(StackCleaner::CleanMangledFunction(frame), line);
    }

    // Malformed frames whose markers run past the end of their lists must still yield a string; a
    // double space would show a gap left by a missing part.
    void framesPointingPastTheirListsGiveAString() {
        for (const char* frame :
             {"Dictionary.=Value%%o<Dictionary>vv", "X.$Y%%", "X.*Y%v%", "X.=Y%A1v%A1v", "X.Y%&%&",
              "X.Y%o<%o<", "%%", "%%%%", "X.$=*#Y%%"}) {
            const QString line = StackCleaner::CleanMangledFunction(frame);
            QVERIFY2(!line.contains("  "), qPrintable(line));  // a string, and no crash
        }
        // Start-up frames and junk all clean to empty lines, which CleanStack drops, leaving an
        // empty list.
        QCOMPARE(StackCleaner::CleanStack({"_Main", "% main", "junk"}), QStringList{});
    }

    // The crash text is the error line, a blank line, the readable lines, then "=" and the raw
    // frames unchanged.
    void crashTexts() {
        QCOMPARE(
            CrashReport::BuildCrashText(
                "NilObjectException",
                {"MainWindow.MainWindow.DoLogError%%o<MainWindow.MainWindow>ss",
                 "App.Event_Open%%o<App>"}),
            QString(
                "Error: NilObjectException\n\n"
                "Sub MainWindow.MainWindow.DoLogError( MainWindow.MainWindow, string, string )\n"
                "Sub App.Event_Open()\n=\n"
                "MainWindow.MainWindow.DoLogError%%o<MainWindow.MainWindow>ss\n"
                "App.Event_Open%%o<App>"));
        // With no frames both sections are empty, so the text is just the header, a blank line and
        // the separator.
        QCOMPARE(CrashReport::BuildCrashText("X", {}), QString("Error: X\n\n\n=\n"));
        QCOMPARE(CrashReport::BuildCrashText("X", {"_Main", "% main"}),
                 QString("Error: X\n\n\n=\n_Main\n% main"));
        // A null class name gives an empty text rather than "Error: ".
        QCOMPARE(CrashReport::BuildCrashText(nullptr), QString());
    }

    void reportTextInBugReportMode() {
        // The build date is the same in every time zone.
        const QByteArray zone = qgetenv("TZ");
        // An extreme offset zone shows the build date is printed in UTC; the old value is restored
        // right after SetInfo.
        qputenv("TZ", "Pacific/Kiritimati");
        WCrash w;
        w.SetInfo(QString(), false);
        qputenv("TZ", zone);
        // The report ends in two newlines, hence the two trailing empty strings.
        const QStringList lines = w.InfoField->toPlainText().split('\n');
        QCOMPARE(
            lines,
            QStringList(
                {"== Please insert your note/description here == ", "", "", "",
                 "== Information to send to Vantorel ==", "Rowmender Version: " ROWMENDER_VERSION,
                 "Build Date: 2024-10-18 08:01:18 UTC", "Platform: " + Utils::Platform(), "", ""}));
        // 49 is the start of the third line: the 47-character prompt plus its newline is 48, and
        // the empty second line's newline makes 49.
        QCOMPARE(w.InfoField->textCursor().position(), 49);
        QCOMPARE(w.Subject(), QString("Bug report for Rowmender version " ROWMENDER_VERSION));
        QCOMPARE(w.windowTitle(), QString("Feedback"));
        // At the default 500x411 size; after resizing to 900x500 the send button keeps a 19-pixel
        // right gap (900-751-130) and a 20-pixel bottom gap (500-460-20).
        QCOMPARE(w.size(), QSize(500, 411));
        w.show();
        w.resize(900, 500);  // the strip and the fields follow the edges
        QCOMPARE(w.ErrorCanvas->width(), 900);
        QCOMPARE(w.SendButton->geometry(), QRect(751, 460, 130, 20));
        // The window says what is sent, where to and how.
        const QString privacy = w.PrivacyText->text();
        QVERIFY(privacy.contains("e-mail address"));
        QVERIFY(privacy.contains("plain HTTP"));
        QVERIFY(privacy.contains(WCrash::Endpoint().host()));
    }

    void notePromptInViewInALongReport() {
        // 300 frames make the text taller than the field, so a scroll bar appears.
        QStringList frames;
        for (int i = 0; i < 300; ++i)
            frames << QString("/opt/rowmender(_Z5Framei+0x%1) [0x4011]").arg(i);
        WCrash w;
        w.SetInfo(CrashReport::BuildCrashText("bad_alloc", frames, "std::bad_alloc"), true);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(w.InfoField->verticalScrollBar()->maximum() > 0);
        // The view must stay at the top, with the cursor on the note line visible, even though the
        // text is long.
        QCOMPARE(w.InfoField->verticalScrollBar()->value(), 0);
        QCOMPARE(w.InfoField->textCursor().position(), 49);
        QVERIFY(w.InfoField->viewport()->rect().contains(w.InfoField->cursorRect()));
        QVERIFY(w.InfoField->toPlainText().startsWith(WCrash::NotePrompt()));
    }

    void homeFolderReadsTilde() {
        const QString home = QDir::homePath();
        // The first frame lies under the home folder and must read "~/"; the library path outside
        // it must stay as it is.
        const QStringList frames = {home + "/build/bin/rowmender(_Z5Framei+0x1) [0x4011]",
                                    "/usr/lib/libQt6Core.so.6(+0x10) [0x7f00]"};
        const QString text =
            CrashReport::BuildCrashText("X", frames, "cannot open " + home + "/a.db");
        QVERIFY2(!text.contains(home + "/"), qPrintable(text));
        QVERIFY(text.contains("\n~/build/bin/rowmender(_Z5Framei+0x1) [0x4011]"));
        QVERIFY(text.contains("Message: cannot open ~/a.db\n"));
        QVERIFY(text.contains("/usr/lib/libQt6Core.so.6"));
    }

    // Where an error was thrown, whichever thread catches it.
    void stackOfTheThrow_data() {
        QTest::addColumn<bool>("otherThread");
        QTest::newRow("same thread") << false;
        QTest::newRow("carried from another thread") << true;
    }
    void stackOfTheThrow() {
        QFETCH(bool, otherThread);
        std::exception_ptr failure;
        // The throw is caught at once and carried as an exception_ptr, on this thread or on a
        // joined one.
        auto attempt = [&] {
            try {
                ReserveLogBuffer(1);
            } catch (...) {
                failure = std::current_exception();
            }
        };
        if (otherThread)
            std::thread(attempt).join();
        else
            attempt();
        ErrorInfo info;
        try {
            // Rethrowing lets CurrentErrorInfo read the error inside a catch block, away from
            // where it was thrown.
            std::rethrow_exception(failure);
        } catch (...) {
            info = CurrentErrorInfo();
        }
        QCOMPARE(info.className, QString("bad_alloc"));
        QCOMPARE(info.message, QString("std::bad_alloc"));
        // The first readable frame being the thrower shows the stack was taken at the throw, not
        // at the rethrow.
        const QStringList readable = StackCleaner::CleanStack(FrameNames::Resolve(info.stack));
        QVERIFY2(!readable.isEmpty() && readable.first().startsWith("ReserveLogBuffer("),
                 qPrintable(readable.join('\n')));
    }

    void firstUnhandledErrorIsReportedOnce() {
        App* app = App::Instance();
        // The flag is reset so this test sees the first error again.
        app->mCrashHandled = false;
        CrashReport::Install();
        QObject target;
        // Both throws are queued on the event loop; the first is reported and sets the flag, and
        // the second must not open another window.
        QTimer::singleShot(0, &target, [] { throw NilObjectException("from a slot"); });
        QTimer::singleShot(0, &target, [] { throw std::runtime_error("a second one"); });
        QTRY_VERIFY(app->mCrashHandled);
        // A short wait lets the second queued slot run before counting windows.
        QTest::qWait(50);
        QCOMPARE(shown.size(), 1);  // the second error was swallowed
        QVERIFY(lastCrash);
        QVERIFY(lastText.contains("\nPlatform: " + Utils::Platform() +
                                  "\n\nError: NilObjectException\nMessage: from a slot\n\n"));
        QVERIFY(lastText.contains("\n=\n"));
    }

    void errorOnTheWorkerThreadIsReported() {
        App* app = App::Instance();
        app->mCrashHandled = false;
        QTemporaryDir dir;
        // One row in the source database is enough for recovery to log text, which triggers the
        // throwing override.
        rowmender::testing::Exec(dir.filePath("in.db").toStdString(),
                                 "CREATE TABLE t(v); INSERT INTO t VALUES (1);");
        struct ThrowingWindow : MainWindow {
            // Any non-empty log text throws bad_alloc on the worker thread, where SetLogText is
            // called.
            void SetLogText(const std::string& text) override { ReserveLogBuffer(text.size()); }
        } w;
        // File dialogs titled "Select..." get the source database and others the output; the modal
        // hook is reused so shown and lastText still record the report.
        Dialogs::TestAnswers files{
            [this](const QString& t) { messages << t; },
            [&](const QString& title) {
                return dir.filePath(title.startsWith("Select") ? "in.db" : "out.db");
            },
            answers.onModal};
        Dialogs::SetTestAnswers(&files);
        // Select the source, create the output, then two Next clicks start the recovery that
        // fails.
        w.Step1_SelectButton->click();
        w.Step1_CreateButton->click();
        w.NextStepButton->click();
        w.NextStepButton->click();
        QTRY_COMPARE(shown.size(), 1);
        // Restored before any check can fail, so later tests keep the plain answers.
        Dialogs::SetTestAnswers(&answers);
        QVERIFY(lastCrash);
        // The readable stack starts where the error was thrown, on the worker.
        QVERIFY2(lastText.contains("Error: bad_alloc\nMessage: std::bad_alloc\n\n"
                                   "ReserveLogBuffer(unsigned long)\n"),
                 qPrintable(lastText));
        QTRY_VERIFY(!w.IsRunning());
        // The error ends the thread without the finished signal, so the running indicators and the
        // disabled Next button remain.
        QVERIFY(!w.RecoveringLabel->isHidden());  // no ThreadFinished: the indicators stay
        QVERIFY(!w.NextStepButton->isEnabled());
    }

    void sendPostsTheForm_data() {
        QTest::addColumn<bool>("crash");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("subject");
        // In bug-report mode an address of spaces only is accepted and sent as typed.
        QTest::newRow("crash mode") << true << "ann@example.com"
                                    << "Crash report for Rowmender version " ROWMENDER_VERSION;
        QTest::newRow("bug report, spaces only")
            << false << "   "
            << "Bug report for Rowmender version " ROWMENDER_VERSION;
    }
    void sendPostsTheForm() {
        QFETCH(bool, crash);
        QFETCH(QString, email);
        QFETCH(QString, subject);
        ReportServer server(true);
        // A 10-second timeout is far beyond what the answering local server needs.
        WCrash::SetEndpointForTesting(server.Url(), 10000);
        WCrash w;
        QSignalSpy quit(&w, &WCrash::quitRequested);
        w.SetInfo(crash ? "Error: NilObjectException\n\n=\nframe" : "", crash);
        // Inserted at the cursor on the note line; the ampersand, percent sign and spaces exercise
        // the form encoding.
        w.InfoField->textCursor().insertText("It broke when I pressed Next & waited; 100% sure.");
        // Built before the address is set; the server must receive the note text followed by the
        // address line.
        const QString expectedMessage = w.InfoField->toPlainText() + "\n\nEmail address: " + email;
        w.show();
        w.EMailField->setText(email);
        QTest::mouseClick(w.SendButton, Qt::LeftButton);
        // Checked right after the click with no wait, so sending completes before the click
        // returns.
        QCOMPARE(server.requests, 1);
        QCOMPARE(server.requestLine, QByteArray("POST /code/crash_report.php HTTP/1.1"));
        QCOMPARE(server.contentType, QByteArray("application/x-www-form-urlencoded"));
        QVERIFY(server.body.contains("+"));  // spaces as "+"
        QCOMPARE(FormField(server.body, "subject"), subject);
        QCOMPARE(FormField(server.body, "message"), expectedMessage);
        QCOMPARE(messages, QStringList{"Thanks a lot for your feedback!"});
        QVERIFY(!w.SendButton->isEnabled());
        // Only crash mode asks the program to quit; bug-report mode just hides the window.
        QCOMPARE(quit.count(), crash ? 1 : 0);
        if (!crash)
            QVERIFY(!w.isVisible());  // bug-report mode: only the window closes
    }

    // With no address the user is asked for one, nothing is posted and the button stays usable for
    // another try.
    void emptyAddressSendsNothing() {
        ReportServer server(true);
        WCrash::SetEndpointForTesting(server.Url(), 10000);
        WCrash w;
        w.SetInfo({}, false);
        QTest::mouseClick(w.SendButton, Qt::LeftButton);
        // The wait gives any stray request time to arrive before counting.
        QTest::qWait(50);
        QCOMPARE(messages,
                 QStringList{"Please insert you email address so we can ask you more details about "
                             "the bug in case we need them."});
        QCOMPARE(server.requests, 0);
        QVERIFY(w.SendButton->isEnabled());
    }

    void silentServerStillEndsInThanks() {
        ReportServer server(false);
        // With a 300 ms timeout against a server that never answers, sending must last at least
        // about that long; 250 leaves slack.
        WCrash::SetEndpointForTesting(server.Url(), 300);
        WCrash w;
        w.SetInfo({}, false);
        w.EMailField->setText("a@b.c");
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(w.SendButton, Qt::LeftButton);
        QVERIFY(clock.elapsed() >= 250);
        QCOMPARE(server.requests, 1);
        // A timed-out post still thanks the user, since the request itself arrived.
        QCOMPARE(messages, QStringList{"Thanks a lot for your feedback!"});
    }

    void closingByMode() {
        WCrash crashWindow;
        QSignalSpy quit(&crashWindow, &WCrash::quitRequested);
        // Closing a crash window asks to quit with code 0, while a bug-report window closes
        // quietly.
        crashWindow.SetInfo("x", true);
        crashWindow.show();
        crashWindow.close();
        QCOMPARE(quit.count(), 1);
        QCOMPARE(quit.first().first().toInt(), 0);
        WCrash bugWindow;
        QSignalSpy quiet(&bugWindow, &WCrash::quitRequested);
        bugWindow.SetInfo({}, false);
        bugWindow.show();
        bugWindow.close();
        QCOMPARE(quiet.count(), 0);
    }

    void helpMenuOpensAFreshBugReport() {
        CrashReport::Install();
        App::Instance()->RegisterMenuHandlers();
        // Triggered twice to show each trigger opens its own window in bug-report mode.
        MenuBar1::Instance().Item("HelpReportabugtoVantorel")->trigger();
        MenuBar1::Instance().Item("HelpReportabugtoVantorel")->trigger();
        QCOMPARE(shown.size(), 2);
        QVERIFY(!lastCrash);
        // A fresh bug report ends right after the platform line, holding no crash text.
        QVERIFY(lastText.endsWith("Platform: " + Utils::Platform() + "\n\n"));
    }

    void earlierCrashDoesNotEndTheNewRun() {
        App* app = App::Instance();
        app->mCrashHandled = false;
        QFile f(CrashReport::CrashFilePath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The crash file holds the signal name on its first line and raw frames after it.
        f.write("SIGSEGV\n/opt/bin/rowmender(_Z5Framei+0x1) [0x4011]\n");
        f.close();
        CrashReport::Install();
        // Install reads and removes the file, so a later start does not offer it again.
        QVERIFY(!f.exists());  // taken: offered once
        CrashReport::OfferEarlierCrash();
        QPointer<WCrash> offered;
        bool endsProgram = true;
        // Runs inside the event loop started below; if no visible report window is found, exit
        // code 1 makes the check on 7 fail.
        QTimer::singleShot(0, app, [&] {
            WCrash* found = nullptr;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* c = qobject_cast<WCrash*>(w); c && c->isVisible())
                    found = c;
            if (!found)
                return QCoreApplication::exit(1);
            offered = found;
            QVERIFY(found->IsCrash());
            endsProgram = found->EndsProgram();
            QCOMPARE(found->windowModality(), Qt::NonModal);
            QVERIFY(found->InfoField->toPlainText().contains("\nError: SIGSEGV\n"));
            QCOMPARE(found->Subject(),
                     QString("Crash report for Rowmender version " ROWMENDER_VERSION));
            found->close();
            // Queued after close, so exit 7 is reached only if closing did not end the loop first.
            QTimer::singleShot(0, [] { QCoreApplication::exit(7); });
        });
        QCOMPARE(App::exec(), 7);  // closing the old report did not end this run
        QVERIFY(!endsProgram);
        // The earlier crash is shown non-modally, so the modal hook never saw it.
        QVERIFY(shown.isEmpty());       // not modal
        QVERIFY(!app->mCrashHandled);   // a crash of this run is still reported
        // The closed window is deleted later, hence the wait until the pointer clears.
        QTRY_VERIFY(offered.isNull());  // and the window is gone
    }

    void fatalSignalLeavesACrashFileOfferedOnce() {
        QTemporaryDir dir;
        const QString file = dir.filePath("crash.txt");
        QProcess child;
        // The test binary itself is the child; main takes the crash branch and dies from the
        // signal.
        child.start(QCoreApplication::applicationFilePath(), {"--crash-child", file});
        QVERIFY(child.waitForFinished(30000));
        // CrashExit shows the process ended by the signal even after the handler wrote the file.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QVERIFY(QFile::exists(file));
        const QString text = CrashReport::TakePendingCrashText(file);
        QVERIFY2(text.startsWith("Error: SIGSEGV\n\n"), qPrintable(text));
        QVERIFY(text.contains("\n=\n"));
        // The handler's own frame is left out; the function that failed is named.
        QVERIFY2(!text.contains("RowmenderOnFatalSignal"), qPrintable(text));
        // Only the readable part before "=" is searched, since the raw frames may name any symbol.
        const QString readable = text.section("\n=\n", 0, 0);
        QVERIFY2(readable.contains("\nCrashChildFault()"), qPrintable(text));
        // Taking the text removes the file, so a second take yields an empty string.
        QVERIFY(!QFile::exists(file));
        QCOMPARE(CrashReport::TakePendingCrashText(file), QString());
    }
};

int main(int argc, char** argv) {
    // The crash-child branch runs before any App exists, so the child only installs handlers and
    // faults.
    if (argc == 3 && QByteArray(argv[1]) == "--crash-child") {
        CrashReport::InstallSignalHandlers(QString::fromLocal8Bit(argv[2]));
        CrashChildFault();
        // Reached only if the raised signal does not end the process.
        return 0;
    }
    // Test mode keeps the crash file and other standard paths out of the user's real folders.
    QStandardPaths::setTestModeEnabled(true);
    App app(argc, argv);
    // Created before the tests so the help menu item exists when the menu handlers are registered.
    MenuBar1::Instance();
    TestCrash test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_crash.moc"
