/*
 * Runs external SQL shells as child processes for the encryption tests. Sqlcipher3 locates an
 * installed shell, while Sqlcipher4 runs a build script once and keeps the result. Run and
 * RunAndCopyOpen start the shell through Start, with the file as its one argument and the SQL on
 * standard input. Run waits for the shell to exit; RunAndCopyOpen copies the files while the shell
 * still runs, then kills it.
 */
#include "Peers.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtGlobal>

namespace rowmender::testing {
namespace {

constexpr int kPeerMilliseconds = 120000;
// Selected only after all earlier statements have run, so its appearance in the output marks when
// the copy may be taken.
constexpr const char* kReady = "peer-ready-7f3a";

void Start(QProcess& p, const QString& program, const QString& conf, const QString& file) {
    if (!conf.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Set only when a configuration is given; otherwise the child inherits the environment
        // unchanged.
        env.insert("OPENSSL_CONF", conf);
        p.setProcessEnvironment(env);
    }
    // Errors arrive in the same output as rows.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, {file});
    if (!p.waitForStarted(kPeerMilliseconds))
        qFatal("the peer %s does not start", qPrintable(program));
}

QString Clean(const QByteArray& output) {
    QStringList lines = QString::fromUtf8(output).split('\n');
    // The key statement's answer (SQLCipher 4), and Debian's notice about OpenSSL.
    lines.removeIf([](const QString& l) { return l == "ok" || l.contains("is deprecated"); });
    return lines.join('\n').trimmed();
}

}  // namespace

Peer Peer::Sqlcipher3(const QString& opensslConf) {
    Peer peer;
    peer.mProgram = QStandardPaths::findExecutable("sqlcipher");
    peer.mOpensslConf = opensslConf;
    if (peer.mProgram.isEmpty())
        peer.mWhyNot = "the sqlcipher shell is missing (scripts/install-deps.sh installs it)";
    return peer;
}

Peer Peer::Sqlcipher4() {
    // A function-local static: the build runs once per process, the first call may block for up to
    // 15 minutes, and a failure is kept as well.
    static const Peer built = [] {
        Peer peer;
        QProcess p;
        p.start("bash", {ROWMENDER_PEER_SCRIPT, ROWMENDER_PEER_DIR});
        if (!p.waitForFinished(15 * 60 * 1000) || p.exitStatus() != QProcess::NormalExit) {
            peer.mWhyNot = "building the SQLCipher 4 peer did not finish";
        } else if (p.exitCode() != 0) {
            peer.mWhyNot = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
        } else {
            peer.mProgram = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
        }
        return peer;
    }();
    return built;
}

QString Peer::Run(const QString& file, const QString& sql) const {
    QProcess p;
    Start(p, mProgram, mOpensslConf, file);
    p.write(sql.toUtf8() + "\n");
    p.closeWriteChannel();
    if (!p.waitForFinished(kPeerMilliseconds))
        qFatal("the peer did not finish");
    return Clean(p.readAll());
}

void Peer::RunAndCopyOpen(const QString& file, const QString& sql, const QString& copy) const {
    QProcess p;
    Start(p, mProgram, mOpensslConf, file);
    p.write(sql.toUtf8() + "\nSELECT '" + kReady + "';\n");
    QByteArray output;
    while (!output.contains(kReady)) {
        if (!p.waitForReadyRead(kPeerMilliseconds))
            qFatal("the peer never got ready: %s", output.constData());
        output += p.readAll();
    }
    // Any old copy is removed first, so a stale sidecar never pairs with the new file.
    for (const QString suffix : {"", "-wal", "-journal"}) {
        QFile::remove(copy + suffix);
        if (QFile::exists(file + suffix) && !QFile::copy(file + suffix, copy + suffix))
            qFatal("cannot copy %s", qPrintable(file + suffix));
    }
    p.kill();
    p.waitForFinished(kPeerMilliseconds);
}

}  // namespace rowmender::testing
