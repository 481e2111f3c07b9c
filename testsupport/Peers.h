// The peers of the encryption tests, real programs of the page format: Debian's
// sqlcipher shell (SQLCipher 3) and a SQLCipher 4 shell built from the C sources an npm
// package ships (testsupport/peer/build-peer.sh, kept in the build folder).
#pragma once

#include <QString>
#include <QStringList>

namespace rowmender::testing {

class Peer {
  public:
    // Debian's shell. `opensslConf` enables OpenSSL's legacy provider (RC4).
    static Peer Sqlcipher3(const QString& opensslConf);
    // The SQLCipher 4 shell, built on first use. Not Valid() when it cannot be had
    // (npm unreachable, no compiler); WhyNot() then says why.
    static Peer Sqlcipher4();

    bool Valid() const { return !mProgram.isEmpty(); }
    const QString& WhyNot() const { return mWhyNot; }

    // Runs `sql` on `file`; the rows it printed, one per line, without the "ok" that
    // SQLCipher 4 answers a key statement with. Errors go to the returned text too.
    QString Run(const QString& file, const QString& sql) const;
    // Runs `sql` on `file` and, while the shell still has the database open (an open
    // transaction, a log not yet checkpointed), copies the file and its -wal and
    // -journal to `copy`; then kills the shell: what a crash leaves behind.
    void RunAndCopyOpen(const QString& file, const QString& sql, const QString& copy) const;

  private:
    QString mProgram;
    QString mOpensslConf;
    QString mWhyNot;
};

}  // namespace rowmender::testing
